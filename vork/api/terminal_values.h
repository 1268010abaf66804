// How this project's terminal service writes its values, converted once for
// every caller (the exports, the copy engine): file times, paths as people
// type them, the name in a find record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "last_error.h"
#include "protocol.h"

namespace vork::api {

// A terminal file time is seconds since 1970-01-01 00:00:00 UTC, unsigned
// 32-bit; 0 means "no time". Nothing for 0.
[[nodiscard]] std::optional<std::int64_t> TerminalTimeToUnix(std::uint32_t terminal_time);
// Nothing outside 1..0xFFFFFFFF (1970-01-01 00:00:01 to 2106-02-07 06:28:15).
[[nodiscard]] std::optional<std::uint32_t> UnixToTerminalTime(std::int64_t unix_seconds);

// "scans/a.csv", "\\scans\\a.csv", "QMT:scans/a.csv" and the like as
// "QMT:\scans\a.csv": an optional "QMT" and ":" taken off, "/" and "\"
// separating parts, empty and "." parts dropped, ".." taking the part
// before it away (refused above the root), the parts joined with "\" after
// "QMT:\". At most 255 bytes in the code page.
struct TerminalPathResult {
  std::optional<std::u16string> path;
  Failure failure;  // when there is no path
};
[[nodiscard]] TerminalPathResult TerminalPath(std::u16string_view typed);

// The name in a 120-byte find record (96 bytes from offset 24, in the code
// page, zero-terminated unless it fills them), as UTF-16.
[[nodiscard]] std::u16string FindRecordName(
    std::span<const std::byte, link::kFindRecordBytes> record);

// The exports' forms: the result and its reason, outputs written only on
// success.
Called TerminalTimeToUnix(std::uint32_t terminal_time, std::int64_t* unix_seconds);
Called UnixToTerminalTime(std::int64_t unix_seconds, std::uint32_t* terminal_time);
Called TerminalPathW(const char16_t* typed, char16_t* out, std::uint32_t out_chars);
Called TerminalPath(const char* typed, char* out, std::uint32_t out_size);
Called FindRecordNameW(const void* record120, char16_t* out, std::uint32_t out_chars);

}  // namespace vork::api
