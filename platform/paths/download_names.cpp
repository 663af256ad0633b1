/*
 * Turns a name offered from outside into one fit for saving, then claims a free place for it in a
 * folder. The text is cut to its last path part, filtered one code point at a time, trimmed,
 * checked against device names and fitted to the byte limit, in that order. The creating functions
 * join their name to the folder unchecked, so it must have been through this first. Whether a name
 * is free is settled by the exclusive open itself, one numbered candidate after another.
 */
#include "platform/paths/download_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/runtime/utf8.h"

namespace vorlan::platform::paths {

namespace {

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

constexpr int kMaxNumbered = 9999;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode's format characters (general category Cf): invisible, and some of them reorder the
// text around them, so "photo\u202Egnp.desktop" would read as a picture.
constexpr std::array<std::pair<char32_t, char32_t>, 21> kFormatRanges = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

}  // namespace

bool is_format_character(char32_t c) {
  for (auto [first, last] : kFormatRanges)
    if (c >= first && c <= last) return true;
  return false;
}

namespace {

bool is_reserved(std::string_view name) {
  // The part before the first dot decides: "con.tar.gz" is reserved as CON, and so is "nul .txt"
  // once the space is gone; "console" is not.
  std::string head(name.substr(0, name.find('.')));
  while (!head.empty() && head.back() == ' ') head.pop_back();
  for (char& ch : head)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  for (std::string_view r : kReservedNames)
    if (head == r) return true;
  return false;
}

// Splits "stem.ext" at its last dot; a name whose only dot leads it has no extension.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // The extension keeps its dot: "a.tar.gz" gives "a.tar" and ".gz", while ".bashrc" is all stem.
  // Both parts are views into `name`, which must outlive them.
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// `stem` + `suffix` + `ext` within the byte limit, giving up the end of the stem first.
std::string fit(std::string_view stem, std::string_view suffix, std::string_view ext) {
  if (suffix.size() + ext.size() >= kMaxSavedNameBytes) {
    // an "extension" that long is no extension
    return std::string(utf8::truncate(fmt::format("{}{}{}", stem, ext, suffix), kMaxSavedNameBytes));
  }
  // With the suffix " (2)" and the extension ".txt", 255 - 4 - 4 leaves 247 bytes for the stem.
  // The check above keeps this difference from wrapping.
  if (stem.size() + suffix.size() + ext.size() > kMaxSavedNameBytes)
    stem = utf8::truncate(stem, kMaxSavedNameBytes - suffix.size() - ext.size());
  return fmt::format("{}{}{}", stem, suffix, ext);
}

}  // namespace

std::string safe_file_name(std::string_view offered, std::string_view fallback) {
  if (auto cut = offered.find_last_of("/\\"); cut != std::string_view::npos) offered = offered.substr(cut + 1);
  std::string clean;
  for (std::size_t pos = 0; pos < offered.size();) {
    auto c = utf8::decode(offered, pos);
    if (!c) {
      ++pos;  // an ill-formed byte is dropped
      continue;
    }
    // Dropped before the dots are compared, so two dots with an invisible character between them
    // still become one.
    if (is_control(*c) || is_format_character(*c)) continue;
    // The range test comes first because the cast keeps one byte: U+013A would turn into 0x3A, a
    // colon. strchr would also match a NUL, but control characters are gone by now.
    if (*c < 0x80 && std::strchr("<>:\"|?*", static_cast<char>(*c)) != nullptr) {
      clean.push_back('_');
      continue;
    }
    // no ".." anywhere: a run of dots is one dot
    if (*c == '.' && !clean.empty() && clean.back() == '.') continue;
    utf8::append(clean, *c);
  }
  std::size_t begin = clean.find_first_not_of(". ");
  if (begin == std::string::npos) return std::string(fallback);
  std::size_t end = clean.find_last_not_of(". ");
  clean = clean.substr(begin, end - begin + 1);
  // Tested after the trimming, which can bring a device name to light: " CON" has become "CON".
  if (is_reserved(clean)) clean = "_" + clean;
  auto [stem, ext] = split_extension(clean);
  return fit(stem, {}, ext);
}

std::string numbered_name(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  auto [stem, ext] = split_extension(name);
  return fit(stem, fmt::format(" ({})", n), ext);
}

Result<FreeFile> create_free_file(const std::filesystem::path& dir, std::string_view name) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int n = 0; n <= kMaxNumbered; ++n) {
    std::filesystem::path candidate = dir / numbered_name(name, n);
    int fd = ::open(candidate.c_str(), kFlags, 0644);
    if (fd >= 0) return FreeFile{std::move(candidate), fd};
    if (errno != EEXIST) return fail("cannot create {}: {}", candidate.string(), std::strerror(errno));
  }
  return fail("no free name for {} in {}", name, dir.string());
}

// The empty file stays behind after the close: it is what holds the name for the caller.
Result<std::filesystem::path> reserve_free_name(const std::filesystem::path& dir, std::string_view name) {
  auto file = create_free_file(dir, name);
  if (!file) return fail(std::move(file.error()));
  ::close(file->fd);
  return std::move(file->path);
}

}  // namespace vorlan::platform::paths
