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

struct Registry {
  std::shared_mutex mu;
  Filter filter = Filter::parse("info");
  std::vector<std::shared_ptr<Sink>> sinks;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: logging works during static teardown
  return *r;
}

int parse_level(std::string_view s) {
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

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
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

std::optional<std::string> Record::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

Filter Filter::parse(std::string_view spec) {
  Filter f;
  bool have_default = false;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      int lvl = parse_level(part);
      if (lvl >= 0) {
        f.default_max_ = lvl;
        have_default = true;
      } else {
        // A bare module name lets everything of that module through.
        f.directives_.push_back({std::string(part), 5});
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    int lvl = parse_level(trim(part.substr(eq + 1)));
    if (lvl < 0 || target.empty()) continue;  // unreadable directive: ignored
    f.directives_.push_back({std::string(target), lvl});
  }
  if (!have_default && f.directives_.empty()) f.default_max_ = static_cast<int>(Level::Error);
  // Longest target first, so the most specific directive wins.
  // (Insertion order breaks ties: the first of two equally long directives wins.)
  std::vector<Directive> sorted;
  for (auto& d : f.directives_) {
    auto at = std::find_if(sorted.begin(), sorted.end(),
                           [&](const Directive& s) { return s.target.size() < d.target.size(); });
    sorted.insert(at, std::move(d));
  }
  f.directives_ = std::move(sorted);
  return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
  for (const auto& d : directives_)
    if (target_matches(d.target, target)) return static_cast<int>(level) <= d.max;
  return static_cast<int>(level) <= default_max_;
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

void add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  std::erase(r.sinks, sink);
}

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  Record rec{std::chrono::system_clock::now(), level, std::string(target), std::string(message), std::move(fields)};
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    auto& r = registry();
    std::shared_lock lk(r.mu);
    sinks = r.sinks;
  }
  for (auto& s : sinks) s->write(rec);
}

std::string format_line(const Record& r) {
  using namespace std::chrono;
  auto t = system_clock::to_time_t(r.time);
  auto micros = duration_cast<microseconds>(r.time.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                                level_name(r.level), r.target, r.message);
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
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct CaptureSink::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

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

ScopedCapture::ScopedCapture(std::string_view filter) : sink_(std::make_shared<CaptureSink>()) {
  set_filter(Filter::parse(filter));
  add_sink(sink_);
}

ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace vorlan::platform::log
