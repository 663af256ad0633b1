#pragma once
// Structured logging: each record has a level, a target (the module path, for example
// "vorlan_app_lib::session_runner"), a message and ordered named fields. Records pass a
// process-wide filter ("info,vorlan_app_lib=debug" syntax) and go to every registered sink.

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime/error.h"

namespace vorlan::platform::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level l);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Field {
  std::string name;
  std::string value;
  bool is_string = false;  // text values; numbers, booleans and the like are false

  Field() = default;
  Field(std::string_view n, std::string_view v) : name(n), value(v), is_string(true) {}
  Field(std::string_view n, const char* v) : name(n), value(v ? v : ""), is_string(true) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v), is_string(true) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view n, T v) : name(n), value(fmt::format("{}", v)) {}
  template <std::floating_point T>
  Field(std::string_view n, T v) : name(n) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    value.assign(buf, r.ptr);
  }
  // An error is logged with its whole chain of contexts.
  Field(std::string_view n, const Error& e) : name(n), value(e.chain()), is_string(true) {}
  // Anything else that fmt can show (for example a HostId, which shows its masked form).
  template <class T>
    requires(!std::convertible_to<const T&, std::string_view> && !std::is_arithmetic_v<T> &&
             !std::same_as<T, Error> && fmt::is_formattable<T>::value)
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)), is_string(true) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of the named field, if present.
  std::optional<std::string> field(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& r) = 0;
};

// The filter: comma-separated directives, each a level ("info") or target=level
// ("vorlan_app_lib=debug"). A target directive matches the target itself and every
// module below it ("a" matches "a" and "a::b"); the longest matching one wins, else the
// bare level, else "error". Levels: off, error, warn, info, debug, trace (any case).
class Filter {
 public:
  static Filter parse(std::string_view spec);
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty: the default
    int max = 0;         // 0 = off, else the highest Level value let through
  };
  std::vector<Directive> directives_;
  int default_max_ = static_cast<int>(Level::Error);
};

void set_filter(Filter f);
bool enabled(std::string_view target, Level level);
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

// A module's logger: `inline constexpr log::Target kLog{"vorlan_app_lib::signaling_client"};`
struct Target {
  std::string_view name;

  void log(Level l, std::string_view msg, std::initializer_list<Field> f = {}) const {
    if (enabled(name, l)) write(l, name, msg, std::vector<Field>(f));
  }
  void error(std::string_view msg, std::initializer_list<Field> f = {}) const { log(Level::Error, msg, f); }
  void warn(std::string_view msg, std::initializer_list<Field> f = {}) const { log(Level::Warn, msg, f); }
  void info(std::string_view msg, std::initializer_list<Field> f = {}) const { log(Level::Info, msg, f); }
  void debug(std::string_view msg, std::initializer_list<Field> f = {}) const { log(Level::Debug, msg, f); }
  void trace(std::string_view msg, std::initializer_list<Field> f = {}) const { log(Level::Trace, msg, f); }
};

// One line of text for a record: "2026-12-17T04:07:48.123456Z  INFO target: message a=1 b=two".
std::string format_line(const Record& r);

// Writes format_line() of each record to standard error.
class ConsoleSink : public Sink {
 public:
  void write(const Record& r) override;
};

// Keeps every record it sees; tests assert on it.
class CaptureSink : public Sink {
 public:
  void write(const Record& r) override;
  std::vector<Record> records() const;
  std::vector<Record> with_message(std::string_view message) const;
  std::size_t count(std::string_view message) const;
  bool contains_text(std::string_view needle) const;  // in any message or field value
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

// Registers a CaptureSink for the lifetime of the object and lets every level through.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  const CaptureSink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace vorlan::platform::log
