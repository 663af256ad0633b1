#include "app/service_commands.h"

#include <memory>

#include "app/service_admin.h"
#include "platform/scm/scm.h"

namespace vorlan {

namespace {

// Runs `op` on the environment's manager, or on a fresh systemd connection.
template <class Op>
CommandResult with_manager(const CommandEnv& env, Op&& op) {
  std::unique_ptr<platform::scm::ServiceControl> own;
  platform::scm::ServiceControl* scm = env.service ? env.service->scm.get() : nullptr;
  if (!scm) {
    own = platform::scm::systemd_control();
    scm = own.get();
  }
  platform::Result<ServiceState> r = op(*scm);
  if (!r) return std::unexpected(r.error().display());
  return r->to_json();
}

}  // namespace

CommandResult get_service_state_command(CommandEnv& env, CommandArgs&) {
  return with_manager(env, [](platform::scm::ServiceControl& scm) { return get_service_state(scm); });
}

CommandResult install_vorlan_service_command(CommandEnv& env, CommandArgs&) {
  return with_manager(env, [&env](platform::scm::ServiceControl& scm) {
    if (env.service && env.service->own_program)
      return install_vorlan_service(scm, platform::Result<std::filesystem::path>(*env.service->own_program));
    return install_vorlan_service(scm);
  });
}

CommandResult uninstall_vorlan_service_command(CommandEnv& env, CommandArgs&) {
  return with_manager(env, [&env](platform::scm::ServiceControl& scm) {
    return uninstall_vorlan_service(scm, env.service ? env.service->stop_wait : StopWait{});
  });
}

CommandResult start_vorlan_service_command(CommandEnv& env, CommandArgs&) {
  return with_manager(env, [](platform::scm::ServiceControl& scm) { return start_vorlan_service(scm); });
}

CommandResult stop_vorlan_service_command(CommandEnv& env, CommandArgs&) {
  return with_manager(env, [](platform::scm::ServiceControl& scm) { return stop_vorlan_service(scm); });
}

}  // namespace vorlan
