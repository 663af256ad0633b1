#pragma once
// The five commands of the companion service's tab: get_service_state, install_vorlan_service,
// uninstall_vorlan_service, start_vorlan_service and stop_vorlan_service. None takes arguments;
// each answers a ServiceState ({"state","binPath","processId"}) or the operation's one-line
// failure text. They run on the main thread and block it for their system calls (uninstall for
// up to about 5 s while the service stops).
//
// The manager is `CommandEnv::service->scm` when set (tests give the fake), else a new systemd
// connection per call; nothing is kept between calls.

#include "app/commands.h"

namespace vorlan {

CommandResult get_service_state_command(CommandEnv& env, CommandArgs& args);
CommandResult install_vorlan_service_command(CommandEnv& env, CommandArgs& args);
CommandResult uninstall_vorlan_service_command(CommandEnv& env, CommandArgs& args);
CommandResult start_vorlan_service_command(CommandEnv& env, CommandArgs& args);
CommandResult stop_vorlan_service_command(CommandEnv& env, CommandArgs& args);

}  // namespace vorlan
