/*
 * Tests SplitPath on narrow and UTF-16 paths under the three ParentParts rules. '\' and '/' both
 * separate parts, empty and "." parts drop out, and case and other dotted names are kept. kRefuse
 * refuses any "..". kApply removes the previous part and drops a ".." that has nothing left to
 * remove. kApplyInside refuses a ".." that would climb above the start.
 */
#include "path_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vork::platform {
namespace {

// The parts joined by "|", or "refused" (ASCII paths only).
template <typename Char>
std::string Split(std::basic_string_view<Char> path, ParentParts parents) {
  const auto parts = SplitPath(path, parents);
  if (!parts) return "refused";
  std::string joined;
  // Casts each character to char, so only ASCII paths read back unchanged.
  for (const auto part : *parts) {
    joined += joined.empty() ? "" : "|";
    for (const Char c : part) joined += static_cast<char>(c);
  }
  return joined;
}
std::string Split(const char* path, ParentParts parents) {
  return Split(std::string_view(path), parents);
}
std::string Split(const std::u16string& path, ParentParts parents) {
  return Split(std::u16string_view(path), parents);
}

TEST(SplitPath, OneSplittingThreeRulesForParentParts) {
  struct Case {
    const char* path;
    const char* refuse;  // what each rule gives
    const char* apply;
    const char* apply_inside;
  };
  // For example, in "a\b\..\..\c" the two ".." remove b and a, leaving c. In "a/../../x" the
  // second ".." finds nothing to remove: kApply drops it, giving x, while kApplyInside refuses.
  const Case cases[] = {
      {"", "", "", ""},
      {"\\/\\", "", "", ""},
      {"a", "a", "a", "a"},
      {"scans/a.csv", "scans|a.csv", "scans|a.csv", "scans|a.csv"},
      {"\\dir\\b.txt", "dir|b.txt", "dir|b.txt", "dir|b.txt"},
      {"a\\/b//c\\", "a|b|c", "a|b|c", "a|b|c"},
      {"./a/./b/.", "a|b", "a|b", "a|b"},
      {"a/../b", "refused", "b", "b"},
      {"a\\b\\..\\..\\c", "refused", "c", "c"},
      {"a/..", "refused", "", ""},
      {"..", "refused", "", "refused"},
      {"../x", "refused", "x", "refused"},
      {"a/../../x", "refused", "x", "refused"},
      {"...\\..a\\b..", "...|..a|b..", "...|..a|b..", "...|..a|b.."},
      {"Case\\KEPT", "Case|KEPT", "Case|KEPT", "Case|KEPT"},
  };
  for (const auto& c : cases) {
    // The UTF-16 form splits alike.
    std::u16string wide(c.path, c.path + std::char_traits<char>::length(c.path));
    EXPECT_EQ(Split(wide, ParentParts::kApplyInside), c.apply_inside) << c.path;
    EXPECT_EQ(Split(c.path, ParentParts::kRefuse), c.refuse) << c.path;
    EXPECT_EQ(Split(c.path, ParentParts::kApply), c.apply) << c.path;
    EXPECT_EQ(Split(c.path, ParentParts::kApplyInside), c.apply_inside) << c.path;
  }
}

}  // namespace
}  // namespace vork::platform
