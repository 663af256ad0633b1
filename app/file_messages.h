#pragma once
// The messages of the "files" data channel: JSON text messages that negotiate and close a
// transfer (FileControlMessage) and binary messages that carry the file's bytes (FileChunk).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/error.h"

namespace vorlan {

using platform::Result;

// A transfer's UUID as 16 bytes in the order of its text form.
struct TransferId {
  std::array<std::uint8_t, 16> bytes{};

  // Any standard text form: hyphenated, 32 plain hex digits, braced, or "urn:uuid:" followed by
  // the hyphenated form; hex digits in either case.
  static std::optional<TransferId> parse(std::string_view text);
  // A random version-4 UUID.
  static TransferId random_v4();
  // Hyphenated, lower case (8-4-4-4-12).
  std::string to_string() const;
  // 32 lower-case hex digits.
  std::string simple() const;

  bool operator==(const TransferId&) const = default;
  auto operator<=>(const TransferId&) const = default;
};

struct FileControlMessage {
  struct Offer {
    TransferId transfer_id;
    std::string filename;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const Offer&) const = default;
  };
  struct Accept {
    TransferId transfer_id;
    bool operator==(const Accept&) const = default;
  };
  struct Reject {
    TransferId transfer_id;
    std::string reason;
    bool operator==(const Reject&) const = default;
  };
  struct Complete {
    TransferId transfer_id;
    bool operator==(const Complete&) const = default;
  };
  struct Done {
    TransferId transfer_id;
    bool operator==(const Done&) const = default;
  };
  struct Error {
    TransferId transfer_id;
    std::string message;
    bool operator==(const Error&) const = default;
  };

  using Variant = std::variant<Offer, Accept, Reject, Complete, Done, Error>;
  Variant value;

  const TransferId& transfer_id() const;
  bool operator==(const FileControlMessage&) const = default;
};

// Reads one text message; the error describes the first problem.
Result<FileControlMessage> parse_file_control(std::string_view text);
// The answer to a text that is an offer (a JSON object whose "type" is "offer") but does not read
// as one, `error` being the reader's text: a reject, in the form to_json writes, whose reason is
// "invalid offer: " and the error (cut to a short excerpt). Its transfer_id is the offer's, in
// the hyphenated form when it reads as a UUID, else as sent when it is a short text, else the
// nil UUID. None for any other text.
std::optional<std::string> unreadable_offer_reject(std::string_view text, std::string_view error);
// A text for a log line or a reason: as it is up to `max` bytes (cut on a character boundary),
// else its beginning followed by "… (N bytes)".
std::string text_excerpt(std::string_view text, std::size_t max = 200);
// Compact JSON, "type" first, then the fields in their order. Fails when a text field is not
// valid UTF-8 (it could not travel as a text message).
Result<std::string> to_json(const FileControlMessage& m);
// The form used in logs, for example `Accept { transfer_id: 00112233-... }`.
std::string debug_string(const FileControlMessage& m);

// FileChunk: 16 bytes of transfer id, 8 bytes of little-endian offset, then the payload.
inline constexpr std::size_t kFileChunkHeaderLen = 24;
inline constexpr std::size_t kMaxFileChunkLen = 65536;
inline constexpr std::size_t kMaxFileChunkPayload = kMaxFileChunkLen - kFileChunkHeaderLen;  // 65512

struct FileChunk {
  TransferId transfer_id;
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> payload;  // a view into the message it was read from
};

std::vector<std::uint8_t> encode_file_chunk(const TransferId& id, std::uint64_t offset,
                                            std::span<const std::uint8_t> payload);
// Reads a chunk; a message shorter than the header fails with
// "chunk çok kısa: min 24 byte, got {}". The upper size limit is the receiver's to apply.
Result<FileChunk> decode_file_chunk(std::span<const std::uint8_t> message);

}  // namespace vorlan
