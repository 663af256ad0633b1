#pragma once
// What the runner's translation units share and nobody else needs.

#include <memory>
#include <optional>

#include "app/lib.h"
#include "platform/log/log.h"

namespace vorlan {

inline constexpr platform::log::Target kRunnerLog{"vorlan_app_lib::session_runner"};

// Stops a session taken out of the slot: tokens, input, streamer (its statistics logged when
// `log_stats`), peer.
platform::runtime::Task<void> stop_session(ActiveSession session, bool log_stats);

// Ends the session in the slot only when it is the one of `peer` (or of `viewer`): a late event
// of an earlier session never tears down a newer one. Clears the active monitor when it ended
// one. True when it did.
platform::runtime::Task<bool> cleanup_own_session(std::shared_ptr<HostContext> ctx, std::shared_ptr<WebRtcPeer> peer,
                                                  std::optional<PeerId> viewer);

}  // namespace vorlan
