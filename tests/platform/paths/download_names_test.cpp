// Saving a file whose name comes from elsewhere: no folder parts, "..", control characters or
// reserved device names get through, and a free name is reserved so nothing is replaced.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <ostream>
#include <string>

#include "platform/paths/download_names.h"
#include "tests/support/paths.h"

namespace vorlan::platform::paths {
namespace {

struct NameCase {
  std::string offered;
  std::string want;
};

// Readable test names: the offered name, with every byte outside printable ASCII as \xNN.
void PrintTo(const NameCase& c, std::ostream* os) {
  for (unsigned char ch : c.offered) {
    if (ch >= 0x21 && ch < 0x7f) *os << ch;
    else *os << fmt::format("\\x{:02x}", ch);
  }
}

class SafeName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeName, IsWhatGetsSaved) { EXPECT_EQ(safe_file_name(GetParam().offered), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Offered, SafeName,
    ::testing::Values(NameCase{"report.pdf", "report.pdf"},                      //
                      NameCase{"../../.bashrc", "bashrc"},                       // folder parts and hidden
                      NameCase{"..\\..\\Windows\\evil.exe", "evil.exe"},         // the other separator
                      NameCase{"/etc/passwd", "passwd"},                         //
                      NameCase{"..", "download"},                                //
                      NameCase{"a..b...txt", "a.b.txt"},                         // no ".." left
                      NameCase{".._.._evil_ .txt", "_._evil_ .txt"},             //
                      NameCase{".", "download"},                                 //
                      NameCase{"", "download"},                                  //
                      NameCase{"dir/", "download"},                              // nothing after the folder
                      NameCase{"a\nb\tc\x7f" "d.txt", "abcd.txt"},               // control characters
                      NameCase{std::string("nul\0byte.txt", 12), "nulbyte.txt"},  // an embedded NUL
                      NameCase{"bad\xff\xfe.txt", "bad.txt"},                    // ill-formed UTF-8
                      NameCase{"a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},   //
                      NameCase{"CON", "_CON"},                                   // reserved names
                      NameCase{"con.txt", "_con.txt"},                           //
                      NameCase{"Lpt9.tar.gz", "_Lpt9.tar.gz"},                   //
                      NameCase{"CONSOLE.txt", "CONSOLE.txt"},                    // only the exact names
                      NameCase{"name. . ", "name"},                              // trailing dots and spaces
                      NameCase{"photo\u202Egnp.desktop", "photognp.desktop"},  // bidirectional override
                      NameCase{"\u2066a\u2069\u200Fb\u061C.txt", "ab.txt"},       // isolates and marks
                      NameCase{"zero\u200Bwidth\u2060\uFEFF.txt", "zerowidth.txt"},  // invisible ones
                      NameCase{"soft\u00ADhy.txt", "softhy.txt"},                  // soft hyphen
                      NameCase{"tag\U000E0041\U000E007F.txt", "tag.txt"},          // tag characters
                      NameCase{"\u202E", "download"},                               // nothing else
                      NameCase{"résumé ñ.txt", "résumé ñ.txt"}));                // letters stay

TEST(SafeName, LongNamesKeepTheirExtensionWithinTheLimit) {
  std::string stem(300, 'a');
  std::string got = safe_file_name(stem + ".txt");
  EXPECT_EQ(got.size(), kMaxSavedNameBytes);
  EXPECT_EQ(got.substr(got.size() - 4), ".txt");
  // a cut never splits a character: 200 two-byte letters
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";
  got = safe_file_name(wide + ".txt");
  EXPECT_LE(got.size(), kMaxSavedNameBytes);
  EXPECT_EQ(got.substr(got.size() - 4), ".txt");
  EXPECT_EQ((got.size() - 4) % 2, 0u);
}

TEST(NumberedName, PutsTheNumberBeforeTheExtension) {
  EXPECT_EQ(numbered_name("a.txt", 0), "a.txt");
  EXPECT_EQ(numbered_name("a.txt", 1), "a (1).txt");
  EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_name("README", 3), "README (3)");
  EXPECT_EQ(numbered_name(std::string(255, 'x') , 4).size(), kMaxSavedNameBytes);
}

TEST(ReserveFreeName, NeverReplacesAFileOrFollowsALink) {
  test::TempDir dir;
  {
    std::ofstream(dir.path() / "a.txt") << "mine";
  }
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "a (1).txt");
  auto got = reserve_free_name(dir.path(), "a.txt");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->filename(), "a (2).txt");
  EXPECT_TRUE(std::filesystem::exists(*got));
  std::ifstream in(dir.path() / "a.txt");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "mine");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  // the reservation holds the name for the next one
  auto next = reserve_free_name(dir.path(), "a.txt");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->filename(), "a (3).txt");
}

TEST(ReserveFreeName, FailsForAMissingFolder) {
  test::TempDir dir;
  auto got = reserve_free_name(dir.path() / "missing", "a.txt");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().display().find("cannot create"), std::string::npos);
}

}  // namespace
}  // namespace vorlan::platform::paths
