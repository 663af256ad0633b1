/*
 * Splits a whitespace-separated string of engine switches into the words that would turn the
 * sandbox off and the words to keep, each list rejoined with single spaces in the original order.
 * Only words that start with a dash are tested.
 */
#include <string_view>

#include "platform/webview/shell.h"

namespace vorlan::platform::webview {

namespace {

bool turns_sandbox_off(std::string_view flag) {
  std::string_view name = flag.substr(0, flag.find('='));
  while (name.starts_with('-')) name.remove_prefix(1);
  if (name == "no-sandbox" || name == "no-zygote" || name == "single-process") return true;
  // With dashes and any value cut off, "--disable-setuid-sandbox" matches here, while
  // "--disable-gpu" does not and is kept.
  return name.starts_with("disable-") && name.find("sandbox") != std::string_view::npos;
}

void append(std::string& out, std::string_view word) {
  if (!out.empty()) out += ' ';
  out += word;
}

}  // namespace

SandboxedFlags without_sandbox_off_flags(std::string_view flags) {
  SandboxedFlags out;
  std::size_t pos = 0;
  while (pos < flags.size()) {
    std::size_t start = flags.find_first_not_of(" \t\n", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = flags.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = flags.size();
    std::string_view word = flags.substr(start, end - start);
    append(word.starts_with('-') && turns_sandbox_off(word) ? out.removed : out.flags, word);
    pos = end;
  }
  return out;
}

}  // namespace vorlan::platform::webview
