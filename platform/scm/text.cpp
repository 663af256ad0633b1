#include <string_view>

#include "platform/scm/scm.h"

namespace vorlan::platform::scm {

std::string command_line_text(const std::string& path) {
  if (path.find_first_of(" \t\n\v\"") == std::string::npos) return path;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : path) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

namespace {
// Specifiers (%) and variables ($) are doubled; the path is quoted so blanks stay in it.
std::string unit_escape(std::string_view s, bool exec) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    if (exec && c == '$') out += '$';
    if (exec && (c == '\\' || c == '"')) out += '\\';
    if (c == '\n') {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}
}  // namespace

std::string exec_start_text(const std::filesystem::path& program) {
  return "\"" + unit_escape(program.string(), true) + "\"";
}

std::string unit_file_text(const NewService& spec, const std::optional<std::string>& description) {
  std::string out = "[Unit]\nDescription=";
  out += unit_escape(description ? *description : spec.display_name, false);
  out += "\n\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=";
  out += exec_start_text(spec.program);
  out += "\n";
  return out;
}

}  // namespace vorlan::platform::scm
