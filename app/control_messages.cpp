/*
 * Turns one JSON text from the viewer into a typed ClientMessage, and such messages back into text
 * for logs. parse_client_message reads the "type" member, then pulls that variant's fields through
 * the get_ readers and stops at the first failure; members it does not ask for are ignored. In the
 * other direction log_string handles clipboard messages itself and passes the rest to
 * debug_string. No state is kept between calls.
 */
#include "app/control_messages.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace json = platform::json;
using platform::fail;

namespace {

// Nothing derives this list from the code, so it must be kept in step with the type tests in
// parse_client_message.
constexpr std::string_view kVariants =
    "`mouse_move`, `mouse_button`, `mouse_scroll`, `key`, `select_monitor`, `request_control`, `clipboard_update`";

// The pointer refers into `obj`. A member holding null still gives a non-null pointer, so the
// readers report it as a wrong type and not as missing.
const json::Json* member(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<float> get_f32(const json::Json& obj, std::string_view key) {
  const json::Json* v = member(obj, key);
  if (!v) return fail("missing field `{}`", key);
  if (!v->is_number()) return fail("invalid type: {}, expected f32 for field `{}`", json::kind_name(*v), key);
  // Nearest float; beyond the float range that is an infinity (a plain cast would be undefined).
  double d = v->get<double>();
  // The float limit is about 3.4e38, so 1e39 becomes infinity and is accepted rather than refused.
  // Integers pass the number check too: 1 reads as 1.0.
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

Result<std::uint32_t> get_u32(const json::Json& obj, std::string_view key) {
  const json::Json* v = member(obj, key);
  if (!v) return fail("missing field `{}`", key);
  auto r = json::as_uint(*v, UINT32_MAX);
  if (!r) return fail("{} for field `{}`, expected u32", r.error().display(), key);
  // UINT32_MAX was the limit given to as_uint, which is what lets this cast keep the value.
  return static_cast<std::uint32_t>(*r);
}

Result<bool> get_bool(const json::Json& obj, std::string_view key) {
  const json::Json* v = member(obj, key);
  if (!v) return fail("missing field `{}`", key);
  if (!v->is_boolean()) return fail("invalid type: {}, expected a boolean for field `{}`", json::kind_name(*v), key);
  return v->get<bool>();
}

Result<std::string> get_string(const json::Json& obj, std::string_view key) {
  const json::Json* v = member(obj, key);
  if (!v) return fail("missing field `{}`", key);
  if (!v->is_string()) return fail("invalid type: {}, expected a string for field `{}`", json::kind_name(*v), key);
  return v->get<std::string>();
}

// A missing or non-string member fails in get_string with its text unchanged. The match is
// case-sensitive, so "Left" is an unknown variant.
Result<MouseButton> get_button(const json::Json& obj, std::string_view key) {
  auto s = get_string(obj, key);
  if (!s) return std::unexpected(s.error());
  if (*s == "left") return MouseButton::Left;
  if (*s == "middle") return MouseButton::Middle;
  if (*s == "right") return MouseButton::Right;
  return fail("unknown variant `{}`, expected one of `left`, `middle`, `right`", *s);
}

}  // namespace

Result<ClientMessage> parse_client_message(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  const json::Json& obj = *doc;
  if (!obj.is_object()) return fail("invalid type: {}, expected internally tagged enum ClientMessage", json::kind_name(obj));
  const json::Json* tag = member(obj, "type");
  if (!tag) return fail("missing field `type`");
  if (!tag->is_string()) return fail("invalid type: {}, expected variant identifier", json::kind_name(*tag));
  // A reference into `doc`, which therefore has to stay alive until the last comparison and the
  // error text at the end.
  const std::string& type = tag->get_ref<const std::string&>();

// Declares `var` in the surrounding scope and returns its error from the function. It expands to
// two statements, so it needs a braced block; the separate blocks below are also what allow `p` to
// be declared twice.
#define VORLAN_TRY(var, expr)                               \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var).error());

  if (type == "mouse_move") {
    // Fields are read in order, so {"type":"mouse_move"} reports "missing field `x`" and never
    // gets to y.
    VORLAN_TRY(x, get_f32(obj, "x"));
    VORLAN_TRY(y, get_f32(obj, "y"));
    return ClientMessage{ClientMessage::MouseMove{*x, *y}};
  }
  if (type == "mouse_button") {
    VORLAN_TRY(b, get_button(obj, "button"));
    VORLAN_TRY(p, get_bool(obj, "pressed"));
    return ClientMessage{ClientMessage::MouseButton{*b, *p}};
  }
  if (type == "mouse_scroll") {
    VORLAN_TRY(dx, get_f32(obj, "dx"));
    VORLAN_TRY(dy, get_f32(obj, "dy"));
    return ClientMessage{ClientMessage::MouseScroll{*dx, *dy}};
  }
  if (type == "key") {
    VORLAN_TRY(code, get_u32(obj, "code"));
    VORLAN_TRY(p, get_bool(obj, "pressed"));
    return ClientMessage{ClientMessage::Key{*code, *p}};
  }
  if (type == "select_monitor") {
    VORLAN_TRY(index, get_u32(obj, "index"));
    return ClientMessage{ClientMessage::SelectMonitor{*index}};
  }
  if (type == "request_control") return ClientMessage{ClientMessage::RequestControl{}};
  if (type == "clipboard_update") {
    VORLAN_TRY(content, get_string(obj, "content"));
    return ClientMessage{ClientMessage::ClipboardUpdate{std::move(*content)}};
  }
#undef VORLAN_TRY
  return fail("unknown variant `{}`, expected one of {}", platform::utf8::lossy(type), kVariants);
}

std::string_view debug_name(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return "Left";
    case MouseButton::Middle: return "Middle";
    case MouseButton::Right: return "Right";
  }
  // Reached only by a value outside the three enumerators.
  return "Left";
}

std::string debug_float(double v, bool single_precision) {
  // Handled first because their text has neither "." nor "e" and would pick up the ".0" added
  // below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The shortest form of a double takes at most 24 characters, so the buffer suffices and the
  // error code is not consulted.
  char buf[64];
  // A float widened to double would show its rounding error: 0.1f would print as
  // 0.10000000149011612. Casting back first gives "0.1".
  auto r = single_precision ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                            : std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // "1" becomes "1.0", while "0.5" and "1e+20" already read as floats and stay as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    auto cp = platform::utf8::decode(s, pos);
    if (!cp) {
      out += "\xEF\xBF\xBD";
      // Resuming one byte after the failed start guarantees progress and gives one replacement
      // character per rejected byte: FF FE yields two.
      pos = start + 1;
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*cp < 0x20 || *cp == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        else
          out.append(s.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

std::string debug_string(const ClientMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The final else stands for ClipboardUpdate without testing for it, so a variant added
        // later needs its own branch above it.
        if constexpr (std::is_same_v<T, ClientMessage::MouseMove>)
          return fmt::format("MouseMove {{ x: {}, y: {} }}", debug_float(v.x, true), debug_float(v.y, true));
        else if constexpr (std::is_same_v<T, ClientMessage::MouseButton>)
          return fmt::format("MouseButton {{ button: {}, pressed: {} }}", debug_name(v.button), v.pressed);
        else if constexpr (std::is_same_v<T, ClientMessage::MouseScroll>)
          return fmt::format("MouseScroll {{ dx: {}, dy: {} }}", debug_float(v.dx, true), debug_float(v.dy, true));
        else if constexpr (std::is_same_v<T, ClientMessage::Key>)
          return fmt::format("Key {{ code: {}, pressed: {} }}", v.code, v.pressed);
        else if constexpr (std::is_same_v<T, ClientMessage::SelectMonitor>)
          return fmt::format("SelectMonitor {{ index: {} }}", v.index);
        else if constexpr (std::is_same_v<T, ClientMessage::RequestControl>)
          return "RequestControl";
        else
          return fmt::format("ClipboardUpdate {{ content: {} }}", debug_quoted(v.content));
      },
      m.value);
}

std::string log_string(const ClientMessage& m) {
  // The size counts bytes, not characters: a lone "é" in UTF-8 shows as 2. Use this function for
  // logging, since debug_string prints the clipboard text in full.
  if (auto* c = std::get_if<ClientMessage::ClipboardUpdate>(&m.value))
    return fmt::format("ClipboardUpdate {{ content: <{} bytes> }}", c->content.size());
  return debug_string(m);
}

}  // namespace vorlan
