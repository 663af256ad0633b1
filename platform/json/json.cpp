/*
 * Turns JSON text into a `Json` tree and back, and takes typed values out of it. `parse` lets the
 * library read the text and feed its events to `StrictBuilder`, which grows the tree and stops at
 * the first broken rule. The two dump functions share one recursive writer that differs only in
 * its indent. `ObjectReader` looks up fields of an object it merely points to, and sends integers
 * through `as_uint` and `as_int` for their range checks. Bad input comes back as an error result,
 * not as an exception.
 */
#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace vorlan::platform::json {

namespace {

// Builds the document and refuses duplicate keys and excessive nesting.
// The work is linear in the text: an object's members are appended without the ordered map's own
// search, and its keys are checked against a hash set once it has more than a few of them (a frame
// of a hundred thousand short keys must not cost a search per key).
class StrictBuilder {
 public:
  explicit StrictBuilder(ParseLimits limits) : limits_(limits) {}

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The events for plain values store a leaf and go on; a handler that returns false makes the
  // library stop parsing.
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  // The library reports negative integers here and the others as unsigned: -7 arrives here, 7
  // below. Integers too large for 64 bits arrive as floats.
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fault("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  // Checks the key against the innermost open object, then keeps it until its value arrives. In
  // {"a":1,"a":2} parsing stops at the second key, before its value is read.
  bool key(string_t& k) {
    if (!fresh_key(stack_.back(), k)) return fault(fmt::format("duplicate field `{}`", k));
    pending_key_ = std::move(k);
    return true;
  }
  // The object already sits in its parent, so closing it only makes the parent the innermost
  // container again.
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos)
      what = what.substr(p + 2);
    // The library quotes the token it was reading. That token is outside input of any length and may be
    // a credential (an unterminated string value, say); the position says enough.
    if (auto p = what.find("; last read: "); p != std::string::npos) what.resize(p);
    error_ = what;
    return false;
  }

  // The root of the document; the nodes on the stack point into it.
  Json result;
  std::string error_;

 private:
  bool fault(std::string msg) {
    // The first message is kept, being closest to the cause.
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }
  // An open array or object, with the keys seen so far once the object is past kLinearKeys.
  struct Open {
    // Stays valid while the container is open: only the innermost container grows, so the storage
    // of the parent that holds this node cannot move meanwhile.
    Json* node;
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };
  static constexpr std::size_t kLinearKeys = 16;

  // Tells whether `k` is new in the object. Once the hash set exists the call also records the
  // key, so it must run exactly once per key.
  static bool fresh_key(Open& open, const std::string& k) {
    auto& members = open.node->get_ref<Json::object_t&>();
    if (!open.keys) {
      // The first 16 keys are compared one by one. The 17th finds 16 members, builds the set from
      // them and is then checked by the insert below.
      if (members.size() < kLinearKeys) {
        for (const auto& m : members)
          if (m.first == k) return false;
        return true;
      }
      open.keys = std::make_unique<std::unordered_set<std::string>>();
      open.keys->reserve(members.size() * 2);
      // Earlier keys were recorded only as members, so they must be copied in or a repeat of one
      // would pass.
      for (const auto& m : members) open.keys->insert(m.first);
    }
    return open.keys->insert(k).second;
  }

  // Stores a finished leaf or a still empty container in the innermost open container, or as the
  // root, and returns its final address, which `open` needs for the stack.
  Json* place(Json v) {
    if (stack_.empty()) {
      result = std::move(v);
      return &result;
    }
    Json& parent = *stack_.back().node;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // The key is known to be new: append to the member vector directly, past the map's linear emplace.
    auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    // The append does no check for duplicates itself; it relies on `key` having run `fresh_key`
    // for this name.
    members.emplace_back(std::move(pending_key_), std::move(v));
    return &members.back().second;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    // Counts containers only, before the new one is placed: with a `max_depth` of 2, [[1]] passes
    // and [[[1]]] fails at its third bracket.
    if (stack_.size() >= limits_.max_depth) return fault("recursion limit exceeded");
    stack_.push_back(Open{place(std::move(v)), nullptr});
    return true;
  }

  ParseLimits limits_;
  std::vector<Open> stack_;
  // One string is enough despite nesting: a container takes its key when it opens, before any key
  // inside it arrives.
  std::string pending_key_;
};

// Writes the shortest digits that read back as the same double, which fit the buffer easily. JSON
// has no NaN or infinity, so those become null.
void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  out += s;
  // Keeps a float a float when the text is parsed again: 1.0 comes out of `to_chars` as "1" and is
  // written as "1.0", while 0.5 and 1e+300 stay as they are.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Calls itself for nested values; `depth` is the number of containers around `j`. A negative
// `indent` means compact. With an indent of 2, {"a":[1]} puts "a" after 2 spaces, the 1 after 4,
// the closing bracket after 2 and the closing brace after none.
void write_value(std::string& out, const Json& j, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (j.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += fmt::format("{}", j.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += fmt::format("{}", j.get<std::uint64_t>()); break;
    case Json::value_t::number_float: append_number(out, j.get<double>()); break;
    case Json::value_t::string: append_quoted(out, j.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      // Without this case the pretty form would spread an empty array over two lines.
      if (j.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_value(out, v, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        append_quoted(out, k);
        out += indent < 0 ? ":" : ": ";
        write_value(out, v, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

// Names the kind of the value but not the value, which keeps document content out of the message.
std::string describe_kind_error(std::string_view key, const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {} for field `{}`, expected {}", kind_name(v), key, expected);
}

}  // namespace

Result<Json> parse(std::string_view text, ParseLimits limits) {
  StrictBuilder b(limits);
  bool ok = false;
  try {
    // The final `true` demands that the text ends after one value, so "1 2" is refused.
    ok = Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(b.error_.empty() ? std::string("invalid JSON") : b.error_);
  // The move is needed: a member of a local is not moved on return by itself.
  return std::move(b.result);
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where `char` is signed, bytes of multi-byte UTF-8 characters are negative and would pass the
    // `< 0x20` test below; unsigned, they are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow further.
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

std::string dump_compact(const Json& j) {
  std::string out;
  write_value(out, j, -1, 0);
  return out;
}

std::string dump_pretty(const Json& j) {
  std::string out;
  write_value(out, j, 2, 0);
  return out;
}

std::string_view kind_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    // Signed and unsigned storage is a library detail, so messages call both an integer.
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

// Accepts both integer storages, since a `Json` built in code from an `int` is signed even when it
// holds 5. Floats are refused, even 3.0.
Result<std::uint64_t> as_uint(const Json& j, std::uint64_t max) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v <= max) return v;
    return fail("integer {} out of range (0 to {})", v, max);
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    // The sign is tested before the cast, because -1 would turn into the largest 64-bit value.
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
    return fail("integer {} out of range (0 to {})", v, max);
  }
  return fail("invalid type: {}, expected an integer", kind_name(j));
}

Result<std::int64_t> as_int(const Json& j, std::int64_t min, std::int64_t max) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    // The first test guards the casts after it: 2^63 would become negative and could then pass as
    // a value below `max`.
    if (v <= static_cast<std::uint64_t>(INT64_MAX) && static_cast<std::int64_t>(v) <= max &&
        static_cast<std::int64_t>(v) >= min)
      return static_cast<std::int64_t>(v);
    return fail("integer {} out of range ({} to {})", v, min, max);
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if (v >= min && v <= max) return v;
    return fail("integer {} out of range ({} to {})", v, min, max);
  }
  return fail("invalid type: {}, expected an integer", kind_name(j));
}

// The reader keeps a pointer to `j`, so the document must outlive it.
Result<ObjectReader> ObjectReader::of(const Json& j, std::string_view what) {
  if (!j.is_object()) return fail("invalid type: {}, expected {} object", kind_name(j), what);
  return ObjectReader(&j);
}

// A field that holds null counts as present here, whereas the `opt_` readers treat it as absent.
bool ObjectReader::has(std::string_view key) const { return find(key) != nullptr; }

// Returns a pointer into the document, or null when the field is missing. The members are a plain
// list, so each look-up walks them in order.
const Json* ObjectReader::find(std::string_view key) const {
  auto it = j_->find(key);
  return it == j_->end() ? nullptr : &*it;
}

// Leaves the kind unchecked: a null field is returned like any other.
Result<const Json*> ObjectReader::member(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail("missing field `{}`", key);
  return v;
}

// A null field is an error of kind here, not a missing field.
Result<std::string> ObjectReader::str(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail("missing field `{}`", key);
  if (!v->is_string()) return fail(describe_kind_error(key, *v, "a string"));
  return v->get<std::string>();
}

// Missing and null both succeed with an empty optional; a value of another kind still fails.
Result<std::optional<std::string>> ObjectReader::opt_str(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(describe_kind_error(key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> ObjectReader::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail("missing field `{}`", key);
  if (!v->is_boolean()) return fail(describe_kind_error(key, *v, "a boolean"));
  return v->get<bool>();
}

// An empty result differs from `false`, so the caller can apply a default of its own.
Result<std::optional<bool>> ObjectReader::opt_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return fail(describe_kind_error(key, *v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

Result<std::uint64_t> ObjectReader::uint(std::string_view key, std::uint64_t max) const {
  const Json* v = find(key);
  if (!v) return fail("missing field `{}`", key);
  auto r = as_uint(*v, max);
  // The range check does not know the field, so its name is added here: "field `port`: integer
  // 70000 out of range (0 to 65535)".
  if (!r) return fail("field `{}`: {}", key, r.error().display());
  return r;
}

Result<std::optional<std::uint64_t>> ObjectReader::opt_uint(std::string_view key, std::uint64_t max) const {
  const Json* v = find(key);
  // Absence is settled before the range check, which would refuse null as a wrong kind.
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  auto r = as_uint(*v, max);
  if (!r) return fail("field `{}`: {}", key, r.error().display());
  return std::optional<std::uint64_t>(*r);
}

// Both bounds are inclusive: with -5 to 5, -5 passes and 6 fails.
Result<std::int64_t> ObjectReader::int64(std::string_view key, std::int64_t min, std::int64_t max) const {
  const Json* v = find(key);
  if (!v) return fail("missing field `{}`", key);
  auto r = as_int(*v, min, max);
  if (!r) return fail("field `{}`: {}", key, r.error().display());
  return r;
}

Result<double> ObjectReader::number(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail("missing field `{}`", key);
  // Integers pass too, so 3 reads as 3.0; beyond 2^53 the conversion to double may round.
  if (!v->is_number()) return fail(describe_kind_error(key, *v, "a number"));
  return v->get<double>();
}

}  // namespace vorlan::platform::json
