#include "platform/deeplink/deeplink.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/paths/paths.h"
#include "platform/runtime/utf8.h"

namespace vorlan::platform::deeplink {
namespace {

constexpr std::size_t kMaxMimeappsBytes = 1 << 20;
constexpr std::string_view kDefaultGroup = "[Default Applications]";

// An XDG base folder: the variable when it holds an absolute path, else `fallback` under home.
Result<fs::path> xdg_base(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return fs::path(v);
  auto home = paths::home_dir();
  if (!home) return std::unexpected(home.error().context(fmt::format("no folder for {}", var)));
  return *home / fallback;
}

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::string exec_argument(std::string_view arg) {
  // Quoting rules of the Exec key: inside double quotes, `"`, `` ` ``, `$` and `\` take a
  // backslash; `%` is a field code unless doubled.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the value is a string of the entry format, whose own escapes come on top.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> desktop_entry_text(const SchemeHandler& h) {
  const std::string program = h.program.string();
  if (!h.program.is_absolute()) return fail("program path is not absolute: {}", program);
  if (!utf8::is_valid(program)) return fail("program path is not UTF-8 text");
  // GLib's launchers look the program up before they expand field codes, so a program whose path
  // holds a `%` (doubled in the entry) would not be found: such a path is started through env,
  // whose own path has none.
  std::string command = exec_argument(program);
  if (program.find('%') != std::string::npos) command = "/usr/bin/env " + command;
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      h.name, command, h.scheme);
}

std::string with_default_application(std::string_view existing, std::string_view mime_type,
                                     std::string_view desktop_file) {
  const std::string entry = fmt::format("{}={}", mime_type, desktop_file);
  std::string out;
  bool in_default = false;
  bool written = false;
  for (std::string_view line : split_lines(existing)) {
    std::string_view t = trim_blank(line);
    if (!t.empty() && t.front() == '[') {
      in_default = t == kDefaultGroup;
      out.append(line);
      out += '\n';
      if (in_default && !written) {
        out += entry;
        out += '\n';
        written = true;
      }
      continue;
    }
    if (in_default) {
      auto eq = t.find('=');
      if (eq != std::string_view::npos && trim_blank(t.substr(0, eq)) == mime_type) continue;
    }
    out.append(line);
    out += '\n';
  }
  if (!written) {
    if (!out.empty() && out != "\n" && !out.ends_with("\n\n")) out += '\n';
    out += kDefaultGroup;
    out += '\n';
    out += entry;
    out += '\n';
  }
  return out;
}

Result<fs::path> applications_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return std::unexpected(base.error());
  return *base / "applications";
}

Result<fs::path> mimeapps_list_path() {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return std::unexpected(base.error());
  return *base / "mimeapps.list";
}

Status register_scheme_handler(const SchemeHandler& h) {
  auto text = desktop_entry_text(h);
  if (!text) return std::unexpected(text.error());
  auto apps = applications_dir();
  if (!apps) return std::unexpected(apps.error());
  auto list = mimeapps_list_path();
  if (!list) return std::unexpected(list.error());

  if (auto made = paths::create_dirs(*apps); !made) return std::unexpected(made.error().error);
  const std::string desktop_file = h.desktop_id + ".desktop";
  if (auto w = paths::write_file_atomic(*apps / desktop_file, *text, 0644); !w)
    return std::unexpected(w.error().error);

  std::string existing;
  if (auto read = paths::read_text_file(*list, kMaxMimeappsBytes)) {
    existing = std::move(*read);
  } else if (!read.error().not_found()) {
    // A link (a managed dotfile, say) or a file we cannot read is left alone.
    return std::unexpected(read.error().error.context(fmt::format("cannot read {}", list->string())));
  }
  if (auto made = paths::create_dirs(list->parent_path()); !made) return std::unexpected(made.error().error);
  const std::string mime = "x-scheme-handler/" + h.scheme;
  if (auto w = paths::write_file_atomic(*list, with_default_application(existing, mime, desktop_file), 0644); !w)
    return std::unexpected(w.error().error);
  return {};
}

}  // namespace vorlan::platform::deeplink
