#pragma once
// The commands over the local stores: the host PIN and its rotation, the password proof, the
// bandwidth profile, the saved devices and the device ID. None needs a running host.
//
// Contract
// - Every body runs on the main thread inside its call, the password proof's hash included.
// - Host IDs and PINs from the arguments are normalised first (white space and '-' dropped) and
//   checked before any store is touched, in the order host ID, PIN, trust; a bad one answers the
//   parser's text. After that only the normalised form is used.
// - A store's failure answers the store's text unchanged; a store's cache changes only after its
//   file was written.

#include "app/commands.h"

namespace vorlan {

// get_password_info: {pin: "ddd-ddd", lastRotatedAt, autoRotateDays}.
CommandResult get_password_info_command(CommandEnv& env, CommandArgs& args);
// set_password_auto_rotate {days}: 0, null or missing turns rotation off; answers PasswordInfo.
CommandResult set_password_auto_rotate_command(CommandEnv& env, CommandArgs& args);
// compute_password_proof {hostId, password}: the proof a viewer sends for that host and PIN.
CommandResult compute_password_proof_command(CommandEnv& env, CommandArgs& args);
CommandResult get_bandwidth_profile_command(CommandEnv& env, CommandArgs& args);
// set_bandwidth_profile {profile}: a manual profile is held to 1..120 fps and 100..50000 kbps.
CommandResult set_bandwidth_profile_command(CommandEnv& env, CommandArgs& args);
CommandResult list_saved_devices_command(CommandEnv& env, CommandArgs& args);
// save_device {hostId, label, password?, trust}: a blank password keeps a stored one.
CommandResult save_device_command(CommandEnv& env, CommandArgs& args);
// update_saved_device_trust {hostId, trust}: "device not found" for a host not saved.
CommandResult update_saved_device_trust_command(CommandEnv& env, CommandArgs& args);
// touch_saved_device {hostId}: a host not saved changes nothing.
CommandResult touch_saved_device_command(CommandEnv& env, CommandArgs& args);
// forget_device {hostId}: removes every entry of that host; none changes nothing.
CommandResult forget_device_command(CommandEnv& env, CommandArgs& args);
CommandResult get_device_id_command(CommandEnv& env, CommandArgs& args);

}  // namespace vorlan
