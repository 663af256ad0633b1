/*
 * Checks the logger's text rules through tables of inputs and expected results, from filter specs
 * to finished lines. A spec is parsed into a filter, which decides by target and level whether a
 * record passes, and a record that passes becomes a line in one of two layouts. The later tests
 * cover the process-wide installation and the capture of records in memory.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

namespace vorlan::platform::log {
namespace {

// The longest matching target decides, wherever it stands in the spec, and a directive without a
// target applies where no other matches.
TEST(LogFilter, DirectiveTable) {
  struct Case {
    const char* spec;
    const char* target;
    Level level;
    bool want;
  };
  // In "warn,vorlan_app_lib::streaming=trace,vorlan_app_lib=error", the streaming target matches
  // all three directives and takes trace from the longest. The input target matches just "warn"
  // and the shorter one, so error decides and a warning is dropped, although "warn" alone would
  // pass it.
  const Case cases[] = {
      {"info,vorlan_app_lib=info", "vorlan_app_lib::session_runner", Level::Info, true},
      {"info,vorlan_app_lib=info", "vorlan_app_lib::session_runner", Level::Debug, false},
      {"info,vorlan_app_lib=info", "webrtcbin", Level::Warn, true},
      {"info,vorlan_app_lib=debug", "vorlan_app_lib::session_runner", Level::Debug, true},
      // A directive's target matches every target that begins with it.
      {"info,vorlan_app_lib=debug", "vorlan_app_lib_other", Level::Debug, true},
      {"info,vorlan_app_lib=debug", "vorlan_app", Level::Debug, false},
      {"warn,vorlan_app_lib::streaming=trace,vorlan_app_lib=error", "vorlan_app_lib::streaming", Level::Trace, true},
      {"warn,vorlan_app_lib::streaming=trace,vorlan_app_lib=error", "vorlan_app_lib::input", Level::Warn, false},
      {"debug", "anything", Level::Debug, true},
      {"debug", "anything", Level::Trace, false},
      {"warn", "anything", Level::Info, false},
      {"off", "anything", Level::Error, false},
      {"vorlan_app_lib=off,error", "vorlan_app_lib::x", Level::Error, false},
      // No directive matches: nothing is logged.
      {"vorlan_app_lib=debug", "webrtcbin", Level::Error, false},
      {"", "anything", Level::Error, false},
      // A target alone lets every level of it through.
      {"vorlan_app_lib", "vorlan_app_lib::input", Level::Trace, true},
      {"vorlan_app_lib", "other", Level::Error, false},
      // Digits 0 (off) to 5 (trace), level names in any case.
      {"3", "x", Level::Info, true},
      {"3", "x", Level::Debug, false},
      {"x=5", "x", Level::Trace, true},
      {"0", "x", Level::Error, false},
      {"WaRn", "x", Level::Warn, true},
      // The later of two directives for one target wins.
      {"x=error,x=trace", "x", Level::Trace, true},
      {"vorlan-perf=info,error", "vorlan-perf", Level::Info, true},
      {"INFO, bogus=loud ,", "x", Level::Info, true},  // the lenient reader skips the bad piece
  };
  for (const auto& c : cases)
    EXPECT_EQ(Filter::parse(c.spec).enabled(c.target, c.level), c.want) << c.spec << " / " << c.target;
}

// What a bridge from another library's log may ask that library for: the most verbose level that
// some target under the prefix passes.
TEST(LogFilter, MostVerboseUnderAPrefixTable) {
  struct Case {
    const char* spec;
    // No value means that nothing under the prefix can pass, so there is no level to ask the other
    // library for.
    std::optional<Level> want;
  };
  // Both kinds of prefix count: a directive shorter than "gst::" sets the level for the whole
  // group, and a longer one can raise it for some targets. With "gst=off,gst::nice=info" the group
  // is silent except for gst::nice, so the answer is Info. With "gst::=error,gst=trace" the longer
  // one covers the whole group, and trace has no effect.
  const Case cases[] = {
      {"info,vorlan_app_lib=info", Level::Info},
      {"vorlan_app_lib=debug", std::nullopt},  // nothing matches the library's targets
      {"", std::nullopt},
      {"off", std::nullopt},
      {"trace,gst=warn", Level::Warn},  // the longer directive decides every target under it
      {"warn,gst::webrtcbin=trace", Level::Trace},
      {"gst::webrtcbin=debug", Level::Debug},
      {"gst=off,error", std::nullopt},
      {"gst=off,gst::nice=info", Level::Info},
      {"gs=debug,warn", Level::Debug},  // "gs" begins every "gst::" target
      {"gst::=error,gst=trace", Level::Error},
      {"debug,gstreamer=trace", Level::Debug},  // reaches no "gst::" target
  };
  for (const auto& c : cases) EXPECT_EQ(Filter::parse(c.spec).most_verbose_under("gst::"), c.want) << c.spec;
}

// One bad piece fails the whole spec here, where Filter::parse would skip it and keep the rest.
// Empty pieces are no error, so "" and ",," both read.
TEST(LogFilter, StrictReadingRejectsTheWholeText) {
  struct Case {
    const char* spec;
    bool reads;
  };
  const Case cases[] = {
      {"info,vorlan_app_lib=info", true}, {"", true},           {",,", true},
      {"debug", true},                    {"a::b=6", false},    {"info,nonsense=bogus", false},
      {"=info", false},                   {"a b=info", false},  {"target[span]=info", false},
      {"vorlan-perf=TRACE,2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter::parse_strict(c.spec).has_value(), c.reads) << c.spec;
}

// The level is right-aligned to five characters, which puts two spaces before INFO and WARN. The
// target does not appear in this layout. An empty message still leaves its separating space, and a
// newline in a message goes out unchanged, whereas one in a text field is escaped.
TEST(LogLine, ProgramLineFormatTable) {
  using namespace std::chrono;
  // Microseconds are the finest digits of the line, so the value uses all six: 123456 becomes
  // .123456.
  const auto t = sys_days{year{2025} / 3 / 1} + hours(8) + minutes(15) + seconds(2) + microseconds(123456);
  struct Case {
    Level level;
    std::string message;
    std::vector<Field> fields;
    std::string want;
  };
  const Case cases[] = {
      {Level::Info, "Vorlan unified app starting",
       {Field::debug("log_path", R"(Some("/home/u/.config/Vorlan/logs"))"), {"platform", "linux"}, {"host_available", true}},
       R"(2025-03-01T08:15:02.123456Z  INFO Vorlan unified app starting log_path=Some("/home/u/.config/Vorlan/logs") platform="linux" host_available=true)"
       "\n"},
      {Level::Warn, "auto-elevate failed", {Field::display("error", "pkexec returned 126")},
       "2025-03-01T08:15:02.123456Z  WARN auto-elevate failed error=pkexec returned 126\n"},
      {Level::Error, "", {}, "2025-03-01T08:15:02.123456Z ERROR \n"},
      {Level::Debug, "two\nlines", {{"n", -3}, {"x", 0.5}}, "2025-03-01T08:15:02.123456Z DEBUG two\nlines n=-3 x=0.5\n"},
      {Level::Trace, "m", {{"err", Error("inner").context("outer")}}, "2025-03-01T08:15:02.123456Z TRACE m err=outer: inner\n"},
      // Text values in their debug form: quotes, backslashes and control characters escaped.
      {Level::Info, "m", {{"s", "a\"b\\c\td\r\n\x01\x7f\xc2\x85ş"}},
       "2025-03-01T08:15:02.123456Z  INFO m s=\"a\\\"b\\\\c\\td\\r\\n\\u{1}\\u{7f}\\u{85}ş\"\n"},
  };
  for (const auto& c : cases) {
    Record r{time_point_cast<system_clock::duration>(t), c.level, "vorlan_app_lib", c.message, c.fields};
    EXPECT_EQ(format_event_line(r, false), c.want);
  }
}

// The padding sits inside the colour codes, as in " WARN", while the message and the field's value
// stay plain. A dim code wraps the time and the equals sign, and an italic one the field name.
TEST(LogLine, ColoursWrapTimeLevelAndFieldNamesOnly) {
  using namespace std::chrono;
  Record r{sys_days{year{2025} / 3 / 1}, Level::Warn, "t", "msg", {{"k", "v"}}};
  EXPECT_EQ(format_event_line(r, true),
            "\x1b[2m2025-03-01T00:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m msg "
            "\x1b[3mk\x1b[0m\x1b[2m=\x1b[0m\"v\"\n");
  // These strings stop right after the level name, so the loop checks just the colour and padding
  // of the other four levels.
  const std::pair<Level, const char*> colours[] = {{Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"},
                                                   {Level::Info, "\x1b[32m INFO"}, {Level::Error, "\x1b[31mERROR"}};
  for (auto [level, want] : colours) {
    r.level = level;
    EXPECT_NE(format_event_line(r, true).find(want), std::string::npos) << want;
  }
}

// Installation lasts for the whole process, so the first expectation holds only if nothing else in
// the same test program has installed a logger before.
TEST(LogInstall, OnlyTheFirstInstallationTakes) {
  EXPECT_TRUE(install(Filter::parse("info"), {}).has_value());
  auto second = install(Filter::parse("info"), {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "a global logger has already been installed");
}

TEST(LogRecords, FieldsKeepOrderAndForm) {
  ScopedCapture cap("info");
  constexpr Target log{"vorlan_app_lib::test"};
  log.warn("mesaj", {{"b", 2}, {"a", "iki"}, {"ok", true}, {"err", Error("inner").context("outer")}});
  // Below the capture's info level, so it must leave no record, and the count of one proves it.
  log.debug("hidden");
  auto recs = cap->records();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].fields.size(), 4u);
  // The name "b" comes first although "a" sorts before it: fields keep the order of the call.
  EXPECT_EQ(recs[0].fields[0].name, "b");
  EXPECT_EQ(recs[0].field("err"), "outer: inner");
  auto line = format_line(recs[0]);
  // Unlike format_event_line, this layout names the target and writes text values without quotes,
  // as in a=iki. The search starts at the level because the time before it changes from run to
  // run.
  EXPECT_NE(line.find(" WARN vorlan_app_lib::test: mesaj b=2 a=iki ok=true err=outer: inner"), std::string::npos) << line;
}

}  // namespace
}  // namespace vorlan::platform::log
