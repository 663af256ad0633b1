// How a command's byte result is cut for the page: one piece up to kWhole bytes, pieces of
// kPiece bytes above it, the last one shorter; every byte in exactly one piece, each piece
// handed out once, and nothing for a path that was never offered or is spent.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <memory>
#include <ostream>
#include <vector>

#include "platform/webview/qt/qt_shell.h"

namespace vorlan::platform::webview::qt {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

struct Case {
  std::size_t size;
  std::vector<std::size_t> pieces;  // the lengths, in order
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.size << " bytes"; }

// Offered bytes expire by a timer of the main thread's, so the tests run with an application.
class ByteResultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "byte_results_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
};

class ByteResultPieces : public ByteResultsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ByteResultPieces, EveryByteIsInExactlyOnePieceAndEachPieceGoesOnce) {
  const Case& c = GetParam();
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(c.size);
  QObject context;
  ByteResults results;
  const QString path = results.offer(bytes, &context);
  ASSERT_TRUE(path.startsWith(QLatin1String(ByteResults::kPrefix)));

  const std::size_t piece = ByteResults::piece_size(c.size);
  std::size_t covered = 0;
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    const QString at = path + QLatin1Char('/') + QString::number(i);
    auto got = results.take(at);
    ASSERT_TRUE(got) << "piece " << i;
    EXPECT_EQ(got->bytes.get(), bytes.get()) << "served without a copy";
    EXPECT_EQ(got->offset, i * piece);
    EXPECT_EQ(got->offset, covered);
    EXPECT_EQ(got->length, c.pieces[i]) << "piece " << i;
    covered += got->length;
    EXPECT_FALSE(results.take(at)) << "piece " << i << " a second time";
  }
  EXPECT_EQ(covered, c.size);
  EXPECT_FALSE(results.take(path + QLatin1Char('/') + QString::number(c.pieces.size()))) << "past the last piece";
  EXPECT_FALSE(results.take(path + QStringLiteral("/0"))) << "a spent result";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ByteResultPieces,
    ::testing::Values(Case{0, {0}}, Case{1, {1}}, Case{3 * 1000 * 1000 + 7, {3 * 1000 * 1000 + 7}},
                      Case{ByteResults::kWhole, {ByteResults::kWhole}},
                      Case{ByteResults::kWhole + 1, {16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB,
                                                     16 * kMiB, 16 * kMiB, 1}},
                      Case{ByteResults::kWhole + 16 * kMiB, std::vector<std::size_t>(9, 16 * kMiB)}));

TEST_F(ByteResultsTest, APathThatWasNeverOfferedGivesNothing) {
  QObject context;
  ByteResults results;
  const QString path = results.offer(std::make_shared<std::vector<std::uint8_t>>(10), &context);
  const QString other = QString::fromLatin1(ByteResults::kPrefix) + QString(32, QLatin1Char('0'));
  for (const QString& at : {other + QStringLiteral("/0"), path, path + QStringLiteral("/x"), path + QStringLiteral("/-1"),
                            path + QStringLiteral("/0/0"), QStringLiteral("/0")}) {
    EXPECT_FALSE(results.take(at)) << at.toStdString();
  }
  EXPECT_TRUE(results.take(path + QStringLiteral("/0")));
}

}  // namespace
}  // namespace vorlan::platform::webview::qt
