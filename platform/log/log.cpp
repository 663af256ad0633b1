/*
 * Turns log calls into formatted lines and hands them to whichever sinks are registered, under one
 * process-wide filter. Filter text is parsed into directives ordered longest target first, so a
 * lookup can stop at the first match. Callers test `enabled` before `write`, which does not
 * consult the filter itself; it builds a Record and passes it to each sink on the calling thread.
 * The filter and sink list live in one registry behind a reader-writer lock, while each sink does
 * its own locking for its output. The formatters are pure functions of the record, shared by the
 * sinks.
 */
#include "platform/log/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace vorlan::platform::log {

namespace {

// `mu` guards the other members: shared for reading, exclusive for changing. Before set-up the
// filter passes info and above, but with no sinks registered a record goes nowhere.
struct Registry {
  std::shared_mutex mu;
  Filter filter = Filter::parse("info");
  std::vector<std::shared_ptr<Sink>> sinks;
  bool installed = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: logging works during static teardown
  return *r;
}

// Gives 0 (off) to 5 (trace), or -1 for text that is no level. The numbers match the Level values,
// so the filter can compare them directly. "WARN" and "2" both give 2; "6" gives -1.
int parse_level(std::string_view s) {
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return -1;
}

// The result is a view into the caller's text, so it lives no longer than that text. Text of white
// space alone comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// With duplicate names the first field wins. The value is returned raw, without the quoting a
// formatted line may add.
std::optional<std::string> Record::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

std::optional<Filter::Directive> Filter::parse_directive(std::string_view piece) {
  auto valid_target = [](std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
      if (std::isspace(static_cast<unsigned char>(c)) || c == '[' || c == ']' || c == '{' || c == '}' ||
          c == '"' || c == '=')
        return false;
    return true;
  };
  // The first '=' splits the piece, so "a=b=c" fails because "b=c" is no level.
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // The level reading is tried first, so "debug" is a level for every target, while an unknown
    // word such as "verbose" becomes a target.
    if (int lvl = parse_level(piece); lvl >= 0) return Directive{"", lvl};
    if (!valid_target(piece)) return std::nullopt;
    return Directive{std::string(piece), 5};  // a target alone: every level
  }
  std::string_view target = trim(piece.substr(0, eq));
  int lvl = parse_level(trim(piece.substr(eq + 1)));
  if (lvl < 0 || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), lvl};
}

// Keeps the order that `enabled` and `most_verbose_under` rely on. Each directive goes in front of
// the first one whose target is no longer than its own: "info,app=debug,app=warn" ends as
// app=warn, app=debug, then the bare info, so app=warn decides for "app::net".
Filter Filter::from(std::vector<Directive> directives) {
  // Longest target first; of two equal targets the later one first, so it wins.
  Filter f;
  for (auto& d : directives) {
    auto at = std::find_if(f.directives_.begin(), f.directives_.end(),
                           [&](const Directive& s) { return s.target.size() <= d.target.size(); });
    f.directives_.insert(at, std::move(d));
  }
  return f;
}

std::optional<Filter> Filter::parse_strict(std::string_view spec) {
  std::vector<Directive> out;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view piece = trim(spec.substr(0, comma));
    // The npos case needs its own branch: npos + 1 wraps to 0, which would yield the whole text
    // again and never end the loop.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (piece.empty()) continue;
    auto d = parse_directive(piece);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return from(std::move(out));
}

Filter Filter::parse(std::string_view spec) {
  std::vector<Directive> out;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view piece = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (piece.empty()) continue;
    if (auto d = parse_directive(piece)) out.push_back(std::move(*d));
  }
  return from(std::move(out));
}

// The first match decides even when it refuses: with "info,app=off", an error from "app" is tested
// as 1 <= 0 and dropped, without falling back to info.
bool Filter::enabled(std::string_view target, Level level) const {
  for (const auto& d : directives_)
    if (target.starts_with(d.target)) return static_cast<int>(level) <= d.max;
  return false;
}

// With "info,app=debug,app::net=trace" and prefix "app", app::net contributes 5 and app
// contributes 4, giving Trace. The bare info is then ignored because `covered` is set: app
// overrides it for every target under the prefix.
std::optional<Level> Filter::most_verbose_under(std::string_view prefix) const {
  // Events under `prefix` are decided either by the longest directive that covers the whole
  // prefix, or by a directive whose target reaches further into it.
  int max = 0;
  bool covered = false;
  for (const auto& d : directives_) {
    if (d.target.size() > prefix.size() && std::string_view(d.target).starts_with(prefix)) {
      max = std::max(max, d.max);
    } else if (!covered && prefix.starts_with(d.target)) {
      covered = true;
      max = std::max(max, d.max);
    }
  }
  if (max == 0) return std::nullopt;
  return static_cast<Level>(max);
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Inside this switch `continue` moves on to the next byte of the text, while `break` falls
    // through to the control character checks below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));  // C1 control
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The check and the change happen under one exclusive lock, so of two racing calls exactly one
// succeeds. A refused call leaves filter and sinks untouched; a successful one replaces sinks
// added earlier through `add_sink`.
Status install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  if (r.installed) return fail("a global logger has already been installed");
  r.installed = true;
  r.filter = std::move(filter);
  r.sinks = std::move(sinks);
  return {};
}

void set_filter(Filter f) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.filter = std::move(f);
}

bool enabled(std::string_view target, Level level) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  return r.filter.enabled(target, level);
}

std::optional<Level> most_verbose_under(std::string_view prefix) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  return r.filter.most_verbose_under(prefix);
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  // Compares pointers, so a sink registered twice loses both entries and an unknown one changes
  // nothing.
  std::erase(r.sinks, sink);
}

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  Record rec{std::chrono::system_clock::now(), level, std::string(target), std::string(message), std::move(fields)};
  // The list is copied so that no registry lock is held during output: a slow sink does not hold
  // up `set_filter`, and a sink may itself log or change the list. The copied pointers keep a sink
  // alive if it is removed meanwhile, and it may still receive this record.
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    auto& r = registry();
    std::shared_lock lk(r.mu);
    sinks = r.sinks;
  }
  for (auto& s : sinks) s->write(rec);
}

namespace {


std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string format_event_line(const Record& r, bool colours) {
  std::string out;
  out.reserve(64 + r.message.size() + r.fields.size() * 24);
  if (colours) {
    out += kDim;
    out += utc_time_text(r.time);
    out += kReset;
    out += ' ';
    out += level_colour(r.level);
    out += fmt::format("{:>5}", level_name(r.level));
    out += kReset;
  } else {
    out += utc_time_text(r.time);
    out += fmt::format(" {:>5}", level_name(r.level));
  }
  out += ' ';
  out += r.message;
  for (const auto& f : r.fields) {
    out += ' ';
    if (colours) {
      out += kItalic;
      out += f.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += f.name;
      out += '=';
    }
    // Only Text values are quoted here; Display and Debug values already have their final form.
    if (f.kind == FieldKind::Text)
      out += debug_quoted(f.value);
    else
      out += f.value;
  }
  out += '\n';
  return out;
}

// The stream lock can be taken again by the thread that holds it, so the calls inside may lock it
// too.
void StdoutSink::write(const Record& r) {
  std::string line = format_event_line(r, colours_);
  // One fwrite under the stream's own lock; flushed at once, as a line-buffered terminal is.
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

std::string format_line(const Record& r) {
  std::string out = fmt::format("{} {:>5} {}: {}", utc_time_text(r.time), level_name(r.level), r.target, r.message);
  for (const auto& f : r.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

void ConsoleSink::write(const Record& r) {
  std::string line = format_line(r);
  // The line feed joins the text before the single fwrite, so lines from several threads do not
  // mix.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct CaptureSink::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

// Defined here because State is complete only here, while the header's member initialiser needs to
// create one.
std::shared_ptr<CaptureSink::State> CaptureSink::make_state() { return std::make_shared<State>(); }

void CaptureSink::write(const Record& r) {
  std::lock_guard lk(state_->mu);
  state_->records.push_back(r);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lk(state_->mu);
  return state_->records;
}

std::vector<Record> CaptureSink::with_message(std::string_view message) const {
  std::vector<Record> out;
  std::lock_guard lk(state_->mu);
  for (const auto& r : state_->records)
    if (r.message == message) out.push_back(r);
  return out;
}

// Takes no lock itself, since `with_message` locks the same non-recursive mutex.
std::size_t CaptureSink::count(std::string_view message) const { return with_message(message).size(); }

bool CaptureSink::contains_text(std::string_view needle) const {
  std::lock_guard lk(state_->mu);
  for (const auto& r : state_->records) {
    if (r.message.find(needle) != std::string::npos) return true;
    for (const auto& f : r.fields)
      if (f.value.find(needle) != std::string::npos) return true;
  }
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lk(state_->mu);
  state_->records.clear();
}

// Replaces the process-wide filter; the destructor removes only the sink, so this filter stays in
// force afterwards.
ScopedCapture::ScopedCapture(std::string_view filter) : sink_(std::make_shared<CaptureSink>()) {
  set_filter(Filter::parse(filter));
  add_sink(sink_);
}

ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

std::string utc_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, so the microseconds stay non-negative before 1970: -0.25
  // s becomes second -1 plus 750000.
  auto secs = floor<seconds>(time);
  auto micros = duration_cast<microseconds>(time - secs).count();
  auto t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace vorlan::platform::log
