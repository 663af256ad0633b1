/*
 * Drives a host from start_host_core() against a signaling server on loopback, with its clocks,
 * back-off waits, monitors and input executor replaced by ones a test controls. SetUp() writes the
 * identity files and starts the server before a test starts the host; TearDown() ends the runner
 * before the server and the runtime it uses. The replacements share their state with the runner
 * through shared pointers, and the wait helpers read the outcome from the server's state, the
 * emitted events and the captured log.
 */
#include "tests/support/host_runner_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "app/files.h"
#include "app/ice_servers.h"
#include "app/input.h"
#include "app/webrtc_peer.h"
#include "shared/password.h"

namespace vorlan::test {

namespace rt = platform::runtime;
using Json = platform::json::Json;
using namespace std::chrono_literals;

namespace {

// A directory that cannot be opened counts as 0, since the error code ends the loop instead of an
// exception.
std::size_t count_entries(const char* dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The back-off wait: a free coroutine, so no lambda capture is used across its suspension.
rt::Task<bool> recorded_backoff(std::shared_ptr<BackoffRecorder> recorder, std::chrono::seconds delay,
                                rt::CancellationToken token) {
  const std::pair<std::size_t, std::chrono::milliseconds> noted = recorder->record(delay);
  const std::size_t index = noted.first;
  const std::chrono::milliseconds real = noted.second;
  bool ran_out = true;
  // A held wait is polled in 5 ms steps, so release_holds() takes effect at about the next step
  // and a cancelled token still ends it. The substituted delay starts after the hold.
  while (ran_out && recorder->held(index)) {
    auto holding = rt::sleep_unless_cancelled(std::chrono::milliseconds(5), token);
    ran_out = co_await std::move(holding);
  }
  if (ran_out) {
    auto sleeping = rt::sleep_unless_cancelled(real, token);
    ran_out = co_await std::move(sleeping);
  }
  recorder->note_end(!ran_out);
  // The result is the reverse of the sleep's: true here means the wait was cancelled.
  co_return !ran_out;
}

}  // namespace

// Binds a TCP socket but never listens on it, so connections to the port are refused while the
// open descriptor keeps the port reserved.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free one, which getsockname() then reads back.
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

std::size_t thread_count() { return count_entries("/proc/self/task"); }
// The count includes the descriptor that the directory iterator itself holds open, so compare two
// results rather than rely on the absolute number.
std::size_t open_fd_count() { return count_entries("/proc/self/fd"); }

// --- BackoffRecorder ------------------------------------------------------------------------------

std::vector<std::chrono::seconds> BackoffRecorder::delays() const {
  std::lock_guard lk(mu_);
  return delays_;
}

std::size_t BackoffRecorder::count() const {
  std::lock_guard lk(mu_);
  return delays_.size();
}

bool BackoffRecorder::wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return delays_.size() >= n; });
}

std::size_t BackoffRecorder::cancelled_waits() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

void BackoffRecorder::set_actual(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  actual_ = d;
}

// Waits are numbered from 0: hold_from(2) lets the first two run and holds the third and later
// ones until release_holds().
void BackoffRecorder::hold_from(std::size_t index) {
  std::lock_guard lk(mu_);
  hold_from_ = index;
}

void BackoffRecorder::release_holds() {
  std::lock_guard lk(mu_);
  // The largest size_t, which no real index reaches, so nothing is held.
  hold_from_ = static_cast<std::size_t>(-1);
}

bool BackoffRecorder::held(std::size_t index) const {
  std::lock_guard lk(mu_);
  return index >= hold_from_;
}

std::pair<std::size_t, std::chrono::milliseconds> BackoffRecorder::record(std::chrono::seconds delay) {
  std::pair<std::size_t, std::chrono::milliseconds> out;
  {
    std::lock_guard lk(mu_);
    // Read before the push, so the first wait gets index 0. The real delay is fixed here as well:
    // a set_actual() during a hold changes later waits, not this one.
    out = {delays_.size(), actual_};
    delays_.push_back(delay);
  }
  cv_.notify_all();
  return out;
}

void BackoffRecorder::note_end(bool cancelled) {
  {
    std::lock_guard lk(mu_);
    if (cancelled) ++cancelled_;
  }
  cv_.notify_all();
}

std::function<rt::Task<bool>(std::chrono::seconds, rt::CancellationToken)> BackoffRecorder::sleeper(
    std::shared_ptr<BackoffRecorder> recorder) {
  return [recorder](std::chrono::seconds delay, rt::CancellationToken token) {
    // The coroutine takes its own copy of the shared pointer, so the recorder lives as long as the
    // wait, even if this function object is gone.
    return recorded_backoff(recorder, delay, std::move(token));
  };
}

// --- SteadyClockControl ---------------------------------------------------------------------------

void SteadyClockControl::advance(std::chrono::steady_clock::duration d) {
  // Advances add up: two calls with 30 s put now() a minute ahead of the real clock, which keeps
  // running underneath. Nothing sleeping is woken by this.
  offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::chrono::steady_clock::time_point SteadyClockControl::now() const {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_ns_.load());
}

std::function<std::chrono::steady_clock::time_point()> SteadyClockControl::source(
    std::shared_ptr<SteadyClockControl> c) {
  return [c] { return c->now(); };
}

// --- HostRunnerTest -------------------------------------------------------------------------------

HostRunnerTest::HostRunnerTest() = default;
HostRunnerTest::~HostRunnerTest() = default;

void HostRunnerTest::SetUp() {
  // The identity must be on disk before the host starts, because the helpers below look for
  // kHostId on the server.
  write_file(store.machine_dir() / "host.id", kHostId);
  write_file(store.machine_dir() / "host.password", kPin);
  write_file(store.user_dir() / "device.id", kDeviceId);
  // Everything stays on loopback.
  set_webrtc_peer_settings(WebRtcPeerSettings{{"127.0.0.1"}});
  set_fallback_stun_url("stun:127.0.0.1:3478");
  ASSERT_TRUE(server.start()) << "the test signaling server did not start";
}

void HostRunnerTest::TearDown() {
  bool runner_alive = false;
  // Empty when the test started no host or the start failed; then just the server and the runtime
  // are left to end.
  if (handle) {
    handle->shutdown();
    const bool ended = wait_runner_ended();
    EXPECT_TRUE(ended) << "the runner did not end after shutdown";
    // A late runner still uses the runtime, the stores and the capture: it is waited for, and
    // one that never ends keeps what it uses.
    runner_alive = !ended && !wait_runner_ended(kLateRunner);
  }
  server.stop();
  if (runner_alive) {
    ADD_FAILURE() << "the runner had not ended " << kLateRunner.count() << " ms after shutdown; its runtime is abandoned";
    rt.abandon();
    new RunnerHandle(std::move(*handle));  // never destroyed: its tasks may still refer to it
  } else {
    rt.shutdown();
  }
  handle.reset();
}

TestRuntime::~TestRuntime() {
  // Null after abandon(), which has already shut the runtime down.
  if (rt_) rt_->shutdown();
}

namespace {

// Once a runtime is abandoned, its runner's peer may still run GStreamer threads that use
// OpenSSL, and the library's clean-up at exit would pull its tables from under them. The process
// then ends right after the results are written, without the clean-up; the failure is already
// reported.
class ExitWithoutCleanup : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    // _Exit() does not flush stdio, so buffered test output would be lost without this.
    std::fflush(nullptr);
    std::_Exit(unit.Passed() ? 0 : 1);
  }
};

}  // namespace

// Shuts the runtime down but leaks the object on purpose, since a late runner may still refer to
// it. rt_ is null afterwards, so this may be called once per TestRuntime.
void TestRuntime::abandon() {
  rt_->shutdown();
  (void)rt_.release();
  // A static initializer runs once per process, so several abandoned runtimes still add a single
  // listener.
  static const bool listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ExitWithoutCleanup);
    return true;
  }();
  (void)listening;
}

// Two monitors side by side: Left spans x from -1280 up to the primary's origin at 0, which gives
// the host negative coordinates to deal with.
std::vector<MonitorInfo> HostRunnerTest::test_monitors() {
  return {
      MonitorInfo{0, "Left", 1280, 1024, -1280, 0, false},
      MonitorInfo{1, "Main", 1920, 1080, 0, 0, true},
  };
}

RunnerTiming HostRunnerTest::timing() {
  RunnerTiming t = RunnerTiming::real();
  // The lambda takes a copy of the pointer, not `this`, because a runner that ends late may call
  // it after the fixture is gone.
  auto wall = wall_nanos;
  t.wall_nanos = [wall] { return wall->load(); };
  t.steady_now = SteadyClockControl::source(clock);
  t.backoff_sleep = BackoffRecorder::sleeper(backoff);
  // No test here completes a WebRTC handshake; keep the answer timeout out of the way.
  t.answer_timeout = std::chrono::minutes(5);
  return t;
}

HostStartOptions HostRunnerTest::host_options() {
  HostStartOptions o;
  o.app_handle = app;
  o.signaling_url = server.ws_url();
  o.log_path = "/var/log/vorlan/vorlan.log";
  o.executor = rt.executor();
  o.blocking_pool = &rt.blocking_pool();
  o.timing = timing();
  o.list_monitors = [] { return platform::Result<std::vector<MonitorInfo>>(test_monitors()); };
  // Shared with the test, which can read from it the monitor the host last asked an input executor
  // for.
  auto seen = executor_monitor;
  o.make_input_executor = [seen](const MonitorInfo& m) -> platform::Result<std::shared_ptr<InputExecutor>> {
    *seen = m;
    InputExecutorOptions io;
    io.dry_run = true;
    return InputExecutor::create(input_monitor(m),
                                 std::move(io));
  };
  auto dir = incoming.path();
  o.make_file_receiver = [dir] { return FileReceiver::create(dir, false); };
  o.make_clipboard_sync = [] { return std::shared_ptr<ClipboardSync>(); };
  o.auto_accept_env = "";
  return o;
}

void HostRunnerTest::start_host(HostStartOptions options) {
  auto h = start_host_core(std::move(options));
  // ASSERT leaves only this function, so callers have to check `handle` before going on, as
  // start_registered() does.
  ASSERT_TRUE(h) << h.error().chain();
  handle = std::move(*h);
}

std::string HostRunnerTest::start_registered(HostStartOptions options) {
  start_host(std::move(options));
  if (!handle) return {};
  auto peer = server.wait_for_registration(kHostId, kWait);
  EXPECT_TRUE(peer) << "the host did not register";
  return peer.value_or("");
}

bool HostRunnerTest::wait_runner_ended(std::chrono::milliseconds timeout) {
  if (!handle) return false;
  // Both signs are needed: the runner's closing log line, whose text must match exactly, and the
  // closed command channel.
  return eventually([&] { return cap->count("runner kapandı") >= 1 && handle->cmd_tx.is_closed(); }, timeout);
}

bool HostRunnerTest::shutdown_and_wait() {
  // Needs a started host; unlike wait_runner_ended(), this does not check `handle` first.
  handle->shutdown();
  return wait_runner_ended();
}

std::string HostRunnerTest::proof_for(const std::string& pin, const std::string& host_id) {
  auto proof = hash_pin(pin, host_id);
  EXPECT_TRUE(proof);
  return proof.value_or("");
}

TestViewer HostRunnerTest::connect_viewer(std::optional<std::string> proof) {
  TestViewer v;
  std::set<std::string> known;
  // Peer ids present before connecting are noted so that the wait below picks the newcomer and not
  // an earlier viewer. Connect viewers one at a time, or two newcomers could be mixed up.
  for (const auto& c : server.state().clients) known.insert(c.peer_id);
  auto ws = TestWsClient::connect(server.port());
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().chain());
  if (!ws) return v;
  v.ws = std::move(*ws);
  Json msg = Json::object();
  msg["type"] = "connect_to_host";
  msg["host_id"] = kHostId;
  // Without a proof the field is left out altogether, not sent empty.
  if (proof) msg["password_proof"] = *proof;
  EXPECT_TRUE(v.ws->send_json(msg));
  server.wait_until(
      [&](const ServerState& s) {
        for (const auto& c : s.clients) {
          if (c.role == "viewer" && !known.contains(c.peer_id)) {
            v.peer_id = c.peer_id;
            return true;
          }
        }
        return false;
      },
      kWait);
  EXPECT_FALSE(v.peer_id.empty()) << "the viewer was not connected to the host";
  return v;
}

std::vector<std::string> HostRunnerTest::registered_peers() const {
  std::vector<std::string> out;
  for (const auto& c : server.state().clients) {
    if (c.role == "host") out.push_back(c.peer_id);
  }
  return out;
}

std::size_t HostRunnerTest::host_connections() const {
  std::size_t n = 0;
  for (const auto& c : server.state().clients) {
    // Counts clients that sent register_host, whatever role they have; one that sent it twice
    // still counts once.
    if (!c.received_of_type("register_host").empty()) ++n;
  }
  return n;
}

// Take `known` before the step that makes the host reconnect. If it is taken later it may already
// hold the new id, and the wait then runs into its timeout.
std::optional<std::string> HostRunnerTest::wait_new_registration(const std::vector<std::string>& known,
                                                                 std::chrono::milliseconds timeout) {
  std::optional<std::string> peer;
  server.wait_until(
      [&](const ServerState& s) {
        if (const auto* c = s.host(kHostId)) {
          if (std::find(known.begin(), known.end(), c->peer_id) == known.end()) peer = c->peer_id;
        }
        return peer.has_value();
      },
      timeout);
  return peer;
}

std::vector<Json> HostRunnerTest::snapshots() const {
  std::vector<Json> out;
  for (const auto& e : app->events_named("app:snapshot")) {
    if (e.payload) out.push_back(*e.payload);
  }
  return out;
}

std::optional<Json> HostRunnerTest::last_snapshot() const {
  auto all = snapshots();
  if (all.empty()) return std::nullopt;
  return all.back();
}

std::optional<Json> HostRunnerTest::wait_status(const std::function<bool(const Json&)>& pred,
                                                std::chrono::milliseconds timeout) {
  std::optional<Json> found;
  app->wait_for(
      [&](const std::vector<EmittedEvent>& evs) {
        // Searches from the newest event back to the latest snapshot with a payload and judges
        // that one alone. After "waiting" then "active", a wait for "waiting" does not match, so a
        // status that passes quickly can be missed.
        for (auto it = evs.rbegin(); it != evs.rend(); ++it) {
          if (it->name != "app:snapshot" || !it->payload) continue;
          const Json& p = *it->payload;
          if (p.contains("status") && pred(p["status"])) {
            found = p;
            return true;
          }
          return false;
        }
        return false;
      },
      timeout);
  return found;
}

std::optional<Json> HostRunnerTest::wait_status_kind(const std::string& kind, std::chrono::milliseconds timeout) {
  return wait_status([&](const Json& s) { return s.value("kind", "") == kind; }, timeout);
}

bool HostRunnerTest::wait_log(const std::string& message, std::size_t count, std::chrono::milliseconds timeout) {
  // `count` is a total over the captured log: to wait for one more message after two earlier ones,
  // pass 3.
  return eventually([&] { return cap->count(message) >= count; }, timeout);
}

}  // namespace vorlan::test
