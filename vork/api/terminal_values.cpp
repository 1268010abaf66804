/*
 * Converts between the terminal's forms of values and the host's: 32-bit file times and Unix
 * seconds, typed paths and canonical terminal paths, and the name stored in a find record. The
 * core functions return optionals, or a result that carries a failure. The Called forms wrap them
 * for the exports, refusing null outputs first and writing through Deliver only on success.
 */
#include "terminal_values.h"

#include <algorithm>
#include <cstring>

#include "code_page.h"
#include "path_parts.h"
#include "protocol.h"

namespace vork::api {

namespace {

constexpr std::size_t kFindNameOffset = link::find_record::kName;
constexpr std::size_t kFindNameBytes = link::find_record::kNameBytes;
// The largest value an unsigned 32-bit terminal time can hold.
constexpr std::uint32_t kLastTerminalTime = 0xFFFFFFFF;

// Copies text and a terminator into out of out_units units; the units
// without the terminator, or the failure value when it does not fit.
template <typename Char>
Called Deliver(std::basic_string_view<Char> text, Char* out, std::uint32_t out_units) {
  if (out == nullptr) return Failed(-1, Because(Reason::kArgument, "null output"));
  // The terminator needs one unit more than the text. Text of 10 units needs out_units of at least
  // 11; with 10 the call fails saying 11 are needed.
  if (text.size() >= out_units) {
    return Failed(-1, Because(Reason::kArgument, "the output holds " + std::to_string(out_units) +
                                                     " units, " + std::to_string(text.size() + 1) +
                                                     " needed"));
  }
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = Char(0);
  return Succeeded(static_cast<std::int32_t>(text.size()));
}

}  // namespace

std::optional<std::int64_t> TerminalTimeToUnix(std::uint32_t terminal_time) {
  // 0 marks no time; every other value already is Unix seconds and widens unchanged.
  if (terminal_time == 0) return std::nullopt;
  return terminal_time;
}

std::optional<std::uint32_t> UnixToTerminalTime(std::int64_t unix_seconds) {
  // Zero, negative seconds and values past 32 bits are refused, since 0 would read back as no
  // time.
  if (unix_seconds < 1 || unix_seconds > kLastTerminalTime) return std::nullopt;
  return static_cast<std::uint32_t>(unix_seconds);
}

TerminalPathResult TerminalPath(std::u16string_view typed) {
  // The prefix is taken off case-sensitively and even without a colon, so "QMTscans" becomes
  // "scans" and a lower-case "qmt" stays.
  if (typed.substr(0, 3) == u"QMT") typed.remove_prefix(3);
  if (!typed.empty() && typed.front() == u':') typed.remove_prefix(1);
  const auto parts = platform::SplitPath(typed, platform::ParentParts::kApplyInside);
  if (!parts) return {std::nullopt, Because(Reason::kArgument, "\"..\" above the root")};
  // Parts "scans" and "a.csv" give "QMT:\scans\a.csv"; no parts give just the root "QMT:\".
  std::u16string path = u"QMT:\\";
  for (std::size_t i = 0; i < parts->size(); ++i) {
    if (i > 0) path += u'\\';
    path += (*parts)[i];
  }
  // This conversion only measures: the whole path, prefix included, must fit kMaxPathBytes in the
  // code page, and the bytes are discarded.
  std::array<char, platform::kMaxPathBytes> bytes;
  if (!platform::WideToCodePage(path.c_str(), bytes)) {
    return {std::nullopt,
            Because(Reason::kArgument, "path longer than 255 bytes in the system code page")};
  }
  return {std::move(path), {}};
}

std::u16string FindRecordName(std::span<const std::byte, link::kFindRecordBytes> record) {
  const auto* name = reinterpret_cast<const char*>(record.data() + kFindNameOffset);
  // strnlen stops at the first zero or at the field's end, so a name that fills every byte without
  // a terminator is still read within the record.
  return platform::FromCodePage({name, ::strnlen(name, kFindNameBytes)});
}

Called TerminalTimeToUnix(std::uint32_t terminal_time, std::int64_t* unix_seconds) {
  if (unix_seconds == nullptr) return Failed(0, Because(Reason::kArgument, "null output"));
  const auto converted = TerminalTimeToUnix(terminal_time);
  if (!converted) return Failed(0, Because(Reason::kArgument, "0 is no time"));
  *unix_seconds = *converted;
  return Succeeded(1);
}

Called UnixToTerminalTime(std::int64_t unix_seconds, std::uint32_t* terminal_time) {
  if (terminal_time == nullptr) return Failed(0, Because(Reason::kArgument, "null output"));
  const auto converted = UnixToTerminalTime(unix_seconds);
  if (!converted) {
    return Failed(0, Because(Reason::kArgument, std::to_string(unix_seconds) +
                                                    " is outside 1970-01-01 00:00:01 to "
                                                    "2106-02-07 06:28:15"));
  }
  *terminal_time = *converted;
  return Succeeded(1);
}

Called TerminalPathW(const char16_t* typed, char16_t* out, std::uint32_t out_chars) {
  if (typed == nullptr) return Failed(-1, Because(Reason::kArgument, "null path"));
  TerminalPathResult result = TerminalPath(typed);
  if (!result.path) return Failed(-1, std::move(result.failure));
  return Deliver<char16_t>(*result.path, out, out_chars);
}

Called TerminalPath(const char* typed, char* out, std::uint32_t out_size) {
  const auto wide = platform::Widen(typed);
  if (!wide) {
    return Failed(-1, Because(Reason::kArgument,
                              typed == nullptr ? "null path" : "longer than 255 characters"));
  }
  TerminalPathResult result = TerminalPath(wide->data());
  if (!result.path) return Failed(-1, std::move(result.failure));
  // The 8-bit form widens, canonicalizes in UTF-16 and converts back to the code page, so out_size
  // is measured in code-page bytes.
  return Deliver<char>(platform::ToCodePage(*result.path), out, out_size);
}

Called FindRecordNameW(const void* record120, char16_t* out, std::uint32_t out_chars) {
  if (record120 == nullptr) return Failed(-1, Because(Reason::kArgument, "null record"));
  // The caller's pointer is taken to cover a full find record; only the name field inside it is
  // read.
  const std::u16string name = FindRecordName(std::span<const std::byte, link::kFindRecordBytes>(
      static_cast<const std::byte*>(record120), link::kFindRecordBytes));
  return Deliver<char16_t>(name, out, out_chars);
}

}  // namespace vork::api
