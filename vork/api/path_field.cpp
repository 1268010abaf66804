/*
 * Builds a request's path field, a length byte followed by the path converted to the code page. It
 * also gives the argument failure for a path it refuses.
 */
#include "path_field.h"

namespace vork::api {

std::optional<std::size_t> BuildPathField(const char16_t* path, std::span<std::byte> out) {
  // out must hold the length byte and a path of full length; a smaller span is refused before any
  // conversion.
  if (out.size() < 1 + platform::kMaxPathBytes) return std::nullopt;
  const auto n = platform::WideToCodePage(
      path, {reinterpret_cast<char*>(out.data() + 1), platform::kMaxPathBytes});
  if (!n) return std::nullopt;
  out[0] = static_cast<std::byte>(*n);
  return 1 + *n;
}

Failure PathRefused(const char16_t* path) {
  return Because(Reason::kArgument, path == nullptr
                                        ? "null path"
                                        : "path longer than 255 bytes in the system code page");
}

}  // namespace vork::api
