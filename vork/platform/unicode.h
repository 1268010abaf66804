// UTF-16 and UTF-8, character by character: the steps every text
// conversion of the library and its tools is made of.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vork::platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character from UTF-16 at `at`, which moves past it; an unpaired
// surrogate (one unit) gives nothing.
[[nodiscard]] std::optional<char32_t> NextCodePoint(std::u16string_view text, std::size_t& at);

// One character from UTF-8 at `at`; an invalid, cut or overlong sequence
// takes one byte and gives U+FFFD.
[[nodiscard]] char32_t NextUtf8(std::string_view text, std::size_t& at);

void AppendUtf8(std::string& out, char32_t cp);
void AppendUtf16(std::u16string& out, char32_t cp);

}  // namespace vork::platform
