/*
 * Checks that JSON text becomes the ClientMessage variant named by its "type" field, or an error
 * with recognisable wording, and that a message prints in its log form. The tests walk tables:
 * accepted texts are compared with a whole expected message, refused ones by a fragment of the
 * error's display text. A separate case sends a 70000-character string through the parser. The
 * cases share no state, so rows can be added in any order.
 */
#include "app/control_messages.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorlan {
namespace {

using M = ClientMessage;

// Reading is lenient about layout and range: fields may come in any order, unknown ones such as
// "z" are ignored, and coordinates like 2 or -3 pass through unclamped. The value 1e300 does not
// fit a float and becomes infinity instead of an error, so code that uses a MouseMove has to cope
// with that.
TEST(ClientMessageRead, AcceptsEveryVariant) {
  struct Case {
    std::string text;
    ClientMessage want;
  } cases[] = {
      {R"({"type":"mouse_move","x":0.5,"y":0.25})", {M::MouseMove{0.5f, 0.25f}}},
      {R"({"x":1,"y":0,"type":"mouse_move"})", {M::MouseMove{1.0f, 0.0f}}},
      {R"({"type":"mouse_move","x":0.5,"y":0.5,"z":1})", {M::MouseMove{0.5f, 0.5f}}},
      {R"({"type":"mouse_move","x":2,"y":-3})", {M::MouseMove{2.0f, -3.0f}}},
      {R"({"type":"mouse_move","x":0.1,"y":1e300})", {M::MouseMove{0.1f, std::numeric_limits<float>::infinity()}}},
      {R"({"type":"mouse_button","button":"left","pressed":true})", {M::MouseButton{MouseButton::Left, true}}},
      {R"({"type":"mouse_button","button":"middle","pressed":false})", {M::MouseButton{MouseButton::Middle, false}}},
      {R"({"type":"mouse_button","button":"right","pressed":true})", {M::MouseButton{MouseButton::Right, true}}},
      {R"({"type":"mouse_scroll","dx":0,"dy":-120})", {M::MouseScroll{0.0f, -120.0f}}},
      {R"({"type":"key","code":65,"pressed":false})", {M::Key{65, false}}},
      {R"({"type":"key","code":4294967295,"pressed":true})", {M::Key{4294967295u, true}}},
      {R"({"type":"select_monitor","index":1})", {M::SelectMonitor{1}}},
      {R"({"type":"request_control"})", {M::RequestControl{}}},
      {R"({"type":"request_control","extra":true})", {M::RequestControl{}}},
      {R"({"type":"clipboard_update","content":"hello"})", {M::ClipboardUpdate{"hello"}}},
      {R"({"type":"clipboard_update","content":"a\u0000b\n\"ç"})", {M::ClipboardUpdate{std::string("a\0b\n\"\xC3\xA7", 7)}}},
      {" \t{\"type\":\"request_control\"}\r\n ", {M::RequestControl{}}},
  };
  // The clipboard row builds its expected string with an explicit length of 7 (a, NUL, b, newline,
  // quote and the two UTF-8 bytes of ç), because a plain literal would end at the NUL.
  for (const auto& c : cases) {
    auto r = parse_client_message(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().chain();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// Types are strict where layout is not. A key code must be written as an integer that fits 32
// unsigned bits: 4294967295 is read, while 4294967296, -1 and even 65.0 are refused. Names are
// case-sensitive, a repeated known field is an error, and after the object only JSON whitespace
// may follow, so a no-break space (C2 A0) fails.
TEST(ClientMessageRead, RefusesWhatIsNoClientMessage) {
  struct Case {
    std::string text;
    std::string error;  // a part of the error text
  } cases[] = {
      {"ping:1", ""},
      {"", ""},
      {"[]", "expected internally tagged enum"},
      {"{}", "missing field `type`"},
      {R"({"type":5})", "invalid type: integer"},
      {R"({"type":"Mouse_move","x":1,"y":1})", "unknown variant `Mouse_move`"},
      {R"({"type":"mouse_move","x":0.5})", "missing field `y`"},
      {R"({"type":"mouse_move","x":"0.5","y":1})", "invalid type: string"},
      {R"({"type":"mouse_move","x":null,"y":1})", "invalid type: null"},
      {R"({"type":"mouse_button","button":"Left","pressed":true})", "unknown variant `Left`"},
      {R"({"type":"mouse_button","button":"left","pressed":1})", "expected a boolean"},
      {R"({"type":"mouse_button","pressed":true})", "missing field `button`"},
      {R"({"type":"key","code":-1,"pressed":true})", "out of range"},
      {R"({"type":"key","code":65.5,"pressed":true})", "expected an integer"},
      {R"({"type":"key","code":4294967296,"pressed":true})", "out of range"},
      {R"({"type":"key","code":65.0,"pressed":true})", "expected an integer"},
      {R"({"type":"select_monitor"})", "missing field `index`"},
      {R"({"type":"clipboard_update","content":5})", "expected a string"},
      {R"({"type":"request_control","type":"request_control"})", "duplicate field `type`"},
      {R"({"type":"mouse_move","x":1,"x":2,"y":1})", "duplicate field `x`"},
      {R"({"type":"request_control"} x)", ""},
      {R"({"type":"request_control"}{})", ""},
      {"{\"type\":\"request_control\"}\xC2\xA0", ""},
      {std::string(200, '[') + std::string(200, ']'), ""},
      {R"({"type":"clipboard_update","content":"\ud800"})", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_client_message(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Only a fragment has to occur, which leaves the rest of the wording free to change.
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.text << ": " << r.error().display();
  }
}

// The parser itself sets no limit at this length. std::get throws if another variant was produced,
// which also fails the test.
TEST(ClientMessageRead, OversizedStringsAreRead) {
  std::string big(70000, 'x');
  auto r = parse_client_message(R"({"type":"clipboard_update","content":")" + big + "\"}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<M::ClipboardUpdate>(r->value).content.size(), big.size());
}

// Whole floats keep one decimal (1 prints as 1.0), a variant without fields prints as its bare
// name, and strings are quoted and escaped so that a newline in clipboard text cannot split a log
// line.
TEST(ClientMessageDebug, IsTheLogForm) {
  struct Case {
    ClientMessage m;
    std::string want;
  } cases[] = {
      {{M::MouseMove{0.5f, 0.25f}}, "MouseMove { x: 0.5, y: 0.25 }"},
      {{M::MouseMove{1.0f, 0.0f}}, "MouseMove { x: 1.0, y: 0.0 }"},
      {{M::MouseButton{MouseButton::Middle, true}}, "MouseButton { button: Middle, pressed: true }"},
      {{M::MouseScroll{0.0f, -120.0f}}, "MouseScroll { dx: 0.0, dy: -120.0 }"},
      {{M::Key{65, false}}, "Key { code: 65, pressed: false }"},
      {{M::SelectMonitor{2}}, "SelectMonitor { index: 2 }"},
      {{M::RequestControl{}}, "RequestControl"},
      {{M::ClipboardUpdate{"a\"b\n"}}, "ClipboardUpdate { content: \"a\\\"b\\n\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.m), c.want);
}

}  // namespace
}  // namespace vorlan
