/*
 * Passes a link from one copy of the program to another that is already running, over a Unix
 * stream socket. The sender connects, writes the link, ends its writing side and waits for a short
 * answer; that end of writing is the only mark of where the link stops. On the receiving side one
 * thread accepts connections in turn, checks the peer's user and the link, answers, and then runs
 * the callback. Starting the receiver does not create the socket's folder, so that has to exist
 * beforehand.
 */
#include "platform/deeplink/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "platform/paths/fd.h"

namespace vorlan::platform::deeplink {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAccepted = "ok\n";
constexpr std::string_view kRefused = "refused\n";

using paths::Fd;

std::string errno_text(int e) { return std::strerror(e); }

// The path and its closing zero must both fit in sun_path. A longer one is an error, since a
// shortened path would name a different file.
Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() + 1 > sizeof addr.sun_path) return fail("socket path too long: {}", p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

void set_timeouts(int fd) {
  timeval tv{};
  // Splits milliseconds into the two timeval fields: 2500 would become 2 s and 500000 µs.
  tv.tv_sec = kIoTimeout.count() / 1000;
  tv.tv_usec = (kIoTimeout.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE could end the
    // process. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Connects to `path`; an empty Fd when nothing listens there (no file, or a left-over one).
Result<Fd> connect_to(const fs::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: {}", errno_text(errno));
  set_timeouts(fd.get());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int e = errno;
    // Both cases count as success with an empty Fd, so callers test the Result first and the Fd
    // second.
    if (e == ENOENT || e == ECONNREFUSED) return Fd{};
    return fail("connect {}: {}", path.string(), errno_text(e));
  }
  return fd;
}

// Reads one link from a connected sender: until its end of writing, within the time limit.
std::optional<std::string> read_link(int fd) {
  std::string got;
  char buf[1024];
  // One deadline covers the whole link, not each recv, so a sender that trickles bytes cannot hold
  // up the receiving thread beyond it.
  const auto deadline = Clock::now() + kIoTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() > kMaxLinkBytes) return std::nullopt;
  }
}

}  // namespace

bool is_scheme_link(std::string_view arg, std::string_view scheme) {
  // The length test comes first and keeps the index of the colon in range. It also demands
  // something after the colon: with scheme "vorlan", "vorlan:" has 7 characters and is refused.
  if (arg.size() <= scheme.size() + 1 || arg.size() > kMaxLinkBytes || arg[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = arg[i];
    // Only the argument is lowered, so `scheme` must be given in lower case; "VORLAN:x" then
    // matches "vorlan".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and count as control
  // characters.
  for (unsigned char c : arg)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Sender and receiver meet only if both work out the same path, so both need the same environment.
// A relative or empty variable is passed over for the next one.
Result<fs::path> link_socket_path() {
  fs::path base;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && fs::path(run).is_absolute()) {
    base = run;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && fs::path(cache).is_absolute()) {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) {
    base = fs::path(home) / ".cache";
  } else {
    return fail("no folder for the link socket: neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor HOME is set");
  }
  fs::path path = base / "vorlan" / "links.sock";
  if (auto addr = address_of(path); !addr) return std::unexpected(addr.error());
  return path;
}

Status prepare_socket_folder(const fs::path& socket_path) {
  const fs::path dir = socket_path.parent_path();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  // A failure to create the parents shows up here as a mkdir error. An existing folder is
  // accepted, but must still pass the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("mkdir {}: {}", dir.string(), errno_text(errno));
  struct stat st{};
  // lstat does not follow links, so a symbolic link in the folder's place is refused as not a
  // folder.
  if (::lstat(dir.c_str(), &st) != 0) return fail("stat {}: {}", dir.string(), errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder", dir.string());
  if (st.st_uid != ::getuid()) return fail("{} belongs to another user", dir.string());
  // Any permission bit for group or others fails: 0700 passes, 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) return fail("{} is open to other users", dir.string());
  return {};
}

Result<Forwarded> forward_link(const fs::path& socket_path, std::string_view link) {
  if (link.size() > kMaxLinkBytes) return fail("link longer than {} bytes", kMaxLinkBytes);
  auto fd = connect_to(socket_path);
  if (!fd) return std::unexpected(fd.error());
  if (!*fd) return Forwarded::NoReceiver;
  if (!write_all(fd->get(), link)) return fail("sending the link: {}", errno_text(errno));
  ::shutdown(fd->get(), SHUT_WR);
  // The receiver answers a link only after seeing the end of writing, so the shutdown has to come
  // before this wait. Anything but exactly the accepted text, even an empty answer, is reported as
  // a refusal.
  std::string answer;
  char buf[32];
  for (;;) {
    ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("no answer from the running program: {}", errno_text(errno));
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.size() > 64) break;
  }
  if (answer == kAccepted) return Forwarded::Delivered;
  return fail("the running program refused the link");
}

// The thread uses this object through a raw pointer, so it must outlive the thread; the receiver's
// destructor joins before releasing it.
struct LinkReceiver::State {
  fs::path path;
  std::string scheme;
  OnLink on_link;
  Fd listener;
  Fd stop;
  ino_t inode = 0;
  std::thread thread;

  void serve(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, so it does not rest on anything the sender writes.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      write_all(fd, kRefused);
      return;
    }
    auto link = read_link(fd);
    if (!link || !is_scheme_link(*link, scheme)) {
      write_all(fd, kRefused);
      return;
    }
    // Answering before the callback keeps the sender from waiting on it; Delivered therefore means
    // accepted, not handled. The callback runs on the receiving thread, so later senders wait
    // until it returns, and it must not destroy the receiver, which would make the thread join
    // itself.
    write_all(fd, kAccepted);
    on_link(std::move(*link));
  }

  void loop() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // Stop is looked at before the listener, so connections still pending do not delay the
      // shutdown.
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // The listener is non-blocking: if the connection has gone since poll, accept fails at once
      // and the loop goes back to waiting.
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) continue;
      set_timeouts(conn.get());
      serve(conn.get());
    }
  }
};

LinkReceiver::LinkReceiver(std::unique_ptr<State> s) : s_(std::move(s)) {}

LinkReceiver::~LinkReceiver() {
  if (!s_) return;
  // Writing to the eventfd wakes the poll, which has no time limit of its own. The join then waits
  // for any link being served, callback included.
  std::uint64_t one = 1;
  (void)!::write(s_->stop.get(), &one, sizeof one);
  if (s_->thread.joinable()) s_->thread.join();
  // Only our own socket file: a later copy may have put its own there.
  struct stat st{};
  if (::lstat(s_->path.c_str(), &st) == 0 && st.st_ino == s_->inode) ::unlink(s_->path.c_str());
}

Result<std::unique_ptr<LinkReceiver>> LinkReceiver::start(fs::path socket_path, std::string scheme, OnLink on_link) {
  auto addr = address_of(socket_path);
  if (!addr) return std::unexpected(addr.error());
  auto s = std::make_unique<State>();
  s->path = std::move(socket_path);
  s->scheme = std::move(scheme);
  s->on_link = std::move(on_link);
  s->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s->listener) return fail("socket: {}", errno_text(errno));
  auto bind_now = [&] { return ::bind(s->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr); };
  if (bind_now() != 0) {
    // bind reports EADDRINUSE for any existing file, in use or left over. Connecting tells them
    // apart: an answer means a live receiver and start fails, while an empty Fd lets the old file
    // be removed and bind run once more.
    if (errno != EADDRINUSE) return fail("bind {}: {}", s->path.string(), errno_text(errno));
    auto other = connect_to(s->path);
    if (!other) return std::unexpected(other.error());
    if (*other) return fail("another copy of the program receives links at {}", s->path.string());
    ::unlink(s->path.c_str());
    if (bind_now() != 0) return fail("bind {}: {}", s->path.string(), errno_text(errno));
  }
  struct stat st{};
  // Taken after bind has created the file, so the destructor can recognise it; if lstat fails, the
  // inode stays 0 and the file is left in place.
  if (::lstat(s->path.c_str(), &st) == 0) s->inode = st.st_ino;
  if (::listen(s->listener.get(), 8) != 0) return fail("listen: {}", errno_text(errno));
  s->stop = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!s->stop) return fail("eventfd: {}", errno_text(errno));
  // Moving the unique_ptr below does not move the State itself, so this pointer stays valid.
  State* raw = s.get();
  s->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<LinkReceiver>(new LinkReceiver(std::move(s)));
}

}  // namespace vorlan::platform::deeplink
