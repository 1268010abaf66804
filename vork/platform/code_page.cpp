/*
 * Converts between UTF-16 and the system code page with iconv. When the code page is UTF-8, or a
 * name iconv rejects, it goes straight through unicode.h's helpers instead. Encode and Decode do
 * the work under a size cap and return nothing once the cap is passed. The public functions pick
 * the cap: the out buffer, 255 wide characters, or none. The code page is looked up again on every
 * call.
 */
#include "code_page.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "unicode.h"

namespace vork::platform {

namespace {

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Folds ASCII capitals and drops '-' and '_', so "UTF-8", "utf8" and "Utf_8" all match.
bool IsUtf8(std::string_view name) {
  std::string folded;
  for (char c : name) {
    if (c != '-' && c != '_') folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return folded == "utf8";
}

// Owns an iconv descriptor. A failed iconv_open() leaves (iconv_t)-1, which ok() reports, and only
// a valid descriptor is closed.
class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  [[nodiscard]] bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // Converts as far as it goes; iconv's errno, or 0 when all input went.
  int Convert(const char** in, std::size_t* in_left, char** out, std::size_t* out_left) {
    if (iconv(cd_, const_cast<char**>(in), in_left, out, out_left) !=
        static_cast<std::size_t>(-1)) {
      return 0;
    }
    return errno;
  }

 private:
  iconv_t cd_;
};

// One character at a time, so that each one the code page lacks becomes '?'.
std::optional<std::string> Encode(std::u16string_view text, std::size_t max_bytes) {
  const std::string code_page = SystemCodePage();
  const bool utf8 = IsUtf8(code_page);
  std::optional<Iconv> iconv;
  if (!utf8) iconv.emplace(code_page, "UTF-16LE");
  std::string out;
  // Each code point is converted on its own so that a failure replaces just that character.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const auto cp = NextCodePoint(text, at);
    // A unit sequence that NextCodePoint rejects becomes '?'.
    if (!cp) {
      out += '?';
    } else if (utf8 || !iconv->ok()) {
      // UTF-8, or a code page iconv does not know, which is taken as UTF-8.
      AppendUtf8(out, *cp);
    } else {
      const char* in = reinterpret_cast<const char*>(text.data() + start);
      // A code point spans one or two UTF-16 units, so 2 or 4 input bytes. Any conversion error
      // gives '?'.
      std::size_t in_left = (at - start) * sizeof(char16_t);
      char scratch[16];
      char* put = scratch;
      std::size_t room = sizeof scratch;
      if (iconv->Convert(&in, &in_left, &put, &room) == 0) {
        out.append(scratch, sizeof scratch - room);
      } else {
        out += '?';
      }
    }
    // The size is checked after each character, so with max_bytes 255 the character that takes the
    // output to 256 bytes ends the call with nothing.
    if (out.size() > max_bytes) return std::nullopt;
  }
  return out;
}

// Bytes the code page does not know become U+FFFD, one byte at a time.
std::optional<std::u16string> Decode(std::string_view bytes, std::size_t max_units) {
  const std::string code_page = SystemCodePage();
  std::optional<Iconv> iconv;
  // Converting to UTF-32LE into exactly one char32_t of room makes each iconv call yield a single
  // code point.
  if (!IsUtf8(code_page)) iconv.emplace("UTF-32LE", code_page);
  std::u16string out;
  if (!iconv || !iconv->ok()) {
    // UTF-8, or a code page iconv does not know, which is taken as UTF-8.
    for (std::size_t at = 0; at < bytes.size();) {
      AppendUtf16(out, NextUtf8(bytes, at));
      if (out.size() > max_units) return std::nullopt;
    }
    return out;
  }
  const char* in = bytes.data();
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char32_t cp = 0;
    char* put = reinterpret_cast<char*>(&cp);
    std::size_t room = sizeof cp;
    const int error = iconv->Convert(&in, &in_left, &put, &room);
    // No room left means one whole code point was written, even though iconv then stopped for lack
    // of room. No error with room left means the input is used up. On any other error the
    // offending byte is skipped and stands as one U+FFFD, and decoding resumes at the next byte.
    if (room == 0) {
      AppendUtf16(out, cp);
    } else if (error == 0) {
      break;
    } else {
      AppendUtf16(out, kReplacementCharacter);
      ++in;
      --in_left;
    }
    if (out.size() > max_units) return std::nullopt;
  }
  return out;
}

}  // namespace

// Takes the first non-empty of LC_ALL, LC_CTYPE and LANG. C, POSIX or none of them means UTF-8;
// otherwise the installed locale's CODESET is used.
std::string SystemCodePage() {
  const char* name = nullptr;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) {
    return "UTF-8";
  }
  if (locale_t locale = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) {
    std::string code_page = nl_langinfo_l(CODESET, locale);
    freelocale(locale);
    return code_page;
  }
  // A locale that is not installed still names its character set.
  std::string_view locale_name(name);
  // A name without a dot falls back to UTF-8. Otherwise "de_DE.ISO-8859-1@euro" gives
  // "ISO-8859-1".
  const auto dot = locale_name.find('.');
  if (dot == std::string_view::npos) return "UTF-8";
  locale_name.remove_prefix(dot + 1);
  return std::string(locale_name.substr(0, locale_name.find('@')));
}

std::optional<std::size_t> WideToCodePage(const char16_t* text, std::span<char> out) {
  if (text == nullptr) return std::nullopt;
  const auto bytes = Encode(text, out.size());
  if (!bytes) return std::nullopt;
  // Nothing is written to out on failure, and no terminator is added on success.
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return bytes->size();
}

std::optional<WideBuffer> Widen(const char* text) {
  if (text == nullptr) return std::nullopt;
  // The buffer's last slot is the terminator.
  const auto wide = Decode(text, kWideBufferChars - 1);
  if (!wide) return std::nullopt;
  WideBuffer out{};
  std::copy(wide->begin(), wide->end(), out.begin());
  return out;
}

// With no cap, Encode and Decode always return a value.
std::string ToCodePage(std::u16string_view text) { return *Encode(text, kUnbounded); }

std::u16string FromCodePage(std::string_view bytes) { return *Decode(bytes, kUnbounded); }

}  // namespace vork::platform
