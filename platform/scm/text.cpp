/*
 * Quotes a path that holds blanks or double quotes so that it stays one command-line word; other
 * paths, the empty one included, come back unchanged.
 */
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
      // One backslash before a quote becomes three: two for itself, one to escape the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Doubled, or the last one would escape the closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace vorlan::platform::scm
