// The path field of a request: u8 n, then the n bytes of the path in the
// system code page, no terminator.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "code_page.h"
#include "last_error.h"

namespace vork::api {

// Room for the field and up to 4 bytes that follow it.
using PathFieldBuffer = std::array<std::byte, 1 + platform::kMaxPathBytes + 4>;

// Writes the field for a wide path into out; its length (1 + n), or nothing
// when the path is null or longer than 255 bytes in the code page.
[[nodiscard]] std::optional<std::size_t> BuildPathField(const char16_t* path,
                                                        std::span<std::byte> out);

// Why BuildPathField refused a wide path.
[[nodiscard]] Failure PathRefused(const char16_t* path);

// Calls f(wide) with an 8-bit path or text widened; when it cannot be
// widened (null, or longer than 255 characters), the call fails with
// failure_value and nothing is sent.
template <typename F>
Called WithWidened(const char* text, std::int32_t failure_value, F&& f) {
  const auto wide = platform::Widen(text);
  if (!wide) {
    return Failed(failure_value,
                  Because(Reason::kArgument,
                          text == nullptr ? "null path or text" : "longer than 255 characters"));
  }
  return f(wide->data());
}

}  // namespace vork::api
