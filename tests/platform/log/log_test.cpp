#include "platform/log/log.h"

#include <gtest/gtest.h>

namespace vorlan::platform::log {
namespace {

TEST(LogFilter, DirectiveTable) {
  struct Case {
    const char* spec;
    const char* target;
    Level level;
    bool want;
  };
  const Case cases[] = {
      {"info,vorlan_app_lib=info", "vorlan_app_lib::session_runner", Level::Info, true},
      {"info,vorlan_app_lib=info", "vorlan_app_lib::session_runner", Level::Debug, false},
      {"info,vorlan_app_lib=debug", "vorlan_app_lib::session_runner", Level::Debug, true},
      {"info,vorlan_app_lib=debug", "vorlan_app_lib_other", Level::Debug, false},  // module boundary
      {"warn,vorlan_app_lib::streaming=trace,vorlan_app_lib=error", "vorlan_app_lib::streaming", Level::Trace, true},
      {"warn,vorlan_app_lib::streaming=trace,vorlan_app_lib=error", "vorlan_app_lib::input", Level::Warn, false},
      {"warn", "anything", Level::Warn, true},
      {"warn", "anything", Level::Info, false},
      {"off", "anything", Level::Error, false},
      {"", "anything", Level::Error, true},
      {"", "anything", Level::Warn, false},
      {"INFO, bogus=loud ,", "x", Level::Info, true},  // unreadable directive ignored
      {"vorlan-perf=info,error", "vorlan-perf", Level::Info, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Filter::parse(c.spec).enabled(c.target, c.level), c.want) << c.spec << " / " << c.target;
}

TEST(LogRecords, FieldsKeepOrderAndForm) {
  ScopedCapture cap("info");
  constexpr Target log{"vorlan_app_lib::test"};
  log.warn("mesaj", {{"b", 2}, {"a", "iki"}, {"ok", true}, {"err", Error("inner").context("outer")}});
  log.debug("hidden");
  auto recs = cap->records();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].fields.size(), 4u);
  EXPECT_EQ(recs[0].fields[0].name, "b");
  EXPECT_EQ(recs[0].field("err"), "outer: inner");
  auto line = format_line(recs[0]);
  EXPECT_NE(line.find(" WARN vorlan_app_lib::test: mesaj b=2 a=iki ok=true err=outer: inner"), std::string::npos) << line;
}

}  // namespace
}  // namespace vorlan::platform::log
