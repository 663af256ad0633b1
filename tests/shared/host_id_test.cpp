/*
 * Checks how host ID text becomes a HostId and how it is written back out. A table of inputs runs
 * through HostId::parse, and each row expects either the ten normalized digits or one exact error.
 * Separate tests fix the error texts and the full and masked forms.
 */
#include "shared/host_id.h"

#include <gtest/gtest.h>

namespace vorlan {
namespace {

struct ParseCase {
  const char* name;
  std::string input;
  std::variant<std::string, HostIdError> want;
};

// The length is counted in UTF-8 bytes after spaces and ASCII dashes are dropped, so got can
// exceed the number of visible characters.
HostIdError wrong_length(std::size_t got) { return {HostIdError::Kind::WrongLength, 10, got, 0}; }
HostIdError invalid(char32_t c) { return {HostIdError::Kind::InvalidChar, 10, 0, c}; }

class HostIdParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HostIdParse, NormalizesOrFails) {
  const auto& c = GetParam();
  auto got = HostId::parse(c.input);
  if (auto* digits = std::get_if<std::string>(&c.want)) {
    // gtest evaluates the streamed message only on failure, when the variant does hold the error;
    // on success this std::get would throw.
    ASSERT_TRUE(std::holds_alternative<HostId>(got)) << std::get<HostIdError>(got).to_string();
    EXPECT_EQ(std::get<HostId>(got).str(), *digits);
  } else {
    ASSERT_TRUE(std::holds_alternative<HostIdError>(got)) << std::get<HostId>(got).str();
    EXPECT_EQ(std::get<HostIdError>(got), std::get<HostIdError>(c.want));
  }
}

// Length is checked before content: ten fullwidth digits take 3 bytes each and fail as length 30,
// and two en dashes make 10 + 6 = 16. Inputs of exactly ten bytes reach the character check, such
// as eight digits plus the two bytes of U+00E9, and the first bad character is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Table, HostIdParse,
    ::testing::Values(
        ParseCase{"plain", "1234567890", "1234567890"},
        ParseCase{"display_form_padded", " 123-456-7890 ", "1234567890"},
        ParseCase{"space_groups", "123 456 7890", "1234567890"},
        ParseCase{"line_end", "1234567890\n", "1234567890"},
        ParseCase{"crlf_tab", "\t1234567890\r\n", "1234567890"},
        ParseCase{"no_break_space", "12345\u00A067890", "1234567890"},
        ParseCase{"ideographic_space", "123\u3000456\u30007890", "1234567890"},
        ParseCase{"next_line_and_narrow_nbsp", "\u0085123\u202F4567890\u2029", "1234567890"},
        ParseCase{"dashes_anywhere", "--12-34-56-78-90--", "1234567890"},
        ParseCase{"empty", "", wrong_length(0)},
        ParseCase{"nine", "123456789", wrong_length(9)},
        ParseCase{"eleven", "12345678901", wrong_length(11)},
        ParseCase{"twelve", "123456789012", wrong_length(12)},
        ParseCase{"underscores", "123_456_7890", wrong_length(12)},
        ParseCase{"fullwidth_digits",
                  "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19\uFF10", wrong_length(30)},
        ParseCase{"en_dashes_kept", "123\u2013456\u20137890", wrong_length(16)},
        ParseCase{"letters_after_digits", "12345abcde", invalid(U'a')},
        ParseCase{"letter_first", "a123456789", invalid(U'a')},
        ParseCase{"non_ascii_in_ten_bytes", "12345678\u00e9", invalid(U'\u00e9')},
        ParseCase{"arabic_indic_digits_count_bytes", "\u0661\u0662\u0663\u0664\u0665", invalid(U'\u0661')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostIdText, ErrorTexts) {
  EXPECT_EQ(wrong_length(9).to_string(), "host id uzunluğu yanlış: beklenen 10 hane, 9 geldi");
  EXPECT_EQ(invalid(U'a').to_string(), "host id'de geçersiz karakter: 'a' (sadece 0-9 izinli)");
  EXPECT_EQ(invalid(U'\u00e9').to_string(), "host id'de geçersiz karakter: '\u00e9' (sadece 0-9 izinli)");
}

TEST(HostIdText, DisplayAndMaskedForms) {
  auto id = std::get<HostId>(HostId::parse("9876543210"));
  EXPECT_EQ(format_host_id(id), "987-654-3210");
  EXPECT_EQ(fmt_masked_host_id(id), "HostId(******-3210)");
  // Plain fmt formatting gives the masked form too, so an ID put into a message shows just its
  // last four digits.
  EXPECT_EQ(fmt::format("{}", id), "HostId(******-3210)");
  auto other = std::get<HostId>(HostId::parse("0000003210"));
  EXPECT_EQ(fmt_masked_host_id(other), fmt_masked_host_id(id));  // first six digits never show
}

}  // namespace
}  // namespace vorlan
