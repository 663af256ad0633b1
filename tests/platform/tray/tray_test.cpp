// The tooltip cut of the tray layer: at most so many UTF-16 units, never inside a code point.

#include "platform/tray/tray.h"

#include <gtest/gtest.h>

namespace vorlan::platform::tray {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TooltipCut, KeepsWholeCodePointsWithinTheUnitBudget) {
  const std::string face = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units, four bytes
  const std::string a128(128, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"empty", "", 128, ""},
      {"exactly the budget", a128, 128, a128},
      {"one over", a128 + "b", 128, a128},
      {"two-byte letters count one unit each", repeat("ğ", 130), 128, repeat("ğ", 128)},
      {"ş and — are one unit each", "ş—ş", 2, "ş—"},
      {"a pair that would straddle the cut is left out", std::string(127, 'a') + face, 128, std::string(127, 'a')},
      {"a pair that fits is kept", std::string(126, 'a') + face + "z", 128, std::string(126, 'a') + face},
      {"a stray byte is one unit, kept as it is", "a\xFF" "b", 2, "a\xFF"},
      {"a truncated sequence at the end is kept byte by byte", "ab\xE2\x80", 4, "ab\xE2\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_to_utf16_units(c.text, c.max), c.expected) << c.name;
}

}  // namespace
}  // namespace vorlan::platform::tray
