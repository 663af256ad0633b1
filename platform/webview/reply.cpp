/*
 * Carries the single answer of a command back to its caller, as JSON text or as raw bytes. Every
 * way of answering claims the same atomic flag, so the first one wins and later ones are ignored.
 * A Reply that ends unanswered sends an error, so the caller is not left waiting.
 */
#include "platform/webview/shell.h"

#include <fmt/format.h>

namespace vorlan::platform::webview {

struct Reply::State {
  std::string command;
  Sink sink;
  BytesSink bytes_sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(std::string command, Sink sink, BytesSink bytes_sink) : s_(std::make_shared<State>()) {
  s_->command = std::move(command);
  s_->sink = std::move(sink);
  s_->bytes_sink = std::move(bytes_sink);
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // It is destroyed at the end of this block, so the old command's error goes out after the new
    // state is in place.
    Reply dropped(std::move(*this));  // answers the slot this one held, if unanswered
    s_ = std::move(other.s_);
  }
  return *this;
}

Reply::~Reply() {
  if (s_ && !s_->answered.load()) {
    answer(false, json::quote(fmt::format("command {} ended without an answer", s_->command)));
  }
}

void Reply::answer(bool ok, std::string json_text) {
  // exchange() tests and claims in one step, so of two threads answering at once only one reaches
  // the sink.
  if (!s_ || s_->answered.exchange(true)) return;
  if (s_->sink) s_->sink(ok, std::move(json_text));
}

void Reply::ok(const json::Json& value) {
  if (value.is_binary()) {
    ok_bytes(std::vector<std::uint8_t>(value.get_binary().begin(), value.get_binary().end()));
    return;
  }
  answer(true, json::dump_compact(value));
}

void Reply::ok(json::Json&& value) {
  if (value.is_binary()) {
    // The cast to the underlying vector lets its buffer be moved out, sparing a copy of a large
    // result.
    ok_bytes(std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary())));
    return;
  }
  answer(true, json::dump_compact(value));
}

void Reply::ok_bytes(std::vector<std::uint8_t> bytes) {
  if (!s_) return;
  // Checked before the flag is claimed, because answer() claims it itself and would otherwise drop
  // this error.
  if (!s_->bytes_sink) {
    answer(false, json::quote(fmt::format("command {} answered with bytes, which this caller cannot take", s_->command)));
    return;
  }
  if (s_->answered.exchange(true)) return;
  s_->bytes_sink(std::move(bytes));
}

void Reply::fail(std::string_view text) { answer(false, json::quote(text)); }

bool Reply::answered() const { return s_ && s_->answered.load(); }

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "v1.2/data" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  // The match is exact and case-sensitive: "app.min.js" gives "js", while "A.PNG" gets the default
  // type.
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace vorlan::platform::webview
