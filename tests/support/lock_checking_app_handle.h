#pragma once
// A recording application handle that, on every emit, checks that none of the host context's
// locks is held by the emitting code. A lock held elsewhere is released within moments; one held
// by the code that emits never is, since that code waits in emit.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/lib.h"
#include "tests/support/recording_app_handle.h"

namespace vorlan::test {

class LockCheckingAppHandle : public RecordingAppHandle {
 public:
  void watch(std::shared_ptr<HostContext> ctx);
  platform::Status emit(std::string_view event, std::optional<platform::json::Json> payload) override;

  std::vector<std::string> violations() const;
  std::size_t checked() const;

 private:
  template <class TryLock>
  void check(std::string_view event, const char* name, std::chrono::milliseconds patience, TryLock try_lock);

  mutable std::mutex mu_;
  std::weak_ptr<HostContext> ctx_;
  std::vector<std::string> violations_;
  std::size_t checked_ = 0;
};

}  // namespace vorlan::test
