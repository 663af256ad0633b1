/*
 * Decodes, encodes and cuts UTF-8 text. decode does the strict checking: is_valid, trim and lossy
 * walk a string through its cursor, and since a failed decode leaves the cursor in place, a loop
 * that goes on must step one byte itself. append and truncate work on bit patterns alone and
 * validate nothing.
 */
#include "platform/runtime/utf8.h"

namespace vorlan::platform::utf8 {

std::optional<char32_t> decode(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms, and leads above F4 only values past U+10FFFF, so
  // both fail here along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches the longer overlongs: E0 80 80 yields 0, below 0x800. ED A0 80 yields the
  // surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

bool is_valid(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size())
    if (!decode(s, pos)) return false;
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode(char32_t cp) {
  std::string s;
  append(s, cp);
  return s;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t p = start;
    auto cp = decode(s, p);
    if (!cp || !is_white_space(*cp)) break;
    start = p;
  }
  // end moves only past a non-space, so inner blanks stay: for " a b " start is 1 and end 4.
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < s.size()) {
    auto cp = decode(s, pos);
    if (!cp) {
      ++pos;
      end = pos;
      continue;
    }
    if (!is_white_space(*cp)) end = pos;
  }
  return s.substr(start, end - start);
}

std::string_view truncate(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] is the first byte dropped; a continuation byte there means the cut splits a character.
  // Bytes 61 E2 82 AC with a limit of 3 back up to 1.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t p = pos;
    if (auto cp = decode(s, p)) {
      out.append(s.substr(pos, p - pos));
      pos = p;
    } else {
      // One replacement per rejected byte: a string ending in E2 82 gets two.
      out += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return out;
}

}  // namespace vorlan::platform::utf8
