// Text as the tool shows and reads it.
//
// The tool runs in the locale of its environment; a C or POSIX locale is
// taken as C.UTF-8, as the library takes it for the system code page, so
// that what a person types reaches the terminal unchanged. Terminal names
// travel as UTF-16 (the library's wide calls); they are shown in the
// locale's character set and written into JSON as UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vork::cli {

// Sets the locale from the environment (see above). Call once, first.
void UseEnvironmentLocale();

// A locale string as UTF-16; nothing when its bytes are not valid there.
[[nodiscard]] std::optional<std::u16string> FromLocale(std::string_view text);
// The same, with U+FFFD for each byte that is not valid.
[[nodiscard]] std::u16string FromLocaleLossy(std::string_view text);
// UTF-16 in the locale's character set; characters it cannot show become
// '?'. For display: control characters become '?' too.
[[nodiscard]] std::string ToLocale(std::u16string_view text);
[[nodiscard]] std::string ForDisplay(std::u16string_view text);
// A PC path (locale bytes) made safe to print.
[[nodiscard]] std::string ForDisplay(std::string_view locale_text);
[[nodiscard]] std::string ToUtf8(std::u16string_view text);

// A JSON string literal, quotes included.
[[nodiscard]] std::string JsonString(std::u16string_view text);

// Sizes as people read them: "512 B", "1.5 KiB", "12.0 MiB".
[[nodiscard]] std::string HumanBytes(std::uint64_t bytes);
// A duration: "0:07", "1:02:03".
[[nodiscard]] std::string HumanDuration(double seconds);
// Unix seconds as local time "2024-05-01 12:34" (for listings; with
// seconds and the zone "2024-05-01 12:34:56 +0200") and as UTC
// "2024-05-01T12:34:56Z".
[[nodiscard]] std::string LocalTime(std::int64_t unix_seconds, bool precise = false);
[[nodiscard]] std::string UtcTime(std::int64_t unix_seconds);

}  // namespace vork::cli
