// Which addresses the shell hands to the system's browser or mail program: web links with a
// host and mail addresses only; the program's own scheme, files, scripts and anything else stay
// refused, so a page can never make the system open them.

#include <gtest/gtest.h>

#include <QUrl>
#include <ostream>

#include "platform/webview/qt/external_links.h"

namespace vorlan::platform::webview::qt {
namespace {

struct Case {
  const char* url;
  bool external;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class ExternalLinks : public ::testing::TestWithParam<Case> {};

TEST_P(ExternalLinks, OnlyWebAndMailLinksLeaveTheProgram) {
  const Case& c = GetParam();
  EXPECT_EQ(is_external_link(QUrl(QString::fromUtf8(c.url))), c.external) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExternalLinks,
    ::testing::Values(Case{"https://vorlan.app/privacy", true}, Case{"http://127.0.0.1:8080/x?y=1#z", true},
                      Case{"HTTPS://VORLAN.APP/", true}, Case{"mailto:support@vorlan.app", true},
                      Case{"mailto:support@vorlan.app?subject=Hi", true}, Case{"mailto:", false},
                      Case{"mailto:nobody", false}, Case{"https:///no-host", false}, Case{"http:", false},
                      Case{"vorlan-app://localhost/index.html", false}, Case{"vorlan://auth/verify?token=1", false},
                      Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                      Case{"data:text/html,<b>x</b>", false}, Case{"ftp://example.com/file", false},
                      Case{"smb://server/share", false}, Case{"about:blank", false}, Case{"", false},
                      Case{"not a url at all", false}));

}  // namespace
}  // namespace vorlan::platform::webview::qt
