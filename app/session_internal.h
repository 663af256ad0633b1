#pragma once
// What the runner's translation units share and nobody else needs.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "app/files.h"
#include "app/lib.h"
#include "platform/runtime/channel.h"
#include "platform/log/log.h"

namespace vorlan {

inline constexpr platform::log::Target kRunnerLog{"vorlan_app_lib::session_runner"};

// Stops a session taken out of the slot: tokens, input, streamer (its statistics logged when
// `log_stats`), peer (its pipeline stopped on `blocking_pool` when given). Never called with
// the session lock held: a stop can take seconds. With `clear_perf` false the caller clears
// the telemetry itself (clear_perf_of).
platform::runtime::Task<void> stop_session(ActiveSession session, boost::asio::thread_pool* blocking_pool,
                                           bool log_stats, bool clear_perf = true);

// Computes, on `pool` and in the background, the hash a viewer's proof for this host and `pin` is
// compared with, so that the next viewer's proof is checked without hashing while it waits.
void prime_pin_proof_later(boost::asio::thread_pool* pool, HostId host_id, std::string pin);

// Stores `status` only while the current one still satisfies `still`, then emits a snapshot;
// true when it did. For a task that finishes late and must not overwrite what came since.
bool set_status_if(HostContext& ctx, const std::function<bool(const AppStatus&)>& still, AppStatus status);

// Handles a state change of a session's peer connection: streams (again) when connected, with
// the session's current token and monitor; cleans up that peer's own session when the connection
// is lost for good.
void on_peer_state(const std::weak_ptr<HostContext>& ctx, const std::weak_ptr<WebRtcPeer>& peer,
                   PeerConnectionState state);

// The application handle as the streamer emits through it; none when the host has no handle.
std::optional<EventEmitter> emitter_of(const HostContext& ctx);

// Forgets the monitor the last session streamed (the snapshot shows none).
void clear_active_monitor(HostContext& ctx);

// Emits the null "app:perf" that tells the interface no stream runs.
void clear_perf_of(const HostContext& ctx);

// Ends the session in the slot only when it is the one of `peer` (or of `viewer`): a late event
// of an earlier session never tears down a newer one. Clears the active monitor when it ended
// one. True when it did.
platform::runtime::Task<bool> cleanup_own_session(std::shared_ptr<HostContext> ctx, std::shared_ptr<WebRtcPeer> peer,
                                                  std::optional<PeerId> viewer);

// How long a host that ends its session waits for the viewer to close its side of the channels.
inline constexpr std::chrono::milliseconds kChannelCloseWait{1000};

// Closes the session's "control" and "files" channels, when "control" is open, and waits (at
// most kChannelCloseWait) for the viewer's side: the viewer tells a session its host ended from
// one it lost by that close. The session stays in its slot for the clean-up that follows.
platform::runtime::Task<void> close_viewer_channels(std::shared_ptr<HostContext> ctx);

// Viewer texts for the host clipboard: one write at a time on the blocking pool, and of the
// texts that arrive meanwhile only the latest waits (the clipboard keeps only the last one
// anyway). So a viewer that pushes text after text holds at most two of them in memory and
// one thread of the pool, and encoding and input keep theirs. The first text replaced while
// waiting is logged once, until the writer catches up.
//
// `push` never waits and may be called from any thread; `write` runs on the pool, one call at
// a time, and the writer holds the object until it has drained it.
class ViewerClipboardWrites {
 public:
  using Write = std::function<void(std::string)>;
  explicit ViewerClipboardWrites(Write write);

  static void push(const std::shared_ptr<ViewerClipboardWrites>& self, boost::asio::thread_pool& pool,
                   std::string text);

 private:
  void drain();

  Write write_;
  std::mutex mu_;
  std::optional<std::string> waiting_;
  bool writing_ = false;
  bool overflowing_ = false;
};

// What the "files" channel may have waiting for the session's file task (about 32 MiB of chunks).
inline constexpr std::size_t kFileEventCapacity = 512;

// Hands one "files" message to the session's file task. Never waits: a closed channel (the task
// has ended) drops it silently, a full one drops it with one warning until the queue takes
// messages again (`full` remembers the warning).
void forward_file_event(const platform::runtime::Sender<FileEvent>& tx, std::atomic<bool>& full, FileEvent event);

// Hands one viewer input message to the session's input queue. Never waits: a queue full of
// keys and buttons drops it, with one warning per flood: `full` remembers the warning until
// the queue is found drained (empty) again.
void submit_viewer_input(InputQueue& input, std::atomic<bool>& full, InputEvent event);

}  // namespace vorlan
