/*
 * Checks the wire formats of a file transfer: transfer ids as text, the JSON control messages,
 * their debug text, and the binary chunk frame. The reader is tried on hand-written JSON, good and
 * bad, and the writer against exact text. Some of the writer's output is then fed back to the
 * reader, so that the two cannot drift apart. The fixed id and digest text below let the JSON
 * literals be compared with message values.
 */
#include "app/file_messages.h"

#include <gtest/gtest.h>

#include <set>

namespace vorlan {
namespace {

using F = FileControlMessage;

// Parsed while the program starts, before a test runs, so the cases that use it rely on the
// hyphenated lower-case form being readable.
const TransferId kId = *TransferId::parse("00112233-4455-6677-8899-aabbccddeeff");
// As long as a SHA-256 in hex, 64 digits. The reader does not insist on that length: below it also
// takes "x" and "".
const std::string kSha(64, 'a');

TEST(TransferId, ReadsTheStandardTextForms) {
  // Hyphens, letter case, braces and the urn prefix are only spelling: each form must give the
  // same 16 bytes as kId.
  for (const char* text : {"00112233-4455-6677-8899-aabbccddeeff", "00112233445566778899AABBCCDDEEFF",
                           "00112233-4455-6677-8899-AABBCCDDEEFF", "{00112233-4455-6677-8899-aabbccddeeff}",
                           "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"}) {
    auto id = TransferId::parse(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(*id, kId) << text;
  }
  // In order: nothing, half the digits, a letter past f, a hyphen one place early, the wrong
  // separator, no id at all, and a leading space, which is not trimmed.
  for (const char* text : {"", "0011223344556677", "00112233-4455-6677-8899-aabbccddeefg",
                           "0011223-34455-6677-8899-aabbccddeeff", "00112233_4455_6677_8899_aabbccddeeff",
                           "not-a-uuid", " 00112233445566778899aabbccddeeff"})
    EXPECT_FALSE(TransferId::parse(text).has_value()) << text;
  EXPECT_EQ(kId.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(TransferId, RandomIdsAreVersion4AndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = TransferId::random_v4();
    auto s = id.to_string();
    // Index 14 is the first digit of the third group (8 digits, a hyphen, 4 digits, a hyphen),
    // where a UUID keeps its version.
    EXPECT_EQ(s[14], '4') << s;
    // Index 19 opens the fourth group. Its top two bits are fixed at 10, which leaves the hex
    // digits 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  // The set drops duplicates, so a size of 100 means no two ids were alike.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(FileControlRead, AcceptsEveryVariant) {
  // Beyond one message of each variant, the cases fix what the reader tolerates: keys in another
  // order, an unknown extra field, a newline at the end, and a size of 2^64 - 1, which would lose
  // digits if it passed through a double.
  struct Case {
    std::string text;
    FileControlMessage want;
  } cases[] = {
      {R"({"type":"offer","transfer_id":"00112233-4455-6677-8899-aabbccddeeff","filename":"a.txt","size":5,"sha256":")" + kSha + "\"}",
       {F::Offer{kId, "a.txt", 5, kSha}}},
      {R"({"type":"offer","transfer_id":"00112233-4455-6677-8899-aabbccddeeff","filename":"a","size":0,"sha256":"x"})",
       {F::Offer{kId, "a", 0, "x"}}},
      {R"({"type":"offer","transfer_id":"00112233445566778899AABBCCDDEEFF","filename":"a","size":18446744073709551615,"sha256":""})",
       {F::Offer{kId, "a", 18446744073709551615ull, ""}}},
      {R"({"transfer_id":"00112233-4455-6677-8899-aabbccddeeff","type":"accept"})", {F::Accept{kId}}},
      {R"({"type":"reject","transfer_id":"00112233-4455-6677-8899-aabbccddeeff","reason":"too many transfers"})",
       {F::Reject{kId, "too many transfers"}}},
      {R"({"type":"complete","transfer_id":"00112233-4455-6677-8899-aabbccddeeff"})", {F::Complete{kId}}},
      {R"({"type":"done","transfer_id":"00112233-4455-6677-8899-aabbccddeeff","extra":[1,{"a":null}]})",
       {F::Done{kId}}},
      {"{\"type\":\"error\",\"transfer_id\":\"00112233-4455-6677-8899-aabbccddeeff\",\"message\":\"SHA256 mismatch\"}\n",
       {F::Error{kId, "SHA256 mismatch"}}},
  };
  for (const auto& c : cases) {
    auto r = parse_file_control(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().chain();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(FileControlRead, RefusesMalformedMessages) {
  // Spliced into the cases so that each message is wrong in just the one way its row is about.
  const std::string id = R"("transfer_id":"00112233-4455-6677-8899-aabbccddeeff")";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"not json", ""},
      {"{}", "missing field `type`"},
      {"{" + id + "}", "missing field `type`"},
      {R"({"type":"Accept",)" + id + "}", "unknown variant `Accept`"},
      {R"({"type":"accept"})", "missing field `transfer_id`"},
      {R"({"type":"offer",)" + id + R"(,"filename":"a","size":1})", "missing field `sha256`"},
      {R"({"type":"offer",)" + id + R"(,"filename":"a","size":-1,"sha256":""})", "out of range"},
      {R"({"type":"offer",)" + id + R"(,"filename":"a","size":1.5,"sha256":""})", "expected an integer"},
      {R"({"type":"offer",)" + id + R"(,"filename":"a","size":18446744073709551616,"sha256":""})", ""},
      {R"({"type":"offer",)" + id + R"(,"filename":7,"size":1,"sha256":""})", "expected a string"},
      {R"({"type":"accept","transfer_id":"no-uuid"})", "invalid UUID"},
      {R"({"type":"accept","transfer_id":12})", "expected a string"},
      {R"({"type":"accept",)" + id + "," + id + "}", "duplicate field `transfer_id`"},
      {R"({"type":"accept","type":"done",)" + id + "}", "duplicate field `type`"},
      {R"({"type":"reject",)" + id + "}", "missing field `reason`"},
      {R"({"type":"error",)" + id + R"(,"message":null})", "invalid type: null"},
      {R"({"type":"done",)" + id + "} trailing", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_file_control(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // An empty expected text is found in any string, so those rows check only that the message is
    // refused, not the wording.
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.text << ": " << r.error().display();
  }
}

TEST(FileControlWrite, IsCompactWithTheTagFirst) {
  // The whole text is compared, so field order, the absence of spaces and the escaping of quotes
  // are all part of the format.
  EXPECT_EQ(*to_json({F::Offer{kId, "a \"b\".txt", 1000, kSha}}),
            R"({"type":"offer","transfer_id":"00112233-4455-6677-8899-aabbccddeeff","filename":"a \"b\".txt","size":1000,"sha256":")" +
                kSha + "\"}");
  EXPECT_EQ(*to_json({F::Accept{kId}}), R"({"type":"accept","transfer_id":"00112233-4455-6677-8899-aabbccddeeff"})");
  EXPECT_EQ(*to_json({F::Reject{kId, "auto-accept disabled"}}),
            R"({"type":"reject","transfer_id":"00112233-4455-6677-8899-aabbccddeeff","reason":"auto-accept disabled"})");
  EXPECT_EQ(*to_json({F::Complete{kId}}), R"({"type":"complete","transfer_id":"00112233-4455-6677-8899-aabbccddeeff"})");
  EXPECT_EQ(*to_json({F::Done{kId}}), R"({"type":"done","transfer_id":"00112233-4455-6677-8899-aabbccddeeff"})");
  // The newline goes out as a backslash and an n, so the message stays on one line.
  EXPECT_EQ(*to_json({F::Error{kId, "line\nbreak"}}),
            R"({"type":"error","transfer_id":"00112233-4455-6677-8899-aabbccddeeff","message":"line\nbreak"})");
  // What the writer writes, the reader reads back.
  for (const F& m : {F{F::Offer{kId, "ç.txt", 0, kSha}}, F{F::Error{kId, "x"}}}) EXPECT_EQ(*parse_file_control(*to_json(m)), m);
  // The byte FF cannot occur in UTF-8. The writer has to fail and name the field instead of
  // producing JSON that a reader would reject.
  auto bad = to_json({F::Reject{kId, "\xFF"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "invalid UTF-8 in field `reason`");
}

TEST(FileControlDebug, NamesTheVariantAndItsFields) {
  // The id is printed bare, while text fields are quoted.
  EXPECT_EQ(debug_string({F::Accept{kId}}), "Accept { transfer_id: 00112233-4455-6677-8899-aabbccddeeff }");
  EXPECT_EQ(debug_string({F::Offer{kId, "a.txt", 5, "ab"}}),
            "Offer { transfer_id: 00112233-4455-6677-8899-aabbccddeeff, filename: \"a.txt\", size: 5, sha256: \"ab\" }");
  EXPECT_EQ(debug_string({F::Reject{kId, "r"}}), "Reject { transfer_id: 00112233-4455-6677-8899-aabbccddeeff, reason: \"r\" }");
}

TEST(FileChunk, LayoutIsIdThenLittleEndianOffsetThenPayload) {
  TransferId id;
  // Gives 00, 11, 22 up to ff: sixteen different bytes, so a swapped or reversed id would show in
  // the frame.
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  auto frame = encode_file_chunk(id, 65512, {});
  // 65512 is 0xFFE8, so the offset starts with e8 ff and six zero bytes follow. With no payload
  // the frame is just the header, 16 + 8 = 24 bytes.
  std::vector<std::uint8_t> want = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                    0xcc, 0xdd, 0xee, 0xff, 0xe8, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(frame, want);

  auto c = decode_file_chunk(frame);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->transfer_id, id);
  EXPECT_EQ(c->offset, 65512u);
  EXPECT_TRUE(c->payload.empty());

  std::vector<std::uint8_t> payload(kMaxFileChunkPayload, 0x5A);
  // The largest offset and the largest payload together: all eight offset bytes must survive, and
  // the frame must come to exactly the maximum length.
  auto full = encode_file_chunk(id, 0xFFFFFFFFFFFFFFFFull, payload);
  EXPECT_EQ(full.size(), kMaxFileChunkLen);
  auto d = decode_file_chunk(full);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->offset, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_TRUE(std::equal(d->payload.begin(), d->payload.end(), payload.begin(), payload.end()));
}

TEST(FileChunk, ShorterThanTheHeaderIsUndecodable) {
  // 23 is one byte short of the header. A frame of exactly 24 bytes is accepted, as the test above
  // shows with its empty payload.
  for (std::size_t n : {0u, 1u, 23u}) {
    std::vector<std::uint8_t> m(n, 1);
    auto r = decode_file_chunk(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "chunk çok kısa: min 24 byte, got " + std::to_string(n));
  }
}

}  // namespace
}  // namespace vorlan
