/*
 * Runs the five service commands through one path: each command passes its Op to run_off_main,
 * which waits for its turn, posts run_op to the blocking pool and awaits the result. run_op picks
 * the manager, calls the matching operation and turns its answer into JSON or a failure text. The
 * turn is held until the pool job has finished, and that is what keeps two operations from
 * overlapping.
 */
#include "app/service_commands.h"

#include <memory>

#include "app/files_send.h"
#include "app/service_admin.h"
#include "platform/scm/scm.h"

namespace vorlan {

namespace {

namespace rt = platform::runtime;

enum class Op : std::uint8_t { Query, Install, Uninstall, Start, Stop };

// Runs `op` on the environment's manager, or on a fresh systemd connection. Blocks.
CommandResult run_op(const CommandEnv& env, Op op) {
  // Owns a connection made for this call and stays empty when the environment supplies the
  // manager, which is only borrowed. `scm` points to whichever is in use.
  std::unique_ptr<platform::scm::ServiceControl> own;
  platform::scm::ServiceControl* scm = env.service ? env.service->scm.get() : nullptr;
  if (!scm) {
    own = platform::scm::systemd_control();
    scm = own.get();
  }
  platform::Result<ServiceState> r = [&]() -> platform::Result<ServiceState> {
    switch (op) {
      case Op::Query: return get_service_state(*scm);
      case Op::Install:
        if (env.service && env.service->own_program)
          return install_vorlan_service(*scm, platform::Result<std::filesystem::path>(*env.service->own_program));
        return install_vorlan_service(*scm);
      case Op::Uninstall: return uninstall_vorlan_service(*scm, env.service ? env.service->stop_wait : StopWait{});
      case Op::Start: return start_vorlan_service(*scm);
      case Op::Stop: return stop_vorlan_service(*scm);
    }
    // Reached only if `op` holds a value outside the enumerators.
    return platform::fail("unknown service operation");
  }();
  if (!r) return std::unexpected(r.error().display());
  return r->to_json();
}

// One service operation at a time, whichever command asked.
rt::AsyncMutex& operations_mu() {
  static rt::AsyncMutex mu;
  return mu;
}

rt::Task<CommandResult> run_off_main(CommandEnv env, Op op) {
  // Checked before the lock, so without a pool the command fails at once instead of queueing.
  if (!env.blocking_pool) co_return std::unexpected(std::string("service: background task failed"));
  auto locking = operations_mu().lock();
  rt::AsyncMutex::Guard turn = co_await std::move(locking);
  // Copies env and op, so the job on the pool thread does not refer to this coroutine's frame.
  auto job = [env, op] { return run_op(env, op); };
  std::optional<CommandResult> out;
  try {
    auto running = run_blocking(*env.blocking_pool, std::move(job));
    out = co_await std::move(running);
  } catch (const std::exception&) {
    // An exception from the job leaves `out` empty and becomes the same failure text as a missing
    // pool, rather than escaping to the caller.
    out.reset();
  }
  if (!out) co_return std::unexpected(std::string("service: background task failed"));
  co_return std::move(*out);
}

}  // namespace

rt::Task<CommandResult> get_service_state_command(CommandEnv env, CommandArgs) {
  return run_off_main(std::move(env), Op::Query);
}

rt::Task<CommandResult> install_vorlan_service_command(CommandEnv env, CommandArgs) {
  return run_off_main(std::move(env), Op::Install);
}

rt::Task<CommandResult> uninstall_vorlan_service_command(CommandEnv env, CommandArgs) {
  return run_off_main(std::move(env), Op::Uninstall);
}

rt::Task<CommandResult> start_vorlan_service_command(CommandEnv env, CommandArgs) {
  return run_off_main(std::move(env), Op::Start);
}

rt::Task<CommandResult> stop_vorlan_service_command(CommandEnv env, CommandArgs) {
  return run_off_main(std::move(env), Op::Stop);
}

}  // namespace vorlan
