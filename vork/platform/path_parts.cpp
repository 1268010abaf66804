#include "path_parts.h"

#include <algorithm>

namespace vork::platform {

std::optional<std::vector<std::string_view>> SplitPath(std::string_view path, ParentParts parents) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("\\/", start), path.size());
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
      continue;
    }
    if (parents == ParentParts::kRefuse) return std::nullopt;
    if (!parts.empty()) {
      parts.pop_back();
    } else if (parents == ParentParts::kApplyInside) {
      return std::nullopt;
    }
  }
  return parts;
}

}  // namespace vork::platform
