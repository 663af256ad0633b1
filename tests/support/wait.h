#pragma once
// Waiting in tests for something another thread brings about.

#include <chrono>
#include <functional>

namespace vorlan::test {

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace vorlan::test
