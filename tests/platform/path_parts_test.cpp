#include "path_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vork::platform {
namespace {

// The parts joined by "|", or "refused".
std::string Split(std::string_view path, ParentParts parents) {
  const auto parts = SplitPath(path, parents);
  if (!parts) return "refused";
  std::string joined;
  for (const auto part : *parts) joined += (joined.empty() ? "" : "|") + std::string(part);
  return joined;
}

TEST(SplitPath, OneSplittingThreeRulesForParentParts) {
  struct Case {
    const char* path;
    const char* refuse;  // what each rule gives
    const char* apply;
    const char* apply_inside;
  };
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
    EXPECT_EQ(Split(c.path, ParentParts::kRefuse), c.refuse) << c.path;
    EXPECT_EQ(Split(c.path, ParentParts::kApply), c.apply) << c.path;
    EXPECT_EQ(Split(c.path, ParentParts::kApplyInside), c.apply_inside) << c.path;
  }
}

}  // namespace
}  // namespace vork::platform
