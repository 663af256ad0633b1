#pragma once
// Where tests find the project's files and the programs the build made.

#include <filesystem>
#include <string>

namespace vorlan::test {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// A program built by this build tree (for example "tests/support/vorlan-test-signaling").
std::filesystem::path built_program(const std::string& relative);

// A fresh empty folder under the system's temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorlan::test
