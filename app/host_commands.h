#pragma once
// The commands that start, steer and stop the host role of the program, and the two that tell
// the interface how to reach the signaling server.
//
// Contract
// - `start_host` runs on the runtime (a task per call); every other body here runs on the main
//   thread inside its call. None of them waits for the runner: a steering command places one
//   RunnerCommand on the runner's unbounded channel (or sets the input mode) while it holds the
//   lock of RunnerState's handle slot, and answers at once.
// - Without a running host every command here answers null and changes nothing (`stop_host`
//   still hides the tray icon and the overlay).
// - The start takes its services from `CommandEnv::host_start` when set (the seams tests
//   replace); otherwise from the machine: the monitors of the X display, the real input
//   executor, file receiver and clipboard. The program and vorlan-headless-host both start the
//   host through `start_host_command`, so there is one start sequence.

#include "app/commands.h"
#include "app/lib.h"

namespace vorlan {

// The options of one host start from what the command surface holds: the application handle,
// the runtime, its blocking pool and the seams of `env.host_start`.
HostStartOptions host_start_options(const CommandEnv& env);

// start_host: starts a host unless one runs. Failure: "session runner start failed: {}".
platform::runtime::Task<CommandResult> start_host_command(CommandEnv env, CommandArgs args);

// stop_host: takes the handle out of the slot and shuts the runner down (without waiting).
CommandResult stop_host_command(CommandEnv& env, CommandArgs& args);
// get_host_snapshot: the running host's AppSnapshot, or null.
CommandResult get_host_snapshot_command(CommandEnv& env, CommandArgs& args);
// accept_pending {mode}: exactly "normal" accepts in normal mode; anything else in host mode.
CommandResult accept_pending_viewer_command(CommandEnv& env, CommandArgs& args);
CommandResult reject_pending_command(CommandEnv& env, CommandArgs& args);
CommandResult disconnect_active_host_command(CommandEnv& env, CommandArgs& args);
CommandResult regenerate_code_command(CommandEnv& env, CommandArgs& args);
// grant_control: the running host's input executor to host mode (the runner is not involved).
CommandResult grant_control_command(CommandEnv& env, CommandArgs& args);
// deny_control: tells the session's viewer that its request for control was refused.
CommandResult deny_control_command(CommandEnv& env, CommandArgs& args);
// viewer_disconnect: a log line only.
CommandResult viewer_disconnect_command(CommandEnv& env, CommandArgs& args);
// get_viewer_config: {signalingUrl, iceServers: [{urls: [fallback STUN]}]}, the URL read now.
CommandResult get_viewer_config_command(CommandEnv& env, CommandArgs& args);
// get_app_info: {platform: "linux", hostAvailable: true, version, signalingUrl}.
CommandResult get_app_info_command(CommandEnv& env, CommandArgs& args);

}  // namespace vorlan
