#pragma once
// A running host for integration tests: the real runner against the loopback signaling server,
// with the hardware seams replaced (a fixed monitor list, a dry-run input executor, a file
// receiver into a temporary folder, no clipboard), its stores in a private folder and its
// clocks and back-off waits under the test's control.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/lib.h"
#include "app/session_runner.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "tests/support/paths.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/signaling_server.h"
#include "tests/support/signaling_server_test_client.h"
#include "tests/support/store_env.h"
#include "tests/support/wait.h"

namespace vorlan::test {

// Entries of this process's /proc/self/task and /proc/self/fd.
std::size_t thread_count();
std::size_t open_fd_count();

// A port on 127.0.0.1 that refuses connections while this object lives: its socket is bound
// and never listens, so no other test's server can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }
  std::string ws_url() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Records every back-off wait the runner asks for. Each wait really sleeps only `actual`
// (or until the runner's token is cancelled). Waits from the `hold_from`-th (counted from 0)
// on are held until release_holds() or the token, so a test can act while the runner waits.
class BackoffRecorder {
 public:
  std::vector<std::chrono::seconds> delays() const;
  std::size_t count() const;
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits that ended because the token was cancelled.
  std::size_t cancelled_waits() const;

  void set_actual(std::chrono::milliseconds d);
  void hold_from(std::size_t index);
  void release_holds();
  bool held(std::size_t index) const;

  // For RunnerTiming::backoff_sleep.
  static std::function<platform::runtime::Task<bool>(std::chrono::seconds, platform::runtime::CancellationToken)>
  sleeper(std::shared_ptr<BackoffRecorder> recorder);

  // Notes one wait; returns its index and how long it really sleeps.
  std::pair<std::size_t, std::chrono::milliseconds> record(std::chrono::seconds delay);
  void note_end(bool cancelled);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::chrono::seconds> delays_;
  std::size_t cancelled_ = 0;
  std::chrono::milliseconds actual_{2};
  std::size_t hold_from_ = static_cast<std::size_t>(-1);
};

// A steady clock that runs with the real one and can be moved forward by the test.
class SteadyClockControl {
 public:
  void advance(std::chrono::steady_clock::duration d);
  std::chrono::steady_clock::time_point now() const;
  static std::function<std::chrono::steady_clock::time_point()> source(std::shared_ptr<SteadyClockControl> c);

 private:
  std::atomic<std::int64_t> offset_ns_{0};
};

// The fixture's runtime. A runner that never ends after its shutdown still has coroutine frames
// in the runtime's queue, and those refer to what the fixture owns: destroying the runtime after
// the fixture's other members would run their destructors over freed objects. abandon() leaves
// the stopped runtime to the process instead, so a late runner fails its test and crashes nothing.
class TestRuntime {
 public:
  TestRuntime(unsigned workers, unsigned blocking_threads)
      : rt_(std::make_unique<platform::runtime::Runtime>(workers, blocking_threads)) {}
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  platform::runtime::Executor executor() { return rt_->executor(); }
  boost::asio::thread_pool& blocking_pool() { return rt_->blocking_pool(); }
  void shutdown() { rt_->shutdown(); }
  // Stops the runtime and never destroys it.
  void abandon();

 private:
  std::unique_ptr<platform::runtime::Runtime> rt_;
};

// A viewer connected to the host through the signaling server.
struct TestViewer {
  std::unique_ptr<TestWsClient> ws;
  std::string peer_id;
};

// The fixture: a runtime, private stores, the loopback server, a recording application handle
// and the start options of a host with fakes for every hardware seam.
class HostRunnerTest : public ::testing::Test {
 public:
  // Two monitors: "Left" 1280x1024 at (-1280, 0), then the primary "Main" 1920x1080 at (0, 0).
  static std::vector<MonitorInfo> test_monitors();
  // The password proof a viewer that knows `pin` sends for `host_id`.
  static std::string proof_for(const std::string& pin, const std::string& host_id);

 protected:
  static constexpr const char* kHostId = "1234567890";
  static constexpr const char* kHostIdDisplay = "123-456-7890";
  static constexpr const char* kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  static constexpr const char* kPin = "135790";
  static constexpr std::chrono::milliseconds kWait{10'000};

  HostRunnerTest();
  ~HostRunnerTest() override;
  void SetUp() override;
  void TearDown() override;

  RunnerTiming timing();
  // Start options for the host against `server` with the fakes above.
  HostStartOptions host_options();
  // Starts the host and keeps its handle in `handle`.
  void start_host(HostStartOptions options);
  void start_host() { start_host(host_options()); }
  // Starts the host and waits until the server has its registration.
  std::string start_registered(HostStartOptions options);
  std::string start_registered() { return start_registered(host_options()); }

  HostContext& ctx() { return *handle->host_context; }

  // Shuts the host down and waits (bounded) until its runner has ended.
  bool shutdown_and_wait();
  bool wait_runner_ended(std::chrono::milliseconds timeout = kWait);
  // How long tear-down still waits for a runner that missed kWait before it abandons the
  // runtime (the test has failed by then).
  static constexpr std::chrono::milliseconds kLateRunner{120'000};

  // A viewer that asks the signaling server for this host (with a password proof when given).
  TestViewer connect_viewer(std::optional<std::string> proof = std::nullopt);
  // A new registration of this host at the server (a peer ID not in `known`).
  std::optional<std::string> wait_new_registration(const std::vector<std::string>& known,
                                                   std::chrono::milliseconds timeout = kWait);
  std::vector<std::string> registered_peers() const;  // every host connection, open or closed
  std::size_t host_connections() const;                // WebSocket clients that sent register_host

  // "app:snapshot" payloads so far.
  std::vector<platform::json::Json> snapshots() const;
  std::optional<platform::json::Json> last_snapshot() const;
  // Waits until the latest snapshot's status satisfies `pred`.
  std::optional<platform::json::Json> wait_status(const std::function<bool(const platform::json::Json&)>& pred,
                                                  std::chrono::milliseconds timeout = kWait);
  std::optional<platform::json::Json> wait_status_kind(const std::string& kind,
                                                       std::chrono::milliseconds timeout = kWait);
  bool wait_log(const std::string& message, std::size_t count = 1, std::chrono::milliseconds timeout = kWait);

  // Declared first: destroyed last.
  TestRuntime rt{4, 4};
  StoreEnv store;
  platform::log::ScopedCapture cap;
  TestSignalingServer server;
  TempDir incoming;
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<BackoffRecorder> backoff = std::make_shared<BackoffRecorder>();
  std::shared_ptr<SteadyClockControl> clock = std::make_shared<SteadyClockControl>();
  // The back-off's wall clock: 20 ns past a second, so the jitter is 0.
  std::shared_ptr<std::atomic<std::int64_t>> wall_nanos = std::make_shared<std::atomic<std::int64_t>>(20);
  std::optional<RunnerHandle> handle;
  // The monitor the input executor was built for.
  std::shared_ptr<std::optional<MonitorInfo>> executor_monitor = std::make_shared<std::optional<MonitorInfo>>();
};

}  // namespace vorlan::test
