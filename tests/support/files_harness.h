#pragma once
// Helpers for the file-transfer tests and the throughput bench:
// - RecordingFilesChannel: a stand-in for a peer's "files" channel that records what is sent;
// - FilesLoopback: a real host peer connected to a test answerer (a second webrtcbin) on
//   loopback, with the session's file wiring (the forwarders into the FileEvent channel and the
//   file task), and the viewer's side of both transfer directions.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/files.h"
#include "app/files_send.h"
#include "app/webrtc_peer.h"
#include "platform/runtime/runtime.h"
#include "tests/support/webrtc_answerer.h"

namespace vorlan::test {

class RecordingFilesChannel : public FilesChannel {
 public:
  struct Sent {
    bool is_chunk = false;
    std::optional<FileControlMessage> control;
    std::vector<std::uint8_t> chunk;
    std::chrono::steady_clock::time_point at;
  };

  Status send_file_control(const FileControlMessage& message) override;
  Task<Status> send_file_chunk(std::vector<std::uint8_t> frame) override;

  // Runs (on the sending thread, before recording) for every control message; a returned
  // error makes the send fail.
  std::function<Status(const FileControlMessage&)> on_control;
  // Likewise for chunks (given the frame).
  std::function<Status(const std::vector<std::uint8_t>&)> on_chunk;

  std::vector<Sent> sent() const;
  std::vector<FileControlMessage> controls() const;
  std::vector<std::vector<std::uint8_t>> chunks() const;
  // Waits until at least `count` control messages were sent.
  bool wait_controls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Sent> sent_;
};

// The compact text of a control message the way tests compare answers: "accept", "done",
// "reject: <reason>", "error: <message>", "offer", "complete".
std::string answer_text(const FileControlMessage& m);

class FilesLoopback {
 public:
  // Connects a new host peer to a test answerer and starts the host's file task with
  // `receiver`. Check ok() before use.
  FilesLoopback(platform::runtime::Runtime& runtime, std::shared_ptr<FileReceiver> receiver);
  ~FilesLoopback();
  FilesLoopback(const FilesLoopback&) = delete;
  FilesLoopback& operator=(const FilesLoopback&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::shared_ptr<WebRtcPeer> peer() const { return peer_; }
  std::shared_ptr<PendingTransfers> pending() const { return pending_; }
  TestAnswerer& viewer() { return *viewer_; }
  // Payload bytes of the chunks that reached the host's forwarder so far.
  std::uint64_t host_chunk_bytes() const { return counter_->load(); }

  // The viewer sends `content` as `name` the way the web interface does: offer, wait for the
  // host's answer, chunks of at most 65512 bytes (keeping at most `window` bytes in flight),
  // complete, wait for the verdict. Returns the host's last answer as answer_text().
  std::string viewer_send(const std::string& name, const std::vector<std::uint8_t>& content,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          std::uint64_t window = 4u << 20);

  // The viewer takes the next offer of the host: accepts it, collects the chunks up to the
  // complete, checks the digest and answers done (or error "SHA256 mismatch").
  struct ViewerReceived {
    std::string filename;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> content;
    bool digest_matches = false;
  };
  std::optional<ViewerReceived> viewer_receive(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Closes the peer; the host's file task then ends. Waits (bounded) for it.
  bool close(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::optional<FileControlMessage> wait_host_control(const std::function<bool(const FileControlMessage&)>& match,
                                                      std::chrono::milliseconds timeout);

  platform::runtime::Runtime& runtime_;
  std::shared_ptr<WebRtcPeer> peer_;
  std::unique_ptr<TestAnswerer> viewer_;
  std::shared_ptr<PendingTransfers> pending_ = std::make_shared<PendingTransfers>();
  platform::runtime::TaskHandle file_task_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<TransferId> offers_taken_;
  std::string error_;
  bool closed_ = false;
};

}  // namespace vorlan::test
