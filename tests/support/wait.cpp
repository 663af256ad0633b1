/*
 * Polls a condition until it holds or the deadline passes; it is checked at least once, even with
 * a zero timeout.
 */
#include "tests/support/wait.h"

#include <thread>

namespace vorlan::test {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vorlan::test
