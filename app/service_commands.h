#pragma once
// The five commands of the companion service's tab: get_service_state, install_vorlan_service,
// uninstall_vorlan_service, start_vorlan_service and stop_vorlan_service. None takes arguments;
// each answers a ServiceState ({"state","binPath","processId"}) or the operation's one-line
// failure text.
//
// Threads: they are runtime commands. The manager calls block (each D-Bus call for up to its
// bound; a change also while polkit's agent asks the user, up to 5 minutes; uninstall also waits
// up to about 5 s for the service to stop), so the work runs on the blocking pool and the main
// thread stays free meanwhile. The operations run one at a time, in
// the order they were asked: a poll of the state never runs in the middle of an install or an
// uninstall. Without a blocking pool a command fails at once.
//
// The manager is `CommandEnv::service->scm` when set (tests give the fake), else a new systemd
// connection per call; nothing is kept between calls.

#include "app/commands.h"

namespace vorlan {

platform::runtime::Task<CommandResult> get_service_state_command(CommandEnv env, CommandArgs args);
platform::runtime::Task<CommandResult> install_vorlan_service_command(CommandEnv env, CommandArgs args);
platform::runtime::Task<CommandResult> uninstall_vorlan_service_command(CommandEnv env, CommandArgs args);
platform::runtime::Task<CommandResult> start_vorlan_service_command(CommandEnv env, CommandArgs args);
platform::runtime::Task<CommandResult> stop_vorlan_service_command(CommandEnv env, CommandArgs args);

}  // namespace vorlan
