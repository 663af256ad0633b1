// The WebSocket and HTTPS clients share one TLS set-up and one time limit that covers the
// name look-up too.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/net/ws.h"
#include "tests/support/paths.h"
#include "tests/support/signaling_server.h"
#include "tests/support/test_certs.h"

namespace vorlan::platform::net {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

// A TLS signaling server (wss and https on one port) whose certificate a private authority
// signed; VORLAN_TLS_CA_FILE names that authority only while `trust` is set.
class PrivateAuthority : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = test::make_test_cert_files(dir.path());
    ASSERT_TRUE(files) << files.error().chain();
    certs = *files;
    // The server is built here and not with the fixture, because its options need certificate
    // files that have only just been written.
    server.emplace(test::TestSignalingServer::Options{.tls_cert = certs.server_cert, .tls_key = certs.server_key});
    ASSERT_TRUE(server->start());
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the variable is cleared for the tests that
    // follow.
    unsetenv("VORLAN_TLS_CA_FILE");
    runtime.shutdown();
    server->stop();
  }
  void trust(bool on) {
    if (on)
      setenv("VORLAN_TLS_CA_FILE", certs.ca_cert.c_str(), 1);
    else
      unsetenv("VORLAN_TLS_CA_FILE");
  }
  std::string url(const char* scheme, const char* host, const char* path) {
    // The port is asked from the running server, so call this only after SetUp.
    return std::string(scheme) + "://" + host + ":" + std::to_string(server->port()) + path;
  }
  Result<std::shared_ptr<WsConnection>> ws(const std::string& text) {
    auto u = parse_url(text);
    if (!u) return std::unexpected(u.error());
    // Two results are nested here: the outer one fails when the 20 s wait does, the inner one is
    // the outcome of the connect itself. Returning *r passes on the inner result, so callers see
    // both kinds of failure in the same way.
    auto r = rt::block_on(runtime.executor(), ws_connect(*u), 20s);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  Result<http::Response> get(const std::string& text) {
    auto r = rt::block_on(runtime.executor(), http::get(text), 20s);
    if (!r) return std::unexpected(r.error());
    return *r;
  }

  test::TempDir dir;
  test::TestCertFiles certs;
  std::optional<test::TestSignalingServer> server;
  // Declared after the server, so the runtime is destroyed before it.
  rt::Runtime runtime{2, 1};
};

TEST_F(PrivateAuthority, BothClientsTrustItOnlyWhenNamedForAHostNameAndAnAddress) {
  // A certificate is matched differently against a host name and a numeric address, so both forms
  // are tried with both clients.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    trust(false);
    auto ws_refused = ws(url("wss", host, "/ws"));
    ASSERT_FALSE(ws_refused.has_value()) << host;
    EXPECT_NE(ws_refused.error().display().find("certificate verify failed"), std::string::npos)
        << ws_refused.error().chain();
    auto get_refused = get(url("https", host, "/ice-servers"));
    ASSERT_FALSE(get_refused.has_value()) << host;
    EXPECT_NE(get_refused.error().display().find("certificate verify failed"), std::string::npos)
        << get_refused.error().chain();

    // The same process is refused first and accepted now, so the variable has to be read anew for
    // later connections and not just once at start-up.
    trust(true);
    auto ws_ok = ws(url("wss", host, "/ws"));
    ASSERT_TRUE(ws_ok.has_value()) << host << ": " << ws_ok.error().chain();
    // 101 is the HTTP status for switching protocols, the answer to a successful WebSocket
    // upgrade.
    EXPECT_EQ((*ws_ok)->handshake_status(), 101u);
    auto get_ok = get(url("https", host, "/ice-servers"));
    ASSERT_TRUE(get_ok.has_value()) << host << ": " << get_ok.error().chain();
    EXPECT_EQ(get_ok->status, 200u);
  }
}

TEST_F(PrivateAuthority, AnUnreadableAuthorityFileFailsBeforeAnyConnection) {
  setenv("VORLAN_TLS_CA_FILE", (dir.path() / "missing.pem").c_str(), 1);
  auto w = ws(url("wss", "localhost", "/ws"));
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().display().find("missing.pem could not be loaded"), std::string::npos) << w.error().chain();
  auto g = get(url("https", "localhost", "/ice-servers"));
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().display().find("missing.pem could not be loaded"), std::string::npos) << g.error().chain();
  // The error text alone would not show when the load failed; the count proves that neither client
  // had opened a connection by then.
  EXPECT_EQ(server->state().tcp_connections, 0u);
}

// --- a name look-up that never ends ---

// In a child process: private mount and network namespaces whose only name server is a
// socket on 127.0.0.1:53 that never answers, so getaddrinfo waits for a minute.
// Exit codes: 0 as expected, 1 a wrong result (printed), 77 no namespaces here.
[[noreturn]] void child_with_silent_name_server() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) _exit(77);
  // Without this, the bind mount below could spread from the new namespace back to the host and
  // replace its resolver settings.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
  char conf[] = "/tmp/vorlan-resolv-XXXXXX";
  int fd = mkstemp(conf);
  if (fd < 0) _exit(77);
  // One server, 30 s for each try and two tries give the minute of waiting, far beyond the limits
  // under test.
  const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(77);
  close(fd);
  if (mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) _exit(77);
  // The bind mount keeps the file itself alive, so its name in /tmp can go at once.
  unlink(conf);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  ifr.ifr_flags = IFF_UP | IFF_RUNNING;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(77);
  // An address besides 127.0.0.1, or getaddrinfo (AI_ADDRCONFIG) gives up without asking.
  if (std::system("ip addr add 10.200.0.1/32 dev lo 2>/dev/null") != 0) _exit(77);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is bound but never read. With no socket on the port the kernel would report it
  // unreachable, and the look-up would fail quickly instead of hanging.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(77);

  // The runtime is never shut down: its resolver thread is still inside getaddrinfo.
  auto* runtime = new rt::Runtime(2, 1);
  auto url = parse_url("ws://vorlan-lookup.test:8080/ws");
  auto start = std::chrono::steady_clock::now();
  // The 300 ms limit is the one under test; the 20 s only stop the child from waiting without end
  // if that limit does not cover the look-up.
  auto w = rt::block_on(runtime->executor(), ws_connect(*url, {.handshake_limit = 300ms}), 20s);
  auto ws_took = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  auto g = rt::block_on(runtime->executor(), http::get("http://vorlan-lookup.test:8080/ice-servers", {.timeout = 300ms}), 20s);
  auto get_took = std::chrono::steady_clock::now() - start;
  bool ok = true;
  // Three things must hold: block_on itself finished, the connect failed with its own time-out
  // text, and it took at most 3 s. That leaves a slow machine ample room above 300 ms and is still
  // far below the resolver's minute.
  if (!w || w->has_value() || w->error().display() != "connect timed out" || ws_took > 3s) {
    std::fprintf(stderr, "ws_connect: %s after %lld ms\n",
                 !w ? w.error().chain().c_str() : w->has_value() ? "connected" : w->error().chain().c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ws_took).count()));
    ok = false;
  }
  if (!g || g->has_value() || g->error().display() != "timed out after 300 ms" || get_took > 3s) {
    std::fprintf(stderr, "http get: %s after %lld ms\n",
                 !g ? g.error().chain().c_str() : g->has_value() ? "answered" : g->error().chain().c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(get_took).count()));
    ok = false;
  }
  std::fflush(stderr);
  // _exit skips destructors and exit handlers, which matters in a forked copy of the test program
  // with a thread still stuck in the resolver. It does not flush stdio either, hence the fflush
  // before it.
  _exit(ok ? 0 : 1);
}

TEST(ConnectBound, CoversANameLookUpThatNeverEnds) {
  // The namespaces and the stuck thread stay in the child, so the other tests keep their network
  // and resolver settings.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) child_with_silent_name_server();
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // With WNOHANG waitpid returns 0 while the child is still running, so the parent can watch its
  // own deadline between polls.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child so that it does not remain as a zombie.
      waitpid(pid, &status, 0);
      FAIL() << "the connects were still waiting after 30 s";
    }
    std::this_thread::sleep_for(20ms);
  }
  // A child ended by a signal has no exit code, so this must hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private namespaces here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorlan::platform::net
