/*
 * Pins the JSON text of the signaling protocol and the text forms of peer ids by calling the
 * conversion functions directly, with no server or connection. Server messages are read from a
 * table of good and bad inputs, then checked member by member; client messages are compared byte
 * for byte and read back. The last group checks that frames prepared for the log, and the errors
 * from failed reads, do not reveal a password proof. The tests share one fixed peer id and no
 * mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "app/signaling_client.h"

namespace vorlan {
namespace {

// Written in the lowercase hyphenated form that to_string produces, so it can serve both as input
// and as expected output.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
PeerId id() { return *PeerId::parse(kId); }

// The name becomes part of the generated test name, so it must be unique and use only letters,
// digits and underscores. The text is an owning string because many cases are built at run time.
struct ReadCase {
  const char* name;
  std::string text;
  bool readable;
};

class ServerMessageRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ServerMessageRead, ReadableOrNot) {
  auto r = read_server_message(GetParam().text);
  EXPECT_EQ(r.has_value(), GetParam().readable) << (r ? std::string("read") : r.error().display());
  if (!r) {
    // A refusal must also explain itself, since callers log or show this text.
    EXPECT_FALSE(r.error().display().empty());
  }
}

// The text passes through fmt, so literal braces are doubled and {} takes kId: {{"peer_id":"{}"}}
// becomes an object with one member. The runtime wrapper is needed because the format is not a
// compile-time constant, so a brace mistake throws when the case is built. Cases without an id
// skip this and use single braces.
std::string with_id(const char* fmt_text) { return fmt::format(fmt::runtime(fmt_text), kId); }

// Unknown members are passed over, but a repeated known member or a second type is refused, as is
// anything but white space after the object. The line index must fit 32 unsigned bits: 4294967295
// is read and 4294967296 is not. Tags and kinds are matched with their exact case.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerMessageRead,
    ::testing::Values(
        ReadCase{"late_tag_and_unknown_member",
                 with_id(R"({{"host_peer_id":"{}","extra":[1,{{"a":[null]}}],"type":"host_ready"}})"), true},
        ReadCase{"white_space_around", with_id(" \t\r\n{{\"type\":\"host_registered\",\"peer_id\":\"{}\"}}\n"), true},
        ReadCase{"tag_in_capitals", with_id(R"({{"type":"HOST_REGISTERED","peer_id":"{}"}})"), false},
        ReadCase{"string_instead_of_object", R"("host_registered")", false},
        ReadCase{"number_instead_of_object", "42", false},
        ReadCase{"array_form_not_taken", with_id(R"(["host_registered","{}"])"), false},
        ReadCase{"two_objects", with_id(R"({{"type":"host_registered","peer_id":"{}"}}{{}})"), false},
        ReadCase{"trailing_garbage", with_id(R"({{"type":"host_registered","peer_id":"{}"}} x)"), false},
        ReadCase{"missing_type", with_id(R"({{"peer_id":"{}"}})"), false},
        ReadCase{"second_type", with_id(R"({{"type":"host_registered","type":"host_ready","peer_id":"{}"}})"), false},
        ReadCase{"known_member_twice", with_id(R"({{"type":"host_registered","peer_id":"{0}","peer_id":"{0}"}})"), false},
        ReadCase{"unknown_type", R"({"type":"welcome"})", false},
        ReadCase{"empty_object", "{}", false},
        ReadCase{"not_json", "hello", false},
        ReadCase{"empty_text", "", false},
        ReadCase{"peer_id_not_uuid", R"({"type":"host_registered","peer_id":"abc"})", false},
        ReadCase{"peer_id_number", R"({"type":"host_registered","peer_id":5})", false},
        ReadCase{"sdp_kind_pranswer", with_id(R"({{"type":"sdp","from":"{}","sdp":"v=0","kind":"pranswer"}})"), false},
        ReadCase{"sdp_kind_capital", with_id(R"({{"type":"sdp","from":"{}","sdp":"v=0","kind":"Offer"}})"), false},
        ReadCase{"sdp_without_kind", with_id(R"({{"type":"sdp","from":"{}","sdp":"v=0"}})"), false},
        ReadCase{"sdp_nested_description", with_id(R"({{"type":"sdp","from":"{}","sdp":{{"sdp":"v=0"}},"kind":"offer"}})"), false},
        ReadCase{"index_too_large",
                 with_id(R"({{"type":"ice_candidate","from":"{}","candidate":"c","sdp_m_line_index":4294967296}})"), false},
        ReadCase{"index_negative",
                 with_id(R"({{"type":"ice_candidate","from":"{}","candidate":"c","sdp_m_line_index":-1}})"), false},
        ReadCase{"index_fraction",
                 with_id(R"({{"type":"ice_candidate","from":"{}","candidate":"c","sdp_m_line_index":0.5}})"), false},
        ReadCase{"index_max",
                 with_id(R"({{"type":"ice_candidate","from":"{}","candidate":"c","sdp_m_line_index":4294967295}})"), true},
        ReadCase{"error_unknown_code", R"({"type":"error","code":"teapot","message":"m"})", false},
        ReadCase{"error_without_message", R"({"type":"error","code":"rate_limited"})", false},
        ReadCase{"proof_wrong_kind", with_id(R"({{"type":"viewer_connected","viewer_peer_id":"{}","password_proof":7}})"), false},
        ReadCase{"deep_nesting", "{\"type\":\"host_ready\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerMessageRead, MembersAndOptionals) {
  auto hr = read_server_message(with_id(R"({{"host_peer_id":"{}","extra":[1,{{"a":2}}],"type":"host_ready"}})"));
  ASSERT_TRUE(hr);
  EXPECT_EQ(std::get<server_msg::HostReady>(*hr).host_peer_id, id());

  // An explicit null and an absent member must read the same. The fragment brings its own leading
  // comma, so the empty one still leaves valid JSON.
  for (const char* proof_member : {R"(,"password_proof":null)", ""}) {
    auto vc = read_server_message(
        fmt::format(R"({{"type":"viewer_connected","viewer_peer_id":"{}"{}}})", kId, proof_member));
    ASSERT_TRUE(vc) << vc.error().display();
    EXPECT_EQ(std::get<server_msg::ViewerConnected>(*vc).password_proof, std::nullopt);
  }
  auto empty_proof = read_server_message(with_id(R"({{"type":"viewer_connected","viewer_peer_id":"{}","password_proof":""}})"));
  ASSERT_TRUE(empty_proof);
  // An empty string is a value that was sent, so it must not collapse into the nullopt that an
  // absent proof gives.
  EXPECT_EQ(std::get<server_msg::ViewerConnected>(*empty_proof).password_proof, std::optional<std::string>(""));

  auto ice = read_server_message(with_id(R"({{"type":"ice_candidate","from":"{}","candidate":"candidate:1"}})"));
  ASSERT_TRUE(ice);
  const auto& c = std::get<server_msg::IceCandidate>(*ice);
  // Absent optional members do not fail the read and get no default such as an index of 0, which
  // would be a real line.
  EXPECT_EQ(c.sdp_mid, std::nullopt);
  EXPECT_EQ(c.sdp_m_line_index, std::nullopt);

  auto err = read_server_message(R"({"type":"error","code":"host_id_in_use","message":"taken"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(std::get<server_msg::Error>(*err).code, SignalingErrorCode::HostIdInUse);
  EXPECT_EQ(std::get<server_msg::Error>(*err).message, "taken");
}

TEST(PeerIdText, ReadsEveryStandardFormWritesOne) {
  // Uppercase, unhyphenated, braced and URN spellings all name the same id, and writing any of
  // them back gives kId.
  for (const char* form : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    auto p = PeerId::parse(form);
    ASSERT_TRUE(p) << form;
    EXPECT_EQ(p->to_string(), kId) << form;
  }
  // In order: empty, one digit short, a non-hex digit, a hyphen one place off, and braces around
  // the unhyphenated form, which are accepted only around the hyphenated one.
  for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g",
                          "0f8fad5bd-9cb-469f-a165-70867728950e", "{0f8fad5bd9cb469fa16570867728950e}"})
    EXPECT_FALSE(PeerId::parse(bad)) << bad;
}

// Comparing whole strings fixes member order, spacing and escaping as well as the values, so
// reordering members in the writer fails here even though the JSON would mean the same.
TEST(ClientMessageWrite, ExactBytes) {
  struct Case {
    SignalingClientMessage m;
    std::string want;
  };
  std::vector<Case> cases = {
      {client_msg::RegisterHost{"1234567890", std::nullopt}, R"({"type":"register_host","host_id":"1234567890"})"},
      {client_msg::RegisterHost{"1234567890", "dev"}, R"({"type":"register_host","host_id":"1234567890","device_id":"dev"})"},
      {client_msg::ConnectToHost{"1234567890", "$argon2id$v=19$x"},
       R"({"type":"connect_to_host","host_id":"1234567890","password_proof":"$argon2id$v=19$x"})"},
      {client_msg::Sdp{*PeerId::parse("0F8FAD5BD9CB469FA16570867728950E"), "v=0\r\n\"q\"\\ é/\x7f", SdpKind::Offer},
       "{\"type\":\"sdp\",\"target\":\"" + std::string(kId) +
           "\",\"sdp\":\"v=0\\r\\n\\\"q\\\"\\\\ é/\x7f\",\"kind\":\"offer\"}"},
      {client_msg::IceCandidate{id(), "c\x01\b\f\t", std::nullopt, 0},
       "{\"type\":\"ice_candidate\",\"target\":\"" + std::string(kId) +
           "\",\"candidate\":\"c\\u0001\\b\\f\\t\",\"sdp_m_line_index\":0}"},
      {client_msg::IceCandidate{id(), "c", "0", 4294967295u},
       "{\"type\":\"ice_candidate\",\"target\":\"" + std::string(kId) +
           "\",\"candidate\":\"c\",\"sdp_mid\":\"0\",\"sdp_m_line_index\":4294967295}"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_client_message(c.m), c.want);
}

// Client messages are normally only written on this side and server messages only read, so this
// exercises the opposite functions, which must agree on the same text.
TEST(ClientMessageWrite, RoundTripsThroughTheOtherDirection) {
  SignalingClientMessage m = client_msg::IceCandidate{id(), "candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 1};
  auto back = read_client_message(write_client_message(m));
  ASSERT_TRUE(back);
  const auto& c = std::get<client_msg::IceCandidate>(*back);
  EXPECT_EQ(c.target, id());
  EXPECT_EQ(c.sdp_mid, "0");
  EXPECT_EQ(c.sdp_m_line_index, 1u);
  SignalingServerMessage s = server_msg::ViewerConnected{id(), std::nullopt};
  EXPECT_EQ(write_server_message(s), "{\"type\":\"viewer_connected\",\"viewer_peer_id\":\"" + std::string(kId) + "\"}");
}

TEST(LoggableFrame, MasksProofsAndCutsLength) {
  // The frame breaks off into invalid text after the proof, so masking cannot depend on a
  // successful parse. The spaces around the colon are kept and just the value is replaced.
  auto masked = loggable_frame(R"({"type":"viewer_connected","password_proof" : "$argon2id$v=19$m=19456$c2FsdA$aGFzaA", x)");
  EXPECT_EQ(masked.find("argon2id"), std::string::npos);
  EXPECT_NE(masked.find(R"("password_proof" : "***")"), std::string::npos);
  // The escaped quote belongs to the value. Ending the mask there would leave the word after it in
  // the log, and running too far would swallow the k member.
  auto escaped = loggable_frame(R"({"password_proof":"a\"secret","k":1})");
  EXPECT_EQ(escaped.find("secret"), std::string::npos);
  EXPECT_NE(escaped.find(R"("k":1)"), std::string::npos);
  // 10 << 20 is 10485760, the size the shortened text must still report so that a reader of the
  // log can tell how large the frame was.
  auto big = loggable_frame(std::string(10 << 20, 'x'));
  EXPECT_LT(big.size(), 1200u);
  EXPECT_NE(big.find("(10485760 bytes)"), std::string::npos);
  EXPECT_EQ(loggable_frame("{}"), "{}");
}

TEST(LoggableFrame, MasksEveryKeySpellingAndUnfinishedValues) {
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      {"escaped underscore", R"({"password\u005fproof":"secret1"})"},
      {"escaped letters", R"({"\u0070assword_proo\u0066" : "secret1"})"},
      {"value never closes", R"({"type":"viewer_connected","password_proof":"secret1)"},
      {"quotes out of pair", R"({"a":"x"y","password_proof":"secret1","b":1})"},
      {"two proofs", R"({"password_proof":"secret1","password_proof":"secret1"})"},
  };
  for (const auto& c : cases) {
    auto logged = loggable_frame(c.frame);
    EXPECT_EQ(logged.find("secret1"), std::string::npos) << c.name << ": " << logged;
    // Requires the mask itself, so cutting the proof out without a trace would not pass.
    EXPECT_NE(logged.find("***"), std::string::npos) << c.name << ": " << logged;
  }
  // A member that only resembles the key keeps its value.
  EXPECT_NE(loggable_frame(R"({"password_proofs":"kept"})").find("kept"), std::string::npos);
}

TEST(LoggableFrame, ReaderErrorsNeverQuoteTheProof) {
  // A raw control character, bad UTF-8 and a missing quote inside the proof all fail the read; the error
  // text names where, never what.
  const std::string frames[] = {
      "{\"type\":\"viewer_connected\",\"viewer_peer_id\":\"" + std::string(kId) +
          "\",\"password_proof\":\"$argon2id$secret1\n\"}",
      "{\"type\":\"viewer_connected\",\"password_proof\":\"$argon2id$secret1\xff\"}",
      "{\"type\":\"viewer_connected\",\"password_proof\":\"$argon2id$secret1",
  };
  // The first frame has all its members, so its refusal comes from the raw newline within the
  // proof. A parser message that quoted the text around the error would carry secret1 along, while
  // a column number still lets a maintainer find the place.
  for (const auto& f : frames) {
    auto read = read_server_message(f);
    ASSERT_FALSE(read) << f;
    auto text = read.error().display();
    EXPECT_EQ(text.find("secret1"), std::string::npos) << text;
    EXPECT_NE(text.find("column"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vorlan
