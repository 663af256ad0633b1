// vorlan-test-signaling: the loopback signaling server as a program, for the run script and the
// end-to-end tests.
//
//   vorlan-test-signaling [--port N] [--tls-cert FILE --tls-key FILE | --tls-test-ca DIR]
//                         [--ice-servers JSON] [--exit-on-stdin-eof] [--verbose]
//
// --tls-test-ca DIR makes a throw-away CA and a certificate for 127.0.0.1 and localhost in DIR
// (ca.pem, server.pem, server-key.pem) and serves wss/https with it; clients trust DIR/ca.pem.
//
// Prints "listening <port>" once it accepts connections. Ends on SIGTERM or SIGINT, on the
// command "quit", and when stdin closes if --exit-on-stdin-eof is given.
//
// Commands on stdin, one a line; each is answered with one line "ok[ <detail>]" or
// "error <text>". <client> is a peer ID, host:<host id>, #<index> (order of connection, from 0)
// or last.
//   send <client> <text>             a raw text frame (the rest of the line)
//   binary <client> <text>           the same bytes as a binary frame
//   ping <client> [payload]
//   flood <client> <count> <text>
//   close <client> <code> [reason]
//   drop <client>                    closes the TCP connection without a close frame
//   restart | offline | online       (restart and offline drop connections; add "close" to
//                                     send close frames 1001 instead)
//   register-ignore [times]          no answer to register_host
//   register-error <code> [message]  answer register_host with this error
//   register-normal
//   swallow <type> | delay <type> <ms> | outgoing-normal
//   ice-servers <status> <body>      the ICE-server answer from now on
//   ice-delay <ms>
//   wait-registered <host id> <ms>   answers "ok <peer id>" once the host is registered
//   clients                          answers "ok <n>", then n lines
//                                    "client <index> <peer id> <role> <host id> <state>"
//   quit

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/signaling_server.h"
#include "tests/support/test_certs.h"

namespace {

using vorlan::test::TestSignalingServer;
using Goodbye = TestSignalingServer::Goodbye;

std::mutex g_mu;
std::condition_variable g_cv;
bool g_quit = false;

void request_quit() {
  {
    std::lock_guard lock(g_mu);
    g_quit = true;
  }
  g_cv.notify_all();
}

void say(const std::string& line) {
  static std::mutex out_mu;
  std::lock_guard lock(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Splits off the first word of `rest` (separated by one or more spaces).
std::string next_word(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto end = rest.find(' ');
  std::string word(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return word;
}

std::optional<std::string> resolve_client(const TestSignalingServer& server, const std::string& which) {
  auto st = server.state();
  if (which == "last") {
    if (st.clients.empty()) return std::nullopt;
    return st.clients.back().peer_id;
  }
  if (which.starts_with("#")) {
    std::size_t index = 0;
    if (!parse_number(std::string_view(which).substr(1), index) || index >= st.clients.size()) return std::nullopt;
    return st.clients[index].peer_id;
  }
  if (which.starts_with("host:")) {
    const auto* c = st.host(which.substr(5));
    if (!c) return std::nullopt;
    return c->peer_id;
  }
  return which;
}

std::string result_line(const vorlan::platform::Status& st) { return st ? "ok" : "error " + st.error().chain(); }

void run_command(TestSignalingServer& server, const std::string& line) {
  std::string_view rest = line;
  std::string cmd = next_word(rest);
  if (cmd.empty()) return;

  auto with_client = [&](auto fn) {
    std::string which = next_word(rest);
    auto peer = resolve_client(server, which);
    if (!peer) return say("error no such client: " + which);
    say(result_line(fn(*peer)));
  };

  if (cmd == "quit") {
    say("ok");
    request_quit();
  } else if (cmd == "send") {
    with_client([&](const std::string& p) { return server.send_text(p, std::string(rest)); });
  } else if (cmd == "binary") {
    with_client([&](const std::string& p) { return server.send_binary(p, std::string(rest)); });
  } else if (cmd == "ping") {
    with_client([&](const std::string& p) { return server.send_ping(p, std::string(rest)); });
  } else if (cmd == "flood") {
    with_client([&](const std::string& p) -> vorlan::platform::Status {
      std::size_t count = 0;
      if (!parse_number(next_word(rest), count)) return vorlan::platform::fail("bad count");
      return server.flood(p, count, std::string(rest));
    });
  } else if (cmd == "close") {
    with_client([&](const std::string& p) -> vorlan::platform::Status {
      std::uint16_t code = 0;
      if (!parse_number(next_word(rest), code)) return vorlan::platform::fail("bad close code");
      return server.close(p, code, std::string(rest));
    });
  } else if (cmd == "drop") {
    with_client([&](const std::string& p) { return server.drop(p); });
  } else if (cmd == "restart" || cmd == "offline") {
    Goodbye how = next_word(rest) == "close" ? Goodbye::CloseFrame : Goodbye::Drop;
    say(result_line(cmd == "restart" ? server.restart(how) : server.go_offline(how)));
  } else if (cmd == "online") {
    say(result_line(server.go_online()));
  } else if (cmd == "register-ignore") {
    int times = -1;
    std::string word = next_word(rest);
    if (!word.empty() && !parse_number(word, times)) return say("error bad count");
    server.ignore_register_host(times);
    say("ok");
  } else if (cmd == "register-error") {
    std::string code = next_word(rest);
    if (code.empty()) return say("error missing code");
    server.fail_register_host(code, rest.empty() ? "refused by the test server" : std::string(rest));
    say("ok");
  } else if (cmd == "register-normal") {
    server.clear_register_fault();
    say("ok");
  } else if (cmd == "swallow") {
    server.set_outgoing_rule(next_word(rest), {.swallow = true});
    say("ok");
  } else if (cmd == "delay") {
    std::string type = next_word(rest);
    long ms = 0;
    if (!parse_number(next_word(rest), ms)) return say("error bad delay");
    server.set_outgoing_rule(type, {.delay = std::chrono::milliseconds(ms)});
    say("ok");
  } else if (cmd == "outgoing-normal") {
    server.clear_outgoing_rules();
    say("ok");
  } else if (cmd == "ice-servers") {
    unsigned status = 0;
    if (!parse_number(next_word(rest), status) || status < 100 || status > 999) return say("error bad status");
    server.set_ice_servers_response(status, std::string(rest));
    say("ok");
  } else if (cmd == "ice-delay") {
    long ms = 0;
    if (!parse_number(next_word(rest), ms)) return say("error bad delay");
    server.set_ice_servers_delay(std::chrono::milliseconds(ms));
    say("ok");
  } else if (cmd == "wait-registered") {
    std::string host_id = next_word(rest);
    long ms = 0;
    if (!parse_number(next_word(rest), ms)) return say("error bad timeout");
    auto peer = server.wait_for_registration(host_id, std::chrono::milliseconds(ms));
    say(peer ? "ok " + *peer : "error timeout");
  } else if (cmd == "clients") {
    auto st = server.state();
    say("ok " + std::to_string(st.clients.size()));
    for (const auto& c : st.clients) {
      say("client " + std::to_string(c.index) + " " + c.peer_id + " " + (c.role.empty() ? "-" : c.role) + " " +
          (c.host_id.empty() ? "-" : c.host_id) + " " + (c.open() ? "open" : "closed"));
    }
  } else {
    say("error unknown command: " + cmd);
  }
}

int usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: vorlan-test-signaling [--port N] [--tls-cert FILE --tls-key FILE | --tls-test-ca DIR] "
               "[--ice-servers JSON] [--exit-on-stdin-eof] [--verbose]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TestSignalingServer::Options options;
  std::uint16_t port = 0;
  bool exit_on_eof = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--port") {
      const char* v = value();
      if (!v || !parse_number(std::string_view(v), port)) return usage("--port needs a number from 0 to 65535");
    } else if (arg == "--tls-cert") {
      const char* v = value();
      if (!v) return usage("--tls-cert needs a file");
      options.tls_cert = v;
    } else if (arg == "--tls-key") {
      const char* v = value();
      if (!v) return usage("--tls-key needs a file");
      options.tls_key = v;
    } else if (arg == "--tls-test-ca") {
      const char* v = value();
      if (!v) return usage("--tls-test-ca needs a folder");
      auto certs = vorlan::test::make_test_cert_files(v);
      if (!certs) {
        std::fprintf(stderr, "vorlan-test-signaling: %s\n", certs.error().chain().c_str());
        return 1;
      }
      options.tls_cert = certs->server_cert;
      options.tls_key = certs->server_key;
    } else if (arg == "--ice-servers") {
      const char* v = value();
      if (!v) return usage("--ice-servers needs a JSON text");
      options.ice_servers_body = v;
    } else if (arg == "--exit-on-stdin-eof") {
      exit_on_eof = true;
    } else if (arg == "--verbose") {
      options.on_event = [](std::string_view e) {
        std::fprintf(stderr, "vorlan-test-signaling: %.*s\n", static_cast<int>(e.size()), e.data());
      };
    } else if (arg == "--help" || arg == "-h") {
      usage("the loopback signaling server for tests");
      return 0;
    } else {
      return usage(("unknown argument: " + arg).c_str());
    }
  }

  // Signals are taken by one thread with sigwait; every other thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  TestSignalingServer server(options);
  if (auto st = server.start(port); !st) {
    std::fprintf(stderr, "vorlan-test-signaling: %s\n", st.error().chain().c_str());
    return 1;
  }

  std::thread([signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    request_quit();
  }).detach();

  std::thread([&server, exit_on_eof] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      run_command(server, line);
    }
    if (exit_on_eof) request_quit();
  }).detach();

  say("listening " + std::to_string(server.port()));

  {
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_quit; });
  }
  server.stop();
  std::fflush(stdout);
  // The stdin and signal threads may still be blocked in their reads: leave without running
  // static destructors under them.
  std::_Exit(0);
}
