#pragma once
// Names for files that arrive from elsewhere (a peer, a web page) and are saved into a folder
// of the user's: the offered name made safe, and a free name in the folder reserved so that no
// existing file is ever replaced.
//
// Pure functions, except reserve_free_name, which creates the reserved file; all may be called
// from any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vorlan::platform::paths {

// The longest file name saved, in bytes.
inline constexpr std::size_t kMaxSavedNameBytes = 255;

// Whether `c` is a format character (Unicode general category Cf: bidirectional controls,
// zero-width characters, the byte order mark and the like).
bool is_format_character(char32_t c);

// `offered` made safe to save: only its last part (after the last "/" or "\"), ill-formed UTF-8,
// control characters and format characters removed, every run of dots made one dot, the characters <>:"|?*
// replaced by "_", leading dots and spaces and trailing dots and spaces dropped, a reserved
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension) prefixed with "_", and
// cut to 255 bytes keeping the extension. Nothing left gives `fallback`.
std::string safe_file_name(std::string_view offered, std::string_view fallback = "download");

// The n-th name tried for `name` in a folder: the name itself for 0, else "stem (n).ext".
std::string numbered_name(std::string_view name, int n);

// A file made new by create_free_file: its path and a descriptor open for writing (the
// caller's to close).
struct FreeFile {
  std::filesystem::path path;
  int fd = -1;
};

// Creates a new empty file in `dir` under the first free numbered form of `name` (which must
// already be safe) and opens it for writing. Never opens an existing file or follows a link.
// Fails after 9999 taken names or on any other error than an existing name.
Result<FreeFile> create_free_file(const std::filesystem::path& dir, std::string_view name);

// Creates a new empty file in `dir` under the first free numbered form of `name` (which must
// already be safe) and returns its path. Never opens an existing file or follows a link. Fails
// after 9999 taken names or on any other error than an existing name.
Result<std::filesystem::path> reserve_free_name(const std::filesystem::path& dir, std::string_view name);

}  // namespace vorlan::platform::paths
