#pragma once
// Makes this program the current user's handler of a URL scheme, the freedesktop way: a desktop
// entry that names the scheme's MIME type (x-scheme-handler/<scheme>) in the user's
// applications folder, and that entry as the type's default in the user's mimeapps.list. A
// desktop environment then starts the program with the link as its one argument.
//
// Folders: the entry goes to ${XDG_DATA_HOME:-~/.local/share}/applications, the default to
// ${XDG_CONFIG_HOME:-~/.config}/mimeapps.list (a relative XDG value is ignored, as the base
// directory rules say). Both files are written whole through a temporary file and a rename, so
// a link planted at either is replaced, never written through. Every other line of
// mimeapps.list is kept as it was.
//
// Calls block on file I/O; call from any one thread at a time.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vorlan::platform::deeplink {

namespace fs = std::filesystem;

struct SchemeHandler {
  std::string scheme;      // "vorlan"
  std::string desktop_id;  // the entry's file name without ".desktop"
  std::string name;        // the entry's Name
  fs::path program;        // absolute path of the program to start
};

// Writes the entry and the default for `handler.scheme`; runs again harmlessly at every start.
Status register_scheme_handler(const SchemeHandler& handler);

// The entry's text. Fails when the program path is not absolute or not UTF-8 text (a desktop
// entry holds only UTF-8). A program path with a `%` in it is started through /usr/bin/env.
Result<std::string> desktop_entry_text(const SchemeHandler& handler);

// One argument of an Exec line: always quoted, with `"`, `` ` ``, `$` and `\` escaped inside the
// quotes and `%` doubled, then the string-value escapes of the entry format applied (`\` and
// control characters), so the launcher hands the program exactly `arg`.
std::string exec_argument(std::string_view arg);

// `existing` (the current mimeapps.list, possibly empty) with `mime_type=desktop_file` as the
// only value of that key in [Default Applications]; the section is added when missing.
std::string with_default_application(std::string_view existing, std::string_view mime_type,
                                     std::string_view desktop_file);

// ${XDG_DATA_HOME:-~/.local/share}/applications and ${XDG_CONFIG_HOME:-~/.config}/mimeapps.list.
Result<fs::path> applications_dir();
Result<fs::path> mimeapps_list_path();

}  // namespace vorlan::platform::deeplink
