/*
 * Translates the messages of a file transfer between their wire form and typed values. Incoming
 * JSON is parsed, its "type" string selects a variant, and small readers pull out the fields,
 * turning the first problem into an error text. Outgoing messages go the other way through a
 * visitor that writes the same field names, so a field or variant added on one side has to be
 * added on the other. Binary chunks skip JSON and use a fixed 24-byte header followed by raw
 * bytes. The functions keep no state between calls apart from a per-thread random source for new
 * ids.
 */
#include "app/file_messages.h"

#include <random>

#include <fmt/format.h>

#include "app/control_messages.h"
#include "platform/json/json.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace json = platform::json;
using platform::fail;

namespace {

// Returns -1 for a non-hex character, which parse_plain tests before it combines two digits; 'b'
// and 'B' both give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The shared last step of the text forms of an id. Two digits make one byte, high digit first, so
// "a7" becomes 10 * 16 + 7 = 167.
std::optional<TransferId> parse_plain(std::string_view hex32) {
  if (hex32.size() != 32) return std::nullopt;
  TransferId id;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex32[2 * i]), lo = hex_value(hex32[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

std::optional<TransferId> parse_hyphenated(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::string plain;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing hyphen at one of the four positions and a stray one elsewhere.
    // Exactly 32 characters are then left for parse_plain, which checks that they are hex.
    if (dash_pos != (s[i] == '-')) return std::nullopt;
    if (!dash_pos) plain += s[i];
  }
  return parse_plain(plain);
}

// The pointer refers into obj and is valid only while obj lives unchanged. A key present with a
// JSON null gives a non-null pointer, so callers report a wrong type rather than a missing field.
const json::Json* member(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<std::string> get_string(const json::Json& obj, std::string_view key) {
  const json::Json* v = member(obj, key);
  if (!v) return fail("missing field `{}`", key);
  if (!v->is_string()) return fail("invalid type: {}, expected a string for field `{}`", json::kind_name(*v), key);
  return v->get<std::string>();
}

Result<TransferId> get_id(const json::Json& obj) {
  auto s = get_string(obj, "transfer_id");
  if (!s) return std::unexpected(s.error());
  auto id = TransferId::parse(*s);
  // The text comes from the peer, so it is made valid UTF-8 and cut to about 64 bytes before it
  // enters the error.
  if (!id) return fail("invalid UUID `{}` for field `transfer_id`", text_excerpt(platform::utf8::lossy(*s), 64));
  return *id;
}

Result<std::uint64_t> get_u64(const json::Json& obj, std::string_view key) {
  const json::Json* v = member(obj, key);
  if (!v) return fail("missing field `{}`", key);
  auto r = json::as_uint(*v);
  if (!r) return fail("{} for field `{}`, expected u64", r.error().display(), key);
  return *r;
}

}  // namespace

// The length alone picks the form: 38 is 36 plus two braces, 45 is 36 plus the nine characters of
// "urn:uuid:". That prefix matches in lower case only, and surrounding spaces make the text fail.
std::optional<TransferId> TransferId::parse(std::string_view text) {
  if (text.size() == 32) return parse_plain(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") return parse_hyphenated(text.substr(9));
  return std::nullopt;
}

TransferId TransferId::random_v4() {
  static thread_local std::random_device rd;  // the kernel's generator
  TransferId id;
  // Four 32-bit draws fill the 16 bytes, each draw spread over four of them.
  for (std::size_t i = 0; i < 16; i += 4) {
    std::uint32_t r = rd();
    for (std::size_t k = 0; k < 4; ++k) id.bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // Fixes the bits that mark a version-4 UUID: the high half of byte 6 becomes 4 and the top two
  // bits of byte 8 become 10. A drawn 0xFF turns into 0x4F and 0xBF respectively, leaving 122
  // random bits.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string TransferId::simple() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (auto b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 0xF];
  }
  return s;
}

std::string TransferId::to_string() const {
  std::string p = simple();
  return p.substr(0, 8) + '-' + p.substr(8, 4) + '-' + p.substr(12, 4) + '-' + p.substr(16, 4) + '-' + p.substr(20);
}

// Compiles only while every alternative has a transfer_id member. The reference points into this
// message and dangles once value is assigned another alternative.
const TransferId& FileControlMessage::transfer_id() const {
  return std::visit([](const auto& v) -> const TransferId& { return v.transfer_id; }, value);
}

// Fields are read in a fixed order, so an offer lacking both size and sha256 reports size. Members
// that the variant doesn't use are ignored.
Result<FileControlMessage> parse_file_control(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  const json::Json& obj = *doc;
  if (!obj.is_object())
    return fail("invalid type: {}, expected internally tagged enum FileControlMessage", json::kind_name(obj));
  const json::Json* tag = member(obj, "type");
  if (!tag) return fail("missing field `type`");
  if (!tag->is_string()) return fail("invalid type: {}, expected variant identifier", json::kind_name(*tag));
  const std::string& type = tag->get_ref<const std::string&>();

// Declares var in the surrounding block and returns from the function on failure. It expands to
// two statements, so it needs a braced block and can't be the body of an unbraced if. The variable
// holds the Result, hence the *id and *name below.
#define VORLAN_TRY(var, expr)                               \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var).error());

  if (type == "offer") {
    VORLAN_TRY(id, get_id(obj));
    VORLAN_TRY(name, get_string(obj, "filename"));
    VORLAN_TRY(size, get_u64(obj, "size"));
    VORLAN_TRY(sha, get_string(obj, "sha256"));
    return FileControlMessage{FileControlMessage::Offer{*id, std::move(*name), *size, std::move(*sha)}};
  }
  if (type == "accept") {
    VORLAN_TRY(id, get_id(obj));
    return FileControlMessage{FileControlMessage::Accept{*id}};
  }
  if (type == "reject") {
    VORLAN_TRY(id, get_id(obj));
    VORLAN_TRY(reason, get_string(obj, "reason"));
    return FileControlMessage{FileControlMessage::Reject{*id, std::move(*reason)}};
  }
  if (type == "complete") {
    VORLAN_TRY(id, get_id(obj));
    return FileControlMessage{FileControlMessage::Complete{*id}};
  }
  if (type == "done") {
    VORLAN_TRY(id, get_id(obj));
    return FileControlMessage{FileControlMessage::Done{*id}};
  }
  if (type == "error") {
    VORLAN_TRY(id, get_id(obj));
    VORLAN_TRY(message, get_string(obj, "message"));
    return FileControlMessage{FileControlMessage::Error{*id, std::move(*message)}};
  }
#undef VORLAN_TRY
  return fail("unknown variant `{}`, expected one of `offer`, `accept`, `reject`, `complete`, `done`, `error`",
              platform::utf8::lossy(type));
}

std::string text_excerpt(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // Here text is longer than max, so text[cut] exists and is the first byte dropped. If it is a
  // UTF-8 continuation byte, the cut moves back to that character's lead byte: with max 200 and a
  // two-byte character at 199 and 200, 199 bytes are kept. The suffix is added on top of max.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

std::optional<std::string> unreadable_offer_reject(std::string_view text, std::string_view error) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Json* tag = member(*doc, "type");
  if (!tag || !tag->is_string() || tag->get_ref<const std::string&>() != "offer") return std::nullopt;
  // The nil id stays in place when the offer's id is absent, not a string, or unusable as text, so
  // the offer still gets an answer.
  std::string id = TransferId{}.to_string();
  if (const json::Json* v = member(*doc, "transfer_id"); v && v->is_string()) {
    const std::string& sent = v->get_ref<const std::string&>();
    if (auto parsed = TransferId::parse(sent))
      id = parsed->to_string();
    else if (sent.size() <= 64 && platform::utf8::is_valid(sent))
      id = sent;
  }
  // Written by hand because Reject holds a 16-byte TransferId and couldn't carry an id that isn't
  // a UUID. The field order has to stay in step with to_json.
  std::string out = "{\"type\":\"reject\",\"transfer_id\":";
  json::append_quoted(out, id);
  out += ",\"reason\":";
  json::append_quoted(out, "invalid offer: " + text_excerpt(platform::utf8::lossy(error)));
  out += '}';
  return out;
}

Result<std::string> to_json(const FileControlMessage& m) {
  std::string out = "{\"type\":";
  // Writes the leading comma itself, which works because "type" always comes first. The visitor
  // discards its result for transfer_id, since hex digits and hyphens are always valid UTF-8.
  auto field = [&out](std::string_view name, std::string_view value) -> platform::Status {
    if (!platform::utf8::is_valid(value)) return fail("invalid UTF-8 in field `{}`", name);
    out += ',';
    json::append_quoted(out, name);
    out += ':';
    json::append_quoted(out, value);
    return {};
  };
  auto st = std::visit(
      [&](const auto& v) -> platform::Status {
        using T = std::decay_t<decltype(v)>;
        const std::string id = v.transfer_id.to_string();
        if constexpr (std::is_same_v<T, FileControlMessage::Offer>) {
          out += "\"offer\"";
          (void)field("transfer_id", id);
          if (auto s = field("filename", v.filename); !s) return s;
          // The size goes out as a bare JSON number, the form get_u64 reads back, so it bypasses
          // field, which writes quoted strings.
          out += fmt::format(",\"size\":{}", v.size);
          return field("sha256", v.sha256);
        } else if constexpr (std::is_same_v<T, FileControlMessage::Accept>) {
          out += "\"accept\"";
          return field("transfer_id", id);
        } else if constexpr (std::is_same_v<T, FileControlMessage::Reject>) {
          out += "\"reject\"";
          (void)field("transfer_id", id);
          return field("reason", v.reason);
        } else if constexpr (std::is_same_v<T, FileControlMessage::Complete>) {
          out += "\"complete\"";
          return field("transfer_id", id);
        } else if constexpr (std::is_same_v<T, FileControlMessage::Done>) {
          out += "\"done\"";
          return field("transfer_id", id);
        } else {
          // Reached by whatever alternative the branches above don't name. A new variant that also
          // has a message member would compile and be sent as "error" unless it gets its own
          // branch.
          out += "\"error\"";
          (void)field("transfer_id", id);
          return field("message", v.message);
        }
      },
      m.value);
  if (!st) return std::unexpected(st.error());
  out += '}';
  return out;
}

// Unlike to_json this doesn't check the text fields for valid UTF-8 and so returns a plain string;
// they pass through debug_quoted, while ids are printed bare.
std::string debug_string(const FileControlMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        const std::string id = v.transfer_id.to_string();
        if constexpr (std::is_same_v<T, FileControlMessage::Offer>)
          return fmt::format("Offer {{ transfer_id: {}, filename: {}, size: {}, sha256: {} }}", id,
                             debug_quoted(v.filename), v.size, debug_quoted(v.sha256));
        else if constexpr (std::is_same_v<T, FileControlMessage::Accept>)
          return fmt::format("Accept {{ transfer_id: {} }}", id);
        else if constexpr (std::is_same_v<T, FileControlMessage::Reject>)
          return fmt::format("Reject {{ transfer_id: {}, reason: {} }}", id, debug_quoted(v.reason));
        else if constexpr (std::is_same_v<T, FileControlMessage::Complete>)
          return fmt::format("Complete {{ transfer_id: {} }}", id);
        else if constexpr (std::is_same_v<T, FileControlMessage::Done>)
          return fmt::format("Done {{ transfer_id: {} }}", id);
        else
          return fmt::format("Error {{ transfer_id: {}, message: {} }}", id, debug_quoted(v.message));
      },
      m.value);
}

// The payload is copied whole whatever its length, so keeping to kMaxFileChunkPayload is up to the
// caller.
std::vector<std::uint8_t> encode_file_chunk(const TransferId& id, std::uint64_t offset,
                                            std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kFileChunkHeaderLen + payload.size());
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  // Lowest byte first, independent of the machine's byte order: offset 300 (0x012C) is sent as 2C
  // 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<FileChunk> decode_file_chunk(std::span<const std::uint8_t> message) {
  if (message.size() < kFileChunkHeaderLen)
    return fail("chunk çok kısa: min {} byte, got {}", kFileChunkHeaderLen, message.size());
  FileChunk c;
  std::copy_n(message.begin(), 16, c.transfer_id.bytes.begin());
  // The widening cast must come before the shift, because a byte promotes to int and shifting that
  // by 32 or more is undefined.
  for (int i = 0; i < 8; ++i) c.offset |= static_cast<std::uint64_t>(message[16 + i]) << (8 * i);
  // A message of exactly 24 bytes gives an empty payload, not an error. The bytes aren't copied,
  // so the message buffer must outlive the returned chunk.
  c.payload = message.subspan(kFileChunkHeaderLen);
  return c;
}

}  // namespace vorlan
