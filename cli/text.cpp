/*
 * Converts between the locale's multibyte text and the UTF-16 that terminal names travel in, and
 * formats sizes, durations and times for output. Decode walks locale bytes with mbrtowc and Encode
 * walks UTF-16 code points with wcrtomb, each keeping an mbstate_t that is reset after a bad
 * sequence. The public conversions are thin wrappers that pick strict or lossy decoding and plain
 * or display encoding. All of them depend on the LC_CTYPE that UseEnvironmentLocale sets, so it
 * has to run before any conversion.
 */
#include "text.h"

#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "unicode.h"

namespace vork::cli {

namespace {

using platform::AppendUtf16;
using platform::AppendUtf8;
using platform::kReplacementCharacter;

// One character from UTF-16; an unpaired surrogate gives U+FFFD.
char32_t NextCodePoint(std::u16string_view text, std::size_t& at) {
  return platform::NextCodePoint(text, at).value_or(kReplacementCharacter);
}

// Decodes locale bytes; `lossy` turns an invalid byte into U+FFFD instead
// of failing.
std::optional<std::u16string> Decode(std::string_view text, bool lossy) {
  std::u16string out;
  std::mbstate_t state{};
  std::size_t at = 0;
  while (at < text.size()) {
    wchar_t wide = 0;
    const std::size_t n = std::mbrtowc(&wide, text.data() + at, text.size() - at, &state);
    // -1 is an invalid sequence and -2 an incomplete one at the end of the text; both count as one
    // bad byte, which gives one U+FFFD, and the state is reset because it is unspecified after an
    // error.
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      if (!lossy) return std::nullopt;
      AppendUtf16(out, kReplacementCharacter);
      state = {};
      ++at;
      continue;
    }
    AppendUtf16(out, static_cast<char32_t>(wide));
    // A return of 0 means a NUL was decoded; stepping one byte keeps an embedded NUL from stalling
    // the loop.
    at += n == 0 ? 1 : n;
  }
  return out;
}

std::string Encode(std::u16string_view text, bool for_display) {
  std::string out;
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = NextCodePoint(text, at);
    // For display, C0 controls, DEL and the C1 range U+0080..U+009F become '?', so a name holding
    // ESC prints as "?" and cannot drive the screen.
    if (for_display && (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))) cp = '?';
    const std::size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(cp), &state);
    // A character the locale cannot encode, such as é under plain C, becomes '?' and the state
    // starts over.
    if (n == static_cast<std::size_t>(-1)) {
      out += '?';
      state = {};
    } else {
      out.append(bytes, n);
    }
  }
  return out;
}

}  // namespace

void UseEnvironmentLocale() {
  // A locale named by the environment that is not installed falls back to C rather than leaving
  // the previous one.
  if (std::setlocale(LC_ALL, "") == nullptr) std::setlocale(LC_ALL, "C");
  const std::string codeset = nl_langinfo(CODESET);
  // Only LC_CTYPE is switched, so messages and formats stay as the environment set them;
  // ANSI_X3.4-1968 is how glibc names the ASCII codeset.
  if (codeset == "ANSI_X3.4-1968" || codeset == "ASCII") std::setlocale(LC_CTYPE, "C.UTF-8");
}

std::optional<std::u16string> FromLocale(std::string_view text) { return Decode(text, false); }

// Lossy decoding never returns nothing, so the dereference always has a value.
std::u16string FromLocaleLossy(std::string_view text) { return *Decode(text, true); }

std::string ToLocale(std::u16string_view text) { return Encode(text, false); }

std::string ForDisplay(std::u16string_view text) { return Encode(text, true); }

std::string ForDisplay(std::string_view locale_text) {
  return Encode(FromLocaleLossy(locale_text), true);
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) AppendUtf8(out, NextCodePoint(text, at));
  return out;
}

std::string JsonString(std::u16string_view text) {
  std::string out = "\"";
  // The escaping runs on UTF-8 bytes; bytes of 0x80 and above pass through unchanged, so multibyte
  // characters stay whole.
  for (const char c : ToUtf8(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string HumanBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  // Below 1024 the count stays whole; 1536 gives 1536/1024 = 1.5, printed as "1.5 KiB".
  if (bytes < 1024) return std::to_string(bytes) + " B";
  auto value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Division stops at TiB, so 2^50 bytes shows as "1024.0 TiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string HumanDuration(double seconds) {
  // Negative input is clamped to 0 and rounded to whole seconds: 3723 gives "1:02:03", and 7.4
  // gives "0:07".
  const auto whole = static_cast<long long>(std::llround(std::max(seconds, 0.0)));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

std::string LocalTime(std::int64_t unix_seconds, bool precise) {
  const auto when = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  // Times that localtime_r cannot represent print as "?".
  if (localtime_r(&when, &parts) == nullptr) return "?";
  char text[32];
  std::strftime(text, sizeof text, precise ? "%Y-%m-%d %H:%M:%S %z" : "%Y-%m-%d %H:%M", &parts);
  return text;
}

std::string UtcTime(std::int64_t unix_seconds) {
  const auto when = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (gmtime_r(&when, &parts) == nullptr) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace vork::cli
