#include "tests/support/files_harness.h"

#include <algorithm>
#include <thread>

namespace vorlan::test {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// --- RecordingFilesChannel ---

Status RecordingFilesChannel::send_file_control(const FileControlMessage& message) {
  // The hook runs before mu_ is taken, so it may call sent() or controls() itself. When it returns
  // a failure, that goes to the sender and the message is not recorded.
  if (on_control) {
    if (auto st = on_control(message); !st) return st;
  }
  {
    std::lock_guard lk(mu_);
    sent_.push_back(Sent{false, message, {}, std::chrono::steady_clock::now()});
  }
  cv_.notify_all();
  return {};
}

Task<Status> RecordingFilesChannel::send_file_chunk(std::vector<std::uint8_t> frame) {
  // The hook must see the frame here, because the frame is moved into the record below.
  if (on_chunk) {
    if (auto st = on_chunk(frame); !st) co_return st;
  }
  {
    std::lock_guard lk(mu_);
    sent_.push_back(Sent{true, {}, std::move(frame), std::chrono::steady_clock::now()});
  }
  cv_.notify_all();
  co_return Status{};
}

std::vector<RecordingFilesChannel::Sent> RecordingFilesChannel::sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

std::vector<FileControlMessage> RecordingFilesChannel::controls() const {
  std::lock_guard lk(mu_);
  std::vector<FileControlMessage> out;
  // A control entry has its control value set and a chunk entry leaves it empty, so is_chunk must
  // be tested before the dereference.
  for (const auto& s : sent_)
    if (!s.is_chunk) out.push_back(*s.control);
  return out;
}

std::vector<std::vector<std::uint8_t>> RecordingFilesChannel::chunks() const {
  std::lock_guard lk(mu_);
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& s : sent_)
    if (s.is_chunk) out.push_back(s.chunk);
  return out;
}

bool RecordingFilesChannel::wait_controls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Chunks also wake this wait but do not count: with one control and five chunks recorded, a
  // count of 2 keeps waiting. Returns false if the timeout passes first.
  return cv_.wait_for(lk, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(sent_.begin(), sent_.end(), [](const Sent& s) { return !s.is_chunk; })) >=
           count;
  });
}

std::string answer_text(const FileControlMessage& m) {
  // Each message kind needs its own branch, since a kind without one would reach the end of the
  // lambda with no string returned. viewer_send hands these texts to the test, so a successful
  // upload reads "done".
  return std::visit(
      [](const auto& v) -> std::string {
        using M = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<M, FileControlMessage::Offer>) return "offer";
        if constexpr (std::is_same_v<M, FileControlMessage::Accept>) return "accept";
        if constexpr (std::is_same_v<M, FileControlMessage::Reject>) return "reject: " + v.reason;
        if constexpr (std::is_same_v<M, FileControlMessage::Complete>) return "complete";
        if constexpr (std::is_same_v<M, FileControlMessage::Done>) return "done";
        if constexpr (std::is_same_v<M, FileControlMessage::Error>) return "error: " + v.message;
      },
      m.value);
}

// --- FilesLoopback ---

FilesLoopback::FilesLoopback(rt::Runtime& runtime, std::shared_ptr<FileReceiver> receiver) : runtime_(runtime) {
  set_webrtc_peer_settings({{"127.0.0.1"}});
  auto p = WebRtcPeer::create(runtime.executor(), {IceServerEntry{{"stun:127.0.0.1:9"}, "", ""}});
  // Failing here leaves peer_ and viewer_ null and no file task started, which close() allows for
  // by returning early.
  if (!p) {
    error_ = p.error().chain();
    return;
  }
  peer_ = *p;

  // The session's wiring: both file slots forward into one unbounded FileEvent channel whose
  // receiving end goes to the file task.
  auto [tx, rx] = rt::unbounded_channel<FileEvent>();
  // Copying the pointer lets the chunk callback count without referring to this object.
  auto counter = counter_;
  peer_->on_file_control->set([tx](FileControlMessage m) { (void)tx.try_send(FileEvent{FileEvent::Control{std::move(m)}}); });
  peer_->on_file_chunk->set([tx, counter](SharedBytes b) {
    // Counts payload only, so a frame of header plus 1000 bytes adds 1000. It must come before the
    // send, which moves the buffer away. viewer_send reads this count to pace itself.
    if (b && b->size() >= kFileChunkHeaderLen) *counter += b->size() - kFileChunkHeaderLen;
    (void)tx.try_send(FileEvent{FileEvent::Chunk{std::move(b)}});
  });
  // Drops the local sender, leaving the copies in the two peer callbacks, so this constructor does
  // not keep the channel open.
  tx.reset();
  file_task_ = rt::spawn(runtime.executor(), "files",
                         FileReceiver::run(std::move(receiver), std::move(rx), pending_, peer_, runtime.blocking_pool()));

  // Held by shared_ptr because the state callback can still fire after the constructor has
  // returned, when a mutex on its stack would be gone.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
  };
  auto shared = std::make_shared<Shared>();
  viewer_ = std::make_unique<TestAnswerer>();
  TestAnswerer* ans = viewer_.get();
  peer_->on_connection_state([shared](PeerConnectionState s) {
    if (s != PeerConnectionState::Connected) return;
    {
      std::lock_guard lk(shared->mu);
      shared->connected = true;
    }
    shared->cv.notify_all();
  });
  peer_->on_ice_candidate([ans](std::optional<IceCandidateInit> c) {
    if (c) ans->add_ice_candidate(c->sdp_mline_index, c->candidate);
  });

  auto offer = rt::block_on(runtime.executor(), peer_->create_offer());
  // There are two layers to check: the outer result of block_on and the inner one of the call
  // itself.
  if (!offer || !offer->has_value()) {
    error_ = "offer failed";
    return;
  }
  std::string answer = viewer_->answer(**offer);
  if (answer.empty()) {
    error_ = "answer failed: " + viewer_->last_error();
    return;
  }
  auto desc = WebRtcPeer::parse_answer(answer);
  if (!desc) {
    error_ = desc.error().chain();
    return;
  }
  auto st = rt::block_on(runtime.executor(), peer_->set_remote_answer(*desc));
  if (!st || !st->has_value()) {
    error_ = "set_remote_answer failed";
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // Host candidates reach the viewer through the callback above, while the viewer's are fetched
  // here about every 20 ms. The lock is taken after they are handed over, so a state callback is
  // not held up by those calls.
  for (;;) {
    for (auto& [mline, cand] : viewer_->take_candidates())
      (void)rt::block_on(runtime.executor(),
                         peer_->add_ice_candidate(cand, std::nullopt, static_cast<std::uint16_t>(mline)));
    std::unique_lock lk(shared->mu);
    if (shared->cv.wait_for(lk, 20ms, [&] { return shared->connected; })) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "the peer connection never reached connected";
      return;
    }
  }
  if (!viewer_->wait_connected(10s) || !viewer_->wait_channel_open("files", 10s)) {
    error_ = "the viewer's files channel never opened";
    return;
  }
  // The host's side of "files" opens when the viewer's does; a host send before that fails.
  deadline = std::chrono::steady_clock::now() + 10s;
  while (peer_->files_channel->state() != platform::webrtc::DataChannelState::Open) {
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "the host's files channel never opened";
      return;
    }
    std::this_thread::sleep_for(2ms);
  }
}

FilesLoopback::~FilesLoopback() {
  // The peer goes before the viewer, because its candidate callback holds a raw pointer to the
  // viewer.
  close();
  viewer_.reset();
}

bool FilesLoopback::close(std::chrono::milliseconds timeout) {
  // A repeated call returns true at once, so only the first result tells whether the file task
  // ended in time.
  if (closed_ || !peer_) return true;
  closed_ = true;
  (void)rt::block_on(runtime_.executor(), peer_->close(), timeout);
  peer_.reset();
  return file_task_.join_for(timeout);
}

std::optional<FileControlMessage> FilesLoopback::wait_host_control(
    const std::function<bool(const FileControlMessage&)>& match, std::chrono::milliseconds timeout) {
  std::optional<FileControlMessage> found;
  viewer_->wait_message(
      [&](const TestAnswerer::Received& r) {
        // Once a match is found, later messages cannot replace it. Binary frames and other
        // channels are passed over.
        if (found || r.label != "files" || !r.is_text) return found.has_value();
        auto m = parse_file_control(r.data);
        if (m && match(*m)) found = *m;
        return found.has_value();
      },
      timeout);
  return found;
}

std::string FilesLoopback::viewer_send(const std::string& name, const std::vector<std::uint8_t>& content,
                                       std::chrono::milliseconds timeout, std::uint64_t window) {
  using Msg = FileControlMessage;
  // One deadline covers the whole upload: with 5 s given and 2 s spent on the offer, 3 s remain
  // for chunks and verdict. left() stops at zero rather than going negative.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  const TransferId id = TransferId::random_v4();
  auto offer = to_json(Msg{Msg::Offer{id, name, content.size(), to_hex(Sha256::of(content))}});
  if (!offer || !viewer_->send_text("files", *offer)) return "viewer could not send the offer";
  auto first = wait_host_control(
      [&](const Msg& m) {
        return m.transfer_id() == id && (std::holds_alternative<Msg::Accept>(m.value) ||
                                         std::holds_alternative<Msg::Reject>(m.value) ||
                                         std::holds_alternative<Msg::Error>(m.value));
      },
      left());
  if (!first) return "no answer to the offer";
  if (!std::holds_alternative<Msg::Accept>(first->value)) return answer_text(*first);

  const std::uint64_t base = counter_->load();
  std::uint64_t offset = 0;
  while (offset < content.size()) {
    const std::size_t n = std::min<std::size_t>(kMaxFileChunkPayload, content.size() - offset);
    // Sent minus arrived is what is still on its way. With a window of 100000, 120000 sent and
    // 10000 arrived, 110000 is too much and the loop waits. The test comes before each send, so
    // the total may pass the window by up to one chunk; a window of 0 sends one chunk at a time.
    while (offset - (counter_->load() - base) > window) {
      if (std::chrono::steady_clock::now() >= deadline) return "the host stopped taking chunks";
      std::this_thread::sleep_for(100us);
    }
    auto frame = encode_file_chunk(id, offset, {content.data() + offset, n});
    if (!viewer_->send_binary("files", frame)) return "viewer could not send a chunk";
    offset += n;
  }
  auto complete = to_json(Msg{Msg::Complete{id}});
  if (!viewer_->send_text("files", *complete)) return "viewer could not send complete";
  auto verdict = wait_host_control(
      [&](const Msg& m) {
        return m.transfer_id() == id &&
               (std::holds_alternative<Msg::Done>(m.value) || std::holds_alternative<Msg::Error>(m.value));
      },
      left());
  if (!verdict) return "no verdict";
  return answer_text(*verdict);
}

std::optional<FilesLoopback::ViewerReceived> FilesLoopback::viewer_receive(std::chrono::milliseconds timeout) {
  using Msg = FileControlMessage;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  auto offer = wait_host_control(
      [&](const Msg& m) {
        return std::holds_alternative<Msg::Offer>(m.value) &&
               std::find(offers_taken_.begin(), offers_taken_.end(), m.transfer_id()) == offers_taken_.end();
      },
      left());
  if (!offer) return std::nullopt;
  const auto o = std::get<Msg::Offer>(offer->value);
  // Noted before accepting, so a later call moves on to another offer even if this transfer fails.
  offers_taken_.push_back(o.transfer_id);
  auto accept = to_json(Msg{Msg::Accept{o.transfer_id}});
  if (!viewer_->send_text("files", *accept)) return std::nullopt;
  auto complete = wait_host_control(
      [&](const Msg& m) { return m.transfer_id() == o.transfer_id && std::holds_alternative<Msg::Complete>(m.value); },
      left());
  if (!complete) return std::nullopt;

  ViewerReceived out;
  out.filename = o.filename;
  out.size = o.size;
  Sha256 hasher;
  bool in_order = true;
  // Chunks are gathered from the stored messages only after Complete, which relies on them having
  // arrived before it. Frames of other transfers are skipped by id.
  for (const auto& r : viewer_->messages()) {
    if (r.label != "files" || r.is_text) continue;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(r.data.data()), r.data.size());
    auto chunk = decode_file_chunk(bytes);
    if (!chunk || chunk->transfer_id != o.transfer_id) continue;
    // Each chunk must start where the last ended: after 3000 bytes, offset 3000 fits, while 4000
    // marks the transfer as out of order for good.
    if (chunk->offset != out.content.size()) in_order = false;
    out.content.insert(out.content.end(), chunk->payload.begin(), chunk->payload.end());
    hasher.update(chunk->payload);
  }
  // An empty file passes with no chunks, as size 0 and the hash of no bytes can still match. A
  // mismatch is answered with Error, yet the content is returned for the test to inspect.
  out.digest_matches = in_order && to_hex(hasher.finish()) == o.sha256 && out.content.size() == o.size;
  auto verdict = out.digest_matches ? to_json(Msg{Msg::Done{o.transfer_id}})
                                    : to_json(Msg{Msg::Error{o.transfer_id, "SHA256 mismatch"}});
  if (!viewer_->send_text("files", *verdict)) return std::nullopt;
  return out;
}

}  // namespace vorlan::test
