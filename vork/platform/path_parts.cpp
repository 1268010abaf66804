/*
 * Splits a path into views of its parts with one template that both entry points forward to; each
 * separator-bounded piece is dropped, kept, or, for "..", resolved against the parts kept so far
 * by the ParentParts rule.
 */
#include "path_parts.h"

#include <algorithm>

namespace vork::platform {

namespace {

template <typename Char>
std::optional<std::vector<std::basic_string_view<Char>>> Split(std::basic_string_view<Char> path,
                                                               ParentParts parents) {
  using View = std::basic_string_view<Char>;
  // Zero-terminated so find_first_of reads it as a two-character set.
  static constexpr Char kSeparators[] = {Char('\\'), Char('/'), Char(0)};
  static constexpr Char kDot[] = {Char('.'), Char(0)};
  static constexpr Char kDotDot[] = {Char('.'), Char('.'), Char(0)};
  std::vector<View> parts;
  std::size_t start = 0;
  // Includes size so the piece after the last separator is taken; with no separator left, end
  // clamps to size and start passes it.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find_first_of(kSeparators, start), path.size());
    const View part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == kDot) continue;
    if (part != kDotDot) {
      parts.push_back(part);
      continue;
    }
    if (parents == ParentParts::kRefuse) return std::nullopt;
    if (!parts.empty()) {
      // Example: "a/../b" under kApply gives {"b"}.
      parts.pop_back();
    } else if (parents == ParentParts::kApplyInside) {
      return std::nullopt;
    }
  }
  return parts;
}

}  // namespace

std::optional<std::vector<std::string_view>> SplitPath(std::string_view path, ParentParts parents) {
  return Split(path, parents);
}

std::optional<std::vector<std::u16string_view>> SplitPath(std::u16string_view path,
                                                          ParentParts parents) {
  return Split(path, parents);
}

}  // namespace vork::platform
