#pragma once
// Structured logging: each record has a level, a target (the module path, for example
// "vorlan_app_lib::session_runner"), a message and ordered named fields. Records pass a
// process-wide filter ("info,vorlan_app_lib=debug" syntax) and go to every registered sink.
//
// Threads: any thread may log at any time; a call never fails and blocks at most for the writes
// of one line (each sink formats the whole line first and hands it over in one write). The
// filter and the sinks are process-wide; the program installs them once at start-up
// (`install`), tests swap them freely (`set_filter`, `add_sink`, `ScopedCapture`).
//
// Two line forms:
// - `format_event_line`: the program's own form, for its console and its daily files: time,
//   level, message and fields; the target only drives the filter.
// - `format_line`: the diagnostic form of the test programs (stderr), which also names the target.

#include <sys/types.h>

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime/error.h"

namespace vorlan::platform::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level l);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// How a field's value is written in a line:
// - Text: a text value, written in its debug form (quoted, with backslashes, quotes and control
//   characters escaped);
// - Display: a value logged for display, written as it stands;
// - Debug: a value already in its debug form (numbers, booleans, `Some("...")`), as it stands.
enum class FieldKind : std::uint8_t { Text, Display, Debug };

struct Field {
  std::string name;
  std::string value;
  FieldKind kind = FieldKind::Debug;

  Field() = default;
  Field(std::string_view n, std::string_view v) : name(n), value(v), kind(FieldKind::Text) {}
  Field(std::string_view n, const char* v) : name(n), value(v ? v : ""), kind(FieldKind::Text) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v), kind(FieldKind::Text) {}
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
  // An error is logged for display, with its whole chain of contexts.
  Field(std::string_view n, const Error& e) : name(n), value(e.chain()), kind(FieldKind::Display) {}
  // Anything else that fmt can show (for example a HostId, which shows its masked form).
  template <class T>
    requires(!std::convertible_to<const T&, std::string_view> && !std::is_arithmetic_v<T> &&
             !std::same_as<T, Error> && fmt::is_formattable<T>::value)
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)), kind(FieldKind::Debug) {}

  // A text logged for display: written without quotes.
  static Field display(std::string_view n, std::string_view v) {
    Field f(n, v);
    f.kind = FieldKind::Display;
    return f;
  }
  // A value whose debug form the caller has written already.
  static Field debug(std::string_view n, std::string_view v) {
    Field f(n, v);
    f.kind = FieldKind::Debug;
    return f;
  }
};

// A text in its debug form: in double quotes; backslash, double quote, tab, carriage return,
// line feed and NUL escaped as \\, \", \t, \r, \n, \0; other control characters (C0, DEL,
// C1) as \u{hex}. Bytes that are not UTF-8 are kept as they are.
std::string debug_quoted(std::string_view text);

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

// The filter: comma-separated directives (empty pieces skipped), each a level alone ("info"),
// a target alone ("vorlan_app_lib": every level of it) or target=level ("vorlan_app_lib=debug").
// Levels: off, error, warn, info, debug, trace in any letter case, or the digits 0 (off) to
// 5 (trace). A target matches every event target that begins with it; for an event the
// matching directive with the longest target decides (a level alone matches every target and is
// the least specific; of two equal targets the later wins). An event that no directive matches
// is not logged, so the empty filter lets nothing through.
class Filter {
 public:
  // Strict: any piece that does not read fails the whole text (nullopt).
  static std::optional<Filter> parse_strict(std::string_view spec);
  // Lenient, for the test programs' own variables: pieces that do not read are skipped.
  static Filter parse(std::string_view spec);
  bool enabled(std::string_view target, Level level) const;
  // The most verbose level that some event whose target begins with `prefix` passes, or nullopt
  // when no such event passes at all. A bridge from another library's log asks that library
  // for nothing beyond it.
  std::optional<Level> most_verbose_under(std::string_view prefix) const;

 private:
  struct Directive {
    std::string target;  // empty: matches every target
    int max = 0;         // 0 = off, else the highest Level value let through
  };
  static std::optional<Directive> parse_directive(std::string_view piece);
  static Filter from(std::vector<Directive> directives);
  std::vector<Directive> directives_;  // longest target first
};

void set_filter(Filter f);
bool enabled(std::string_view target, Level level);
std::optional<Level> most_verbose_under(std::string_view prefix);  // of the process-wide filter
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

// The program's one installation of its logger: sets the filter and the sinks. Only the first
// call in a process succeeds; a second fails with "a global logger has already been installed".
Status install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks);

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

// A time as UTC text to the microsecond: "2026-12-17T04:07:48.123456Z".
std::string utc_time_text(std::chrono::system_clock::time_point time);

// The diagnostic line of the test programs:
// "2026-12-17T04:07:48.123456Z  INFO target: message a=1 b=two" (values as they stand).
std::string format_line(const Record& r);

// Writes format_line() of each record to standard error (the test programs' log).
class ConsoleSink : public Sink {
 public:
  void write(const Record& r) override;
};

// The program's line, with a final line feed:
// "2026-03-01T08:15:02.123456Z  INFO message a=1 b=\"two\" c=shown\n"
// time in UTC with microseconds, the level right-aligned in five characters, the message as it
// stands, then each field as " name=value" by its kind. With `colours`, ANSI escapes: the time
// dimmed, the level coloured (TRACE magenta, DEBUG blue, INFO green, WARN yellow, ERROR red),
// field names in italics and each "=" dimmed.
std::string format_event_line(const Record& r, bool colours);

// The program's console output: format_event_line() to standard output, line by line, under
// the standard output lock.
class StdoutSink : public Sink {
 public:
  explicit StdoutSink(bool colours) : colours_(colours) {}
  void write(const Record& r) override;

 private:
  bool colours_;
};

// A clock for the file output; tests inject one to cross midnight at will.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Daily log files "<prefix>.YYYY-MM-DD.<suffix>" named by the UTC date, in one folder.
//
// Set-up (`open`) prunes the folder and opens today's file for appending, creating the file and
// the folder when missing. Each write asks the clock first: at or past the next 00:00 UTC the
// one thread that wins a compare-and-swap of the rotation time prunes, opens the new date's
// file and swaps it in under an exclusive lock; every other write holds the lock shared, so no
// line is lost or split across a swap. A line is one write(2) on an O_APPEND descriptor, not
// buffered in the process: when `write` returns it has reached the operating system.
//
// Pruning: the regular files whose names are UTF-8, begin with `prefix` and end with `suffix`
// count as log files; when there are `max_files` or more, the oldest by creation time (birth
// time where the file system keeps one, else the modification time) are deleted until
// `max_files - 1` remain, so the file opened next makes at most `max_files`.
//
// Size cap: a day's file stops growing at `max_file_bytes` (counting what it held when opened, as
// a second start on one day appends to it). The first line that would pass the cap is dropped
// and in its place one line says so, at warn: "log file size cap reached, further lines of the
// day are dropped" with `cap_bytes`, written after every line that found room. Every later line
// of that file is dropped; the next day's file starts afresh. So a file ends at most one such
// line over the cap. Zero: no cap.
//
// Failures go to `report` (standard error by default) as one line each and never stop logging:
//   "Error reading the log directory/files: <error>"  the folder cannot be listed (no pruning)
//   "Failed to remove old log file <path>: <error>"   one file stays, pruning goes on
//   "Couldn't create writer for logs: <error>"        the new file at rotation; the old one goes on
// A line that cannot be written is lost without a word.
class DailyFileSink : public Sink {
 public:
  struct Options {
    std::string prefix = "vorlan";
    std::string suffix = "log";
    std::size_t max_files = 7;
    Clock clock;                                   // default: the system clock
    std::function<void(std::string_view)> report;  // default: the text and "\n" to stderr
    // When set, each file opened is handed to this user and group (a root process writing into
    // a user's folder keeps the files that user's own; a failure is ignored).
    std::optional<std::pair<uid_t, gid_t>> owner;
    // The size cap of one day's file (see above); 0: none.
    std::uint64_t max_file_bytes = std::uint64_t{64} << 20;
  };

  // Prunes, then opens today's file. The error is the cause of a failed open (the caller words
  // it); pruning failures are reported and do not fail the open.
  static Result<std::shared_ptr<DailyFileSink>> open(std::filesystem::path dir, Options options);
  ~DailyFileSink() override;

  void write(const Record& r) override;
  // The file lines go to now.
  std::filesystem::path current_path() const;

  // The file name for a UTC date: "vorlan.2025-03-01.log".
  static std::string file_name(std::string_view prefix, std::string_view suffix,
                               std::chrono::system_clock::time_point t);
  // Deletes the oldest log files until fewer than `max_files` remain (see above).
  static void prune(const std::filesystem::path& dir, const Options& options);

  struct State;

 private:
  explicit DailyFileSink(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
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
