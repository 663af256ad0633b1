#pragma once
// Calls commands through the real dispatcher as the page does (a name and the raw argument text)
// and collects the answers, checking that each call is answered exactly once.

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.h"

namespace vorlan::test {

// What the page received for one call.
struct CommandAnswer {
  mutable std::mutex mu;
  int count = 0;
  bool ok = false;
  std::string text;  // the JSON text of the result, or of the failure text
};

class CommandCaller {
 public:
  CommandCaller(std::span<const CommandSpec> table, CommandEnv env) : table_(table), env_(std::move(env)) {}

  CommandEnv& env() { return env_; }

  // Dispatches one call without waiting for its answer.
  std::shared_ptr<CommandAnswer> dispatch(std::string name, CommandArgs::Payload args = std::string("{}"));
  // Dispatches and waits (bounded) for the answer: (ok, JSON text). A call that is not answered
  // in time reads as (false, "<no answer>").
  std::pair<bool, std::string> call(std::string name, CommandArgs::Payload args = std::string("{}"),
                                    std::chrono::milliseconds bound = std::chrono::seconds(20));
  // True when every call so far was answered exactly once.
  bool each_answered_once() const;

 private:
  std::span<const CommandSpec> table_;
  CommandEnv env_;
  std::vector<std::shared_ptr<CommandAnswer>> answers_;
};

}  // namespace vorlan::test
