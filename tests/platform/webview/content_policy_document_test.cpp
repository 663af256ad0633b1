// A served document carries its content policy as the first element of its head, or is not
// served at all.

#include <gtest/gtest.h>

#include "platform/webview/assets.h"

namespace vorlan::platform::webview {
namespace {

TEST(DocumentPolicy, GoesFirstIntoTheHead) {
  auto out = with_content_policy("<!doctype html>\n<html><head>\n<script src=\"a.js\"></script></head><body></body></html>",
                                 "default-src 'self'; script-src 'sha256-x'");
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(*out,
            "<!doctype html>\n<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; "
            "script-src 'sha256-x'\">\n<script src=\"a.js\"></script></head><body></body></html>");
}

TEST(DocumentPolicy, RefusesWhatItCannotWriteSafely) {
  struct Case {
    const char* what;
    const char* html;
    const char* policy;
  } cases[] = {
      {"no head", "<html><body><script src=\"a.js\"></script></body></html>", "default-src 'self'"},
      {"a quote in the policy", "<html><head></head></html>", "default-src 'self'\"><script>x()</script>"},
      {"an angle bracket in the policy", "<html><head></head></html>", "default-src <x>"},
      {"an ampersand in the policy", "<html><head></head></html>", "default-src &quot;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(with_content_policy(c.html, c.policy));
  }
}

}  // namespace
}  // namespace vorlan::platform::webview
