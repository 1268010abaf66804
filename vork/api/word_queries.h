// The two shapes most calls share: a request naming a handle, or a path
// field (with an optional u32 behind it), answered by one u32.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "exchange.h"
#include "last_error.h"

namespace vork::api {

// The terminal's one word, or why none came.
struct WordAnswer {
  std::optional<std::uint32_t> word;
  Failure failure;  // when there is no word
};

[[nodiscard]] std::array<std::byte, 4> U32Bytes(std::uint32_t value);

// Payload: the handle. Accepts exactly 4 bytes.
[[nodiscard]] WordAnswer HandleQuery(link::CallContext& ctx, link::Command code,
                                     std::uint32_t handle);

// Payload: the path field, then `value` when given. Accepts exactly 4
// bytes; a refused path sends nothing.
[[nodiscard]] WordAnswer PathQuery(link::CallContext& ctx, link::Command code, const char16_t* path,
                                   std::optional<std::uint32_t> value = std::nullopt);

// The answer as the export returns it: the terminal's word (a failure
// value from the terminal is its refusal), or the call's failure value.
[[nodiscard]] Called AsResult(WordAnswer answer, std::int32_t failure_value);
// A size or a file position the terminal answered, as the export returns it:
// 0 is an answer like any other (an empty file, the start of a file); the
// terminal refuses with 0xFFFFFFFF, its invalid size or position.
[[nodiscard]] Called AsValue(WordAnswer answer, std::int32_t failure_value);

// A handle call's result: the handle -1 names no file, so the terminal's
// refusal of it is the caller's argument.
[[nodiscard]] Called ForHandle(Called called, std::uint32_t handle);

}  // namespace vork::api
