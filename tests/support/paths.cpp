/*
 * Resolves project paths from two macros that the build must define, and manages a temporary
 * folder for the length of a scope.
 */
#include "tests/support/paths.h"

#include <stdlib.h>

#include <system_error>

namespace vorlan::test {

std::filesystem::path source_dir() { return VORLAN_SOURCE_DIR; }
std::filesystem::path binary_dir() { return VORLAN_BINARY_DIR; }
std::filesystem::path built_program(const std::string& relative) { return binary_dir() / relative; }

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string.
  std::string templ = (std::filesystem::temp_directory_path() / "vorlan-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports failures without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vorlan::test
