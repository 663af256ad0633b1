#pragma once
// Fakes for the supervisor and the service loop: a clock that moves only when told, a spawner
// that hands out scripted outcomes, children whose end the test decides, a log that records (and
// can be made to fail), and an event source that plays a script.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/service_main.h"
#include "service/supervisor.h"

namespace vorlan::service::test {

struct FakeClock {
  MonoTime now = MonoTime{} + std::chrono::hours(1);
  Clock clock() {
    return [this] { return now; };
  }
  void advance(std::chrono::milliseconds d) { now += d; }
};

// What the test sees of a child after the supervisor let go of it.
struct ChildRecord {
  std::uint32_t pid = 0;
  std::optional<ChildExit> exit;  // set by the test: the child has ended
  bool released = false;          // the supervisor terminated and dropped it
  bool ended_before_release = false;
};

class FakeChild : public ChildProcess {
 public:
  explicit FakeChild(std::shared_ptr<ChildRecord> rec) : rec_(std::move(rec)) {}
  ~FakeChild() override {
    rec_->ended_before_release = rec_->exit.has_value();
    rec_->released = true;
  }
  std::uint32_t pid() const override { return rec_->pid; }
  std::optional<ChildExit> try_exit() override { return rec_->exit; }

 private:
  std::shared_ptr<ChildRecord> rec_;
};

class FakeSpawner : public Spawner {
 public:
  enum class Next { Child, NoSession, Error };
  // Outcomes handed out in order; when the script is empty, `otherwise` is used.
  std::deque<Next> script;
  Next otherwise = Next::Child;
  std::string error_text = "execve: Permission denied (os error 13)";
  std::vector<std::shared_ptr<ChildRecord>> children;
  int calls = 0;

  SpawnOutcome spawn_in_user_session() override {
    ++calls;
    Next n = otherwise;
    if (!script.empty()) {
      n = script.front();
      script.pop_front();
    }
    switch (n) {
      case Next::Child: {
        auto rec = std::make_shared<ChildRecord>();
        rec->pid = 1000 + static_cast<std::uint32_t>(children.size());
        children.push_back(rec);
        return ChildPtr(std::make_unique<FakeChild>(rec));
      }
      case Next::NoSession:
        return NoSession{};
      case Next::Error:
        return SpawnError{error_text};
    }
    return NoSession{};
  }
  ChildRecord& last() { return *children.back(); }
};

// Records every line; with `fail_at` set, the line of that index (0-based) and all later ones fail.
class RecordingLog : public ServiceLog {
 public:
  std::vector<std::string> lines;
  std::optional<std::size_t> fail_at;
  std::vector<std::string>* journal = nullptr;  // shared with a status reporter to check order
  int attempts = 0;

  platform::Status append(std::string_view message) override {
    ++attempts;
    if (fail_at && static_cast<std::size_t>(attempts - 1) >= *fail_at)
      return platform::fail("No space left on device (os error 28)");
    lines.emplace_back(message);
    if (journal) journal->push_back("log: " + std::string(message));
    return {};
  }
  // Lines added since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out(lines.begin() + static_cast<std::ptrdiff_t>(taken_), lines.end());
    taken_ = lines.size();
    return out;
  }

 private:
  std::size_t taken_ = 0;
};

}  // namespace vorlan::service::test
