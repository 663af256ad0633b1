#pragma once
// The stdout side of the host programs the browser tests drive: one
// {"event":...,"payload":...} line per event, flushed at once; lines never interleave.

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace vorlan::test {

inline void write_event_line(std::string_view event, const platform::json::Json& payload) {
  static std::mutex mu;
  platform::json::Json line = platform::json::Json::object();
  line["event"] = event;
  line["payload"] = payload;
  std::string text = platform::json::dump_compact(line);
  text += '\n';
  std::lock_guard lk(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vorlan::test
