/*
 * Simulates a service manager in memory. connect hands out a connection, the connection hands out
 * service handles, and they all work on the one FakeScm by reference, so a change made through one
 * handle shows in the others. Status queries stand in for time: start and stop only set a pending
 * state and a countdown, and query_status moves the service on. Each call runs the hook and is
 * logged before a scripted refusal, rights or state can fail it. Nothing here takes a lock.
 */
#include <vector>

#include "platform/scm/scm.h"

namespace vorlan::platform::scm {

namespace {
constexpr std::uint32_t kAdminRights = kChangeConfig | kStart | kStop | kDelete;
}

class FakeService : public Service {
 public:
  FakeService(FakeScm& scm, std::string name, std::uint32_t access) : scm_(scm), name_(std::move(name)), access_(access) {}

  Result<ServiceStatus> query_status() override {
    if (auto s = check("query_status", kQueryStatus); !s) return std::unexpected(s.error());
    auto* e = entry();
    if (!e) return fail("query_status: service gone");
    // The countdown is tested before it drops: with start_queries at 1 the first query sees 1 and
    // still reports StartPending, the second sees 0 and reports Running. A name without a
    // countdown gets 0 here, so a pending state set directly in services ends at the first query.
    int& left = scm_.pending_queries_[name_];
    if (e->state == static_cast<std::uint32_t>(State::StartPending) && left-- <= 0) {
      e->state = static_cast<std::uint32_t>(State::Running);
      // stop_never is tested ahead of the decrement, so the countdown stands still while it is
      // set.
      e->pid = scm_.next_pid;
    } else if (e->state == static_cast<std::uint32_t>(State::StopPending) && !scm_.stop_never && left-- <= 0) {
      e->state = static_cast<std::uint32_t>(State::Stopped);
      e->pid = 0;
      // The erase ends the life of *e, which is why the result is built from constants.
      if (e->deleted) scm_.services.erase(name_);
      return ServiceStatus{static_cast<std::uint32_t>(State::Stopped), 0};
    }
    return ServiceStatus{e->state, e->pid};
  }
  Result<Config> query_config() override {
    if (auto s = check("query_config", kQueryConfig); !s) return std::unexpected(s.error());
    auto* e = entry();
    if (!e) return fail("query_config: service gone");
    return Config{e->binary_path, e->start_type};
  }
  Status set_description(const std::string& text) override {
    if (auto s = check("set_description", kChangeConfig); !s) return s;
    if (auto* e = entry()) e->description = text;
    return {};
  }
  Status start() override {
    if (auto s = check("start", kStart); !s) return s;
    auto* e = entry();
    if (!e || e->deleted) return fail("start: service marked for deletion");
    if (e->state != static_cast<std::uint32_t>(State::Stopped)) return fail("start: an instance of the service is already running");
    e->state = static_cast<std::uint32_t>(State::StartPending);
    scm_.pending_queries_[name_] = scm_.start_queries;
    return {};
  }
  Status stop() override {
    if (auto s = check("stop", kStop); !s) return s;
    auto* e = entry();
    // Any state but Stopped is accepted, so a service can be stopped while still StartPending.
    if (!e || e->state == static_cast<std::uint32_t>(State::Stopped)) return fail("stop: the service has not been started");
    e->state = static_cast<std::uint32_t>(State::StopPending);
    scm_.pending_queries_[name_] = scm_.stop_queries;
    return {};
  }
  Status remove() override {
    if (auto s = check("remove", kDelete); !s) return s;
    auto* e = entry();
    if (!e || e->deleted) return fail("remove: service marked for deletion");
    // A service that is not stopped keeps its entry, marked as deleted, until the query_status
    // that completes its stop erases it.
    if (e->state == static_cast<std::uint32_t>(State::Stopped))
      scm_.services.erase(name_);
    else
      e->deleted = true;
    return {};
  }

 private:
  // Looked up afresh on each call, because the hook or another handle may have erased the service
  // since this one was opened.
  FakeScm::Entry* entry() {
    auto it = scm_.services.find(name_);
    return it == scm_.services.end() ? nullptr : &it->second;
  }
  Status check(const std::string& call, std::uint32_t right) {
    if (scm_.on_call) scm_.on_call(call);
    scm_.calls.push_back(call + " " + name_);
    // A refusal comes after the log entry, so calls also lists the attempts that failed.
    if (scm_.refuse.contains(call)) return fail(FakeScm::kRefused);
    if (!(access_ & right)) return fail("{}: access denied (handle opened without the right)", call);
    return {};
  }

  // A handle refers to the FakeScm and not to its connection: it may outlive the connection but
  // not the FakeScm.
  FakeScm& scm_;
  std::string name_;
  std::uint32_t access_;
};

class FakeConnection : public Connection {
 public:
  FakeConnection(FakeScm& scm, std::uint32_t access) : scm_(scm), access_(access) {}

  Result<std::unique_ptr<Service>> open_service(const std::string& name, std::uint32_t access) override {
    if (scm_.on_call) scm_.on_call("open");
    scm_.calls.push_back("open " + name);
    if (scm_.refuse.contains("open")) return fail(FakeScm::kRefused);
    // Query rights alone pass without admin: kQueryConfig | kQueryStatus is 3, which shares no bit
    // with kAdminRights (60).
    if (!scm_.admin && (access & kAdminRights)) return fail("open: access denied");
    auto it = scm_.services.find(name);
    // A service marked for deletion looks absent here, yet its name still blocks create_service
    // until the entry is erased.
    if (it == scm_.services.end() || it->second.deleted) return fail("open: the service does not exist");
    return std::unique_ptr<Service>(std::make_unique<FakeService>(scm_, name, access));
  }

  Result<std::unique_ptr<Service>> create_service(const NewService& spec) override {
    if (scm_.on_call) scm_.on_call("create");
    scm_.calls.push_back("create " + spec.name);
    if (scm_.refuse.contains("create")) return fail(FakeScm::kRefused);
    // The right was granted or refused in connect, so admin is not consulted again.
    if (!(access_ & kCreateService)) return fail("create: access denied");
    auto it = scm_.services.find(spec.name);
    if (it != scm_.services.end())
      return fail(it->second.deleted ? "create: the service is marked for deletion" : "create: the service exists");
    // The fields not set below keep their defaults: a new service is Stopped, Manual and without a
    // process.
    FakeScm::Entry e;
    e.display_name = spec.display_name;
    e.binary_path = command_line_text(spec.program.string());
    scm_.services.emplace(spec.name, std::move(e));
    // The new service's handle carries only the right to change its configuration.
    return std::unique_ptr<Service>(std::make_unique<FakeService>(scm_, spec.name, kChangeConfig));
  }

 private:
  FakeScm& scm_;
  std::uint32_t access_;
};

Result<std::unique_ptr<Connection>> FakeScm::connect(std::uint32_t access) {
  if (on_call) on_call("connect");
  ++connects;
  calls.push_back("connect");
  if (refuse.contains("connect")) return fail(kRefused);
  if (!admin && (access & kCreateService)) return fail("connect: access denied");
  return std::unique_ptr<Connection>(std::make_unique<FakeConnection>(*this, access));
}

}  // namespace vorlan::platform::scm
