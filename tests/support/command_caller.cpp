/*
 * Each dispatch creates an answer object shared by the caller's list and the reply callback, which
 * fills it under its mutex. call polls that object until its count rises or the bound runs out,
 * and each_answered_once goes through the whole list.
 */
#include "tests/support/command_caller.h"

#include "tests/support/wait.h"

namespace vorlan::test {

std::shared_ptr<CommandAnswer> CommandCaller::dispatch(std::string name, CommandArgs::Payload args) {
  auto answer = std::make_shared<CommandAnswer>();
  answers_.push_back(answer);
  // The callback shares ownership of the answer, so a reply that comes after call has given up
  // still writes to a live object.
  platform::webview::Reply reply(name, [answer](bool ok, std::string text) {
    std::lock_guard lk(answer->mu);
    ++answer->count;
    answer->ok = ok;
    answer->text = std::move(text);
  });
  // name is moved only here because the reply above is built from it too.
  dispatch_command(table_, env_, platform::webview::CommandCall{std::move(name), std::move(args), "main"},
                   std::move(reply));
  return answer;
}

std::pair<bool, std::string> CommandCaller::call(std::string name, CommandArgs::Payload args,
                                                 std::chrono::milliseconds bound) {
  auto answer = dispatch(std::move(name), std::move(args));
  bool done = eventually(
      [&] {
        std::lock_guard lk(answer->mu);
        return answer->count > 0;
      },
      bound);
  if (!done) return {false, "<no answer>"};
  std::lock_guard lk(answer->mu);
  return {answer->ok, answer->text};
}

bool CommandCaller::each_answered_once() const {
  for (const auto& a : answers_) {
    std::lock_guard lk(a->mu);
    if (a->count != 1) return false;
  }
  return true;
}

}  // namespace vorlan::test
