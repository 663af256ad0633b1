#pragma once
// Runs an outside program for a test and collects what it prints.

#include <string>
#include <vector>

namespace vorlan::test {

struct CommandOutput {
  int exit_code = -1;  // -1 when the program could not run or was killed
  std::string out;
};

// Runs `argv` (argv[0] looked up in PATH) with `input` on its standard input and returns its
// standard output. Waits at most `timeout_ms`, then kills it.
CommandOutput run_command(const std::vector<std::string>& argv, const std::string& input, int timeout_ms = 20000);

}  // namespace vorlan::test
