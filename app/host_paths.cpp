/*
 * Decides where the host's machine-wide files live, brings over files from the older per-user
 * directory and converts times to Unix seconds. host_file_path and migrate_host_file both build on
 * machine_data_dir, which reads the environment on each call, so the variables must not change
 * between a migration and the read that follows it.
 */
#include "app/host_paths.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace vorlan {

namespace fs = std::filesystem;
namespace paths = platform::paths;
namespace log = platform::log;

namespace {
inline constexpr log::Target kLog{"vorlan_app_lib::host_paths"};
}

fs::path machine_data_dir() {
  // An empty variable counts as unset, here and below.
  if (const char* v = std::getenv("ProgramData"); v && *v) return fs::path(v) / kProductDir;
  // Tested before XDG_STATE_HOME, so a root process uses /var/lib even if that variable is set.
  if (::geteuid() == 0) return fs::path("/var/lib") / kProductDir;
  // A relative value is ignored and the home directory is tried next.
  if (const char* v = std::getenv("XDG_STATE_HOME"); v && *v && fs::path(v).is_absolute())
    return fs::path(v) / kProductDir;
  if (auto home = paths::home_dir()) return *home / ".local" / "state" / kProductDir;
  return fs::path("/var/lib") / kProductDir;
}

fs::path host_file_path(std::string_view name) { return machine_data_dir() / name; }

platform::Result<fs::path> user_data_dir() {
  auto roaming = paths::roaming_app_data_dir();
  if (!roaming) return std::unexpected(roaming.error());
  return *roaming / kProductDir;
}

void migrate_host_file(std::string_view name) {
  fs::path to = host_file_path(name);
  // An existing destination wins, so a migration happens at most once and does not overwrite a
  // newer file.
  if (paths::exists_no_follow(to)) return;
  auto user_dir = user_data_dir();
  // Without a user directory there is nothing to bring over, so this is no error.
  if (!user_dir) return;
  fs::path from = *user_dir / name;
  if (!paths::exists_no_follow(from)) return;

  fs::path dir = to.parent_path();
  if (auto made = paths::create_dirs(dir); !made) {
    kLog.warn("%ProgramData%\\Vorlan dir oluşturulamadı, migration atlandı",
              {{"error", made.error().error}, {"path", dir.string()}, {"filename", name}});
    return;
  }
  // Only a regular file is copied, never through a symbolic link, and the new file is put in
  // place by a rename, so nothing at the destination is written through.
  auto copied = paths::copy_regular_file(from, to, 0600);
  // The caller gets no result: it finds the destination missing and carries on as if there had
  // been no old file. The source is left where it was in either case.
  if (!copied) {
    kLog.warn("host file migration failed (will fall back to fresh-generate)",
              {{"error", copied.error().error}, {"from", from.string()}, {"to", to.string()}});
    return;
  }
  kLog.info("migrated host file from %APPDATA% to %ProgramData%",
            {{"from", from.string()}, {"to", to.string()}, {"bytes", *copied}});
}

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  // Whole seconds, so 1.9 s after the epoch gives 1. A time 1.5 s before it gives -1, which the
  // cast below would wrap to a huge number; the sign check returns 0 instead.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // duration_cast truncates toward zero: any time before 1970 comes out at or below 0.
  if (t.time_since_epoch().count() < 0) return 0;
  return static_cast<std::uint64_t>(secs);
}

}  // namespace vorlan
