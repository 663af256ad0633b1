// A command's answer slot: a byte result goes to the bytes sink whole and never as JSON text,
// a slot without a bytes sink fails such an answer, and every slot answers exactly once.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/webview/shell.h"

namespace vorlan::platform::webview {
namespace {

struct Seen {
  int answers = 0;
  std::optional<std::pair<bool, std::string>> text;
  std::optional<std::vector<std::uint8_t>> bytes;
};

Reply slot(Seen& seen, bool with_bytes) {
  Reply::BytesSink bytes;
  if (with_bytes) {
    bytes = [&seen](std::vector<std::uint8_t> b) {
      ++seen.answers;
      seen.bytes = std::move(b);
    };
  }
  return Reply(
      "read_dropped_file",
      [&seen](bool ok, std::string text) {
        ++seen.answers;
        seen.text = {ok, std::move(text)};
      },
      std::move(bytes));
}

TEST(Reply, BinaryResultsGoToTheBytesSink) {
  const std::vector<std::uint8_t> content{0, 1, 2, 255, 0};
  struct Case {
    const char* what;
    void (*answer)(Reply&, const std::vector<std::uint8_t>&);
  };
  const Case cases[] = {
      {"ok_bytes", [](Reply& r, const std::vector<std::uint8_t>& c) { r.ok_bytes(c); }},
      {"ok with a moved binary value", [](Reply& r, const std::vector<std::uint8_t>& c) { r.ok(json::Json::binary(c)); }},
      {"ok with a binary value kept by the caller",
       [](Reply& r, const std::vector<std::uint8_t>& c) {
         const json::Json kept = json::Json::binary(c);
         r.ok(kept);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    {
      Reply r = slot(seen, true);
      c.answer(r, content);
      r.fail("too late");  // a second answer is ignored
      EXPECT_TRUE(r.answered());
    }
    EXPECT_EQ(seen.answers, 1);
    EXPECT_FALSE(seen.text);
    ASSERT_TRUE(seen.bytes);
    EXPECT_EQ(*seen.bytes, content);
  }
  // An empty result is still a bytes result.
  Seen empty;
  slot(empty, true).ok_bytes({});
  ASSERT_TRUE(empty.bytes);
  EXPECT_TRUE(empty.bytes->empty());
}

TEST(Reply, WithoutABytesSinkABinaryResultFailsInsteadOfBecomingJson) {
  Seen seen;
  slot(seen, false).ok(json::Json::binary(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(seen.answers, 1);
  ASSERT_TRUE(seen.text);
  EXPECT_FALSE(seen.text->first);
  EXPECT_EQ(seen.text->second, json::quote("command read_dropped_file answered with bytes, which this caller cannot take"));
}

TEST(Reply, OtherResultsStayJsonText) {
  Seen seen;
  json::Json v = json::Json::object();
  v["a"] = json::Json::array({1, 2});
  slot(seen, true).ok(std::move(v));
  ASSERT_TRUE(seen.text);
  EXPECT_EQ(*seen.text, (std::pair<bool, std::string>{true, R"({"a":[1,2]})"}));
  EXPECT_FALSE(seen.bytes);
}

}  // namespace
}  // namespace vorlan::platform::webview
