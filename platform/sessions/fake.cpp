/*
 * An in-memory session source whose sessions are added, removed and activated by direct calls.
 * Each such change is queued in the attached watcher, which raises an eventfd, so a poll loop
 * wakes as it would for a real source; process() then hands over the queue. Source and watcher
 * point at each other without owning, and whichever goes first clears the other's pointer. Nothing
 * here locks.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/sessions/sessions.h"

namespace vorlan::platform::sessions {

class FakeSessions::Watcher : public SessionWatcher {
 public:
  explicit Watcher(FakeSessions* owner) : owner_(owner), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Watcher() override {
    if (owner_) owner_->watcher_ = nullptr;
    ::close(fd_);
  }
  int fd() const override { return fd_; }
  short events() const override { return POLLIN; }
  Result<std::vector<SessionChange>> process() override {
    // Resets the eventfd's counter, so that poll sleeps again until the next push. The descriptor
    // is non-blocking: with nothing pending the read returns at once.
    std::uint64_t n = 0;
    (void)!::read(fd_, &n, sizeof n);
    if (!owner_) return fail("fake sessions gone");
    return std::vector<SessionChange>(std::exchange(queue_, {}));
  }
  void push(SessionChange c) {
    queue_.push_back(std::move(c));
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // Also raises the descriptor, so that a waiting poll loop wakes and learns from process() that
  // the source has gone.
  void detach() {
    owner_ = nullptr;
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  FakeSessions* owner_;
  int fd_;
  std::vector<SessionChange> queue_;
};

FakeSessions::FakeSessions() = default;
FakeSessions::~FakeSessions() {
  if (watcher_) watcher_->detach();
}

Result<std::optional<ConsoleSession>> FakeSessions::active_console_session() {
  if (fail_) return fail("fake sessions: query refused");
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](auto& s) { return s.id == active_; });
  if (active_.empty() || it == sessions_.end()) return std::optional<ConsoleSession>();
  return std::optional<ConsoleSession>(*it);
}

void FakeSessions::push(SessionChange c) {
  if (watcher_) watcher_->push(std::move(c));
}

void FakeSessions::add_session(ConsoleSession s, bool make_active) {
  // Copied first, because `s` is moved from on the next line.
  std::string id = s.id;
  sessions_.push_back(std::move(s));
  // Logon comes before the ConsoleConnect that activate() may add.
  push({ChangeKind::Logon, id});
  if (make_active) activate(id);
}

void FakeSessions::remove_session(const std::string& id) {
  std::erase_if(sessions_, [&](auto& s) { return s.id == id; });
  push({ChangeKind::Logoff, id});
  // Logoff is queued first, then ConsoleDisconnect for the same id.
  if (active_ == id) activate("");
}

void FakeSessions::activate(const std::string& id) {
  // Activating the active session again queues nothing. From "1" to "2" it queues a disconnect of
  // 1, then a connect of 2.
  if (id == active_) return;
  if (!active_.empty()) push({ChangeKind::ConsoleDisconnect, active_});
  active_ = id;
  if (!active_.empty()) push({ChangeKind::ConsoleConnect, active_});
}

std::unique_ptr<SessionWatcher> FakeSessions::watch() {
  auto w = std::make_unique<Watcher>(this);
  // The caller owns the watcher; this pointer is cleared by its destructor.
  watcher_ = w.get();
  return w;
}

}  // namespace vorlan::platform::sessions
