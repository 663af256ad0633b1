#pragma once
// UTF-8 helpers: decoding one scalar value at a time, validity, and the Unicode White_Space set.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan::platform::utf8 {

// Decodes the scalar value at s[pos]. On success advances `pos` past it. Returns none for an
// ill-formed sequence (and leaves `pos` unchanged).
std::optional<char32_t> decode(std::string_view s, std::size_t& pos);

bool is_valid(std::string_view s);

// Appends the UTF-8 encoding of `cp` (a scalar value).
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` without leading and trailing white space (a malformed sequence counts as non-space).
std::string_view trim(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not cut a character in two.
std::string_view truncate(std::string_view s, std::size_t max_bytes);

// Replaces every ill-formed sequence by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace vorlan::platform::utf8
