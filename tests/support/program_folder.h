#pragma once
// A desktop program's folder that only root can change (under /run, else the build tree), with
// an executable vorlan-service and its unit file VorlanHost.service beside the program, for the
// service installation's checks.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/scm/scm.h"
#include "tests/support/paths.h"

namespace vorlan::test {

// The desktop program's folder: only root can change it (/run, else the build tree), with
// vorlan-service and VorlanHost.service beside the program. `blank` puts a blank in the folder's
// name.
class ProgramFolder {
 public:
  explicit ProgramFolder(bool blank = false) {
    for (const std::filesystem::path& base : {std::filesystem::path("/run"), test::binary_dir()}) {
      std::string templ = (base / (blank ? "vorlan admin-XXXXXX" : "vorlan-admin-XXXXXX")).string();
      if (!::mkdtemp(templ.data())) continue;
      dir_ = templ;
      ::chmod(dir_.c_str(), 0755);
      std::ofstream(service()) << "#!/bin/sh\n";
      ::chmod(service().c_str(), 0755);
      std::ofstream(unit_file()) << "[Service]\nType=notify\nExecStart=" << service().string() << "\n";
      ::chmod(unit_file().c_str(), 0644);
      if (platform::scm::check_root_owned(service()) && platform::scm::check_root_owned(unit_file())) return;
      std::filesystem::remove_all(dir_);
      dir_.clear();
    }
  }
  ~ProgramFolder() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return !dir_.empty(); }
  std::filesystem::path own_program() const { return dir_ / "vorlan"; }
  std::filesystem::path service() const { return dir_ / "vorlan-service"; }
  std::filesystem::path unit_file() const { return dir_ / "VorlanHost.service"; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace vorlan::test
