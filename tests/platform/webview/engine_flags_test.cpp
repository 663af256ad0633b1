// The engine flags the shell keeps while the engine's sandbox is on: every switch that would turn
// the sandbox off is dropped, whatever its spelling; the rest pass unchanged and in order.

#include <gtest/gtest.h>

#include "platform/webview/shell.h"

namespace vorlan::platform::webview {
namespace {

TEST(EngineFlags, SwitchesThatTurnTheSandboxOffAreDropped) {
  struct Case {
    const char* flags;
    const char* kept;
    const char* removed;
  };
  const Case cases[] = {
      {"", "", ""},
      {"--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns",
       "--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns", ""},
      {"--no-sandbox", "", "--no-sandbox"},
      {" -no-sandbox\t--allow-loopback-in-peer-connection ", "--allow-loopback-in-peer-connection", "-no-sandbox"},
      {"--disable-seccomp-filter-sandbox --disable-namespace-sandbox --disable-setuid-sandbox --disable-gpu-sandbox",
       "", "--disable-seccomp-filter-sandbox --disable-namespace-sandbox --disable-setuid-sandbox --disable-gpu-sandbox"},
      {"--single-process --no-zygote --no-sandbox=1 --lang=de", "--lang=de", "--single-process --no-zygote --no-sandbox=1"},
      // A value that merely mentions the word is not the switch.
      {"--user-agent=no-sandbox --js-flags=--disable-sandbox", "--user-agent=no-sandbox --js-flags=--disable-sandbox", ""},
  };
  for (const Case& c : cases) {
    SandboxedFlags out = without_sandbox_off_flags(c.flags);
    EXPECT_EQ(out.flags, c.kept) << c.flags;
    EXPECT_EQ(out.removed, c.removed) << c.flags;
  }
}

}  // namespace
}  // namespace vorlan::platform::webview
