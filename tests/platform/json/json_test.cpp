#include "platform/json/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorlan::platform::json {
namespace {

TEST(JsonParse, StrictnessTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {" [1, 2] \n", true},
      {R"({"a":1,"a":2})", false},             // duplicate key
      {R"({"o":{"b":1,"b":1}})", false},       // duplicate key, nested
      {R"({"a":1} {"b":2})", false},           // two values
      {R"({"a":1},)", false},                  // trailing garbage
      {"\"\xff\"", false},                     // not UTF-8
      {"{\"a\":\"\\ud800\"}", false},          // lone surrogate escape
      {"", false},
      {std::string(128, '[') + std::string(128, ']'), true},
      {std::string(129, '[') + std::string(129, ']'), false},  // nesting limit
      {std::string(100000, '['), false},                        // no stack overflow
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text.substr(0, 40);
}

// An object of very many members, as a viewer may send in one frame: every duplicate is still
// found wherever it stands, and the members keep their order.
TEST(JsonParse, ObjectsOfManyKeys) {
  auto many = [](std::size_t n, std::string_view tail) {
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) text += fmt::format("\"k{}\":{},", i, i);
    text += tail;
    text += "}";
    return text;
  };
  auto ok = parse(many(100000, R"("end":true)"));
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok->size(), 100001u);
  auto items = ok->items().begin();
  EXPECT_EQ(items.key(), "k0");
  EXPECT_EQ(ok->at("k99999"), 99999);
  EXPECT_EQ(std::prev(ok->end()).key(), "end");

  struct Case {
    std::size_t members;
    std::string tail;
    std::string dup;
  };
  const Case cases[] = {
      {100000, R"("k0":1)", "k0"},              // the first key again, at the far end
      {100000, R"("k99999":1)", "k99999"},      // the one just before
      {5, R"("k4":1)", "k4"},                    // a small object
      {16, R"("k15":1)", "k15"},                 // at the size where the key set starts
  };
  for (const auto& c : cases) {
    auto r = parse(many(c.members, c.tail));
    ASSERT_FALSE(r) << c.dup;
    EXPECT_EQ(r.error().display(), fmt::format("duplicate field `{}`", c.dup));
  }
  // Keys of inner objects are their own: the same key in two siblings is fine.
  EXPECT_TRUE(parse(R"({"a":{"x":1},"b":{"x":1},"x":[{"x":1},{"x":2}]})"));
}

TEST(JsonParse, ErrorsAreDescribed) {
  auto dup = parse(R"({"type":"a","type":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "duplicate field `type`");
  auto bad = parse("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display().find("[json.exception"), std::string::npos);
  // The text being read when the parse failed is outside input: the error names the place, not the text.
  auto unfinished = parse("{\"k\":\"secret\n\"}");
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().display().find("secret"), std::string::npos) << unfinished.error().display();
  EXPECT_NE(unfinished.error().display().find(", column "), std::string::npos) << unfinished.error().display();
}

TEST(JsonReader, KindsAndExactRanges) {
  auto doc = *parse(R"({"s":"x","n":null,"u":4294967295,"big":4294967296,"neg":-1,"f":1.0,"b":true})");
  auto r = *ObjectReader::of(doc);
  EXPECT_EQ(*r.str("s"), "x");
  EXPECT_FALSE(r.str("u"));
  EXPECT_EQ(*r.opt_str("n"), std::nullopt);
  EXPECT_EQ(*r.opt_str("missing"), std::nullopt);
  EXPECT_FALSE(r.opt_str("u"));
  EXPECT_EQ(*r.uint("u", UINT32_MAX), 4294967295u);
  EXPECT_FALSE(r.uint("big", UINT32_MAX));
  EXPECT_FALSE(r.uint("neg"));
  EXPECT_FALSE(r.uint("f"));  // a float is not an integer, even 1.0
  EXPECT_EQ(*r.int64("neg"), -1);
  EXPECT_TRUE(*r.boolean("b"));
  EXPECT_FALSE(r.boolean("s"));
  EXPECT_EQ(r.str("missing").error().display(), "missing field `missing`");
  EXPECT_FALSE(ObjectReader::of(Json::array()));
}

TEST(JsonWrite, EscapingAndLayout) {
  EXPECT_EQ(quote("a\"b\\c\b\f\n\r\t\x01\x1f/\x7f é"), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f/\x7f é\"");
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = Json::array({0.1, 2.0, true, nullptr, "s"});
  j["e"] = Json::object();
  j["f"] = 0.1f;
  EXPECT_EQ(dump_compact(j), R"({"z":1,"a":[0.1,2.0,true,null,"s"],"e":{},"f":0.10000000149011612})");
  EXPECT_EQ(dump_pretty(Json::object({{"b", 1}, {"a", Json::array({1, 2})}})),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(dump_pretty(Json::array()), "[]");
}

}  // namespace
}  // namespace vorlan::platform::json
