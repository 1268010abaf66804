// Paths cut into their parts, the one splitter of the library, its
// terminal simulator and Kelvra.
//
// Both "/" and "\" separate parts; empty and "." parts are dropped. What a
// ".." part does is the caller's rule, since the sides differ: the copy
// engine applies it as the terminal does, the simulator and Kelvra refuse
// any path that holds one. Anything else (a prefix, letter case, a NUL) is
// left to the caller too.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vork::platform {

// What a ".." part does.
enum class ParentParts {
  kRefuse,       // the whole path is refused
  kApply,        // takes the part before it away; at the top it is dropped
  kApplyInside,  // takes the part before it away; at the top the path is refused
};

// The parts of path in order, viewing into it (it must outlive them), or
// nothing when the rule for ".." refuses the path. A path of separators
// only, or an empty one, has no parts. The 8-bit and the UTF-16 form split
// alike.
[[nodiscard]] std::optional<std::vector<std::string_view>> SplitPath(std::string_view path,
                                                                     ParentParts parents);
[[nodiscard]] std::optional<std::vector<std::u16string_view>> SplitPath(std::u16string_view path,
                                                                        ParentParts parents);

}  // namespace vork::platform
