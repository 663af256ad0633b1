#pragma once
// Links for a program that already runs. The desktop environment starts the program with a
// link as its one argument; when a copy of the program is already running, the new one hands
// the link over and ends, so the user stays in the window they have.
//
// The running copy listens on a Unix socket in a folder only its user can enter
// (${XDG_RUNTIME_DIR}/vorlan, else ${XDG_CACHE_HOME:-~/.cache}/vorlan; created 0700 and
// refused when it is a link, is not ours or is open to others). Connections from another user
// are refused (SO_PEERCRED). One connection carries one link: at most `kMaxLinkBytes`, then
// the end of the sender's writing; the receiver answers "ok\n" or "refused\n". Only texts that
// `is_scheme_link` accepts are passed on.
//
// Threads and lifetime: `LinkReceiver::start` starts one thread of its own, which calls
// `on_link` for each accepted link; `on_link` must only post work (it runs on that thread).
// Destroying the receiver stops and joins the thread and removes its socket. Every wait on the
// other side is bounded: a sender that stalls is dropped after `kIoTimeout`, and
// `forward_link` gives up after the same time.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vorlan::platform::deeplink {

inline constexpr std::size_t kMaxLinkBytes = 4096;
inline constexpr std::chrono::milliseconds kIoTimeout{2000};

// True when `arg` is a link of `scheme` ("vorlan" accepts "vorlan:..." in any case) of at
// most `kMaxLinkBytes` without control characters.
bool is_scheme_link(std::string_view arg, std::string_view scheme);

// The socket's path; fails when no folder can be named (no HOME) or the path is too long.
Result<std::filesystem::path> link_socket_path();

// Creates the socket's folder (0700) when missing and checks that only we can use it.
Status prepare_socket_folder(const std::filesystem::path& socket_path);

enum class Forwarded { Delivered, NoReceiver };

// Hands `link` to the running copy listening at `socket_path`. `NoReceiver` when nothing
// listens there; an error when a receiver refused the link or did not answer in time.
Result<Forwarded> forward_link(const std::filesystem::path& socket_path, std::string_view link);

class LinkReceiver {
 public:
  using OnLink = std::function<void(std::string link)>;
  // Listens at `socket_path` (its folder must pass `prepare_socket_folder`). A socket file
  // left by a copy that ended is replaced; fails when another copy still listens there.
  static Result<std::unique_ptr<LinkReceiver>> start(std::filesystem::path socket_path, std::string scheme,
                                                     OnLink on_link);
  ~LinkReceiver();
  LinkReceiver(const LinkReceiver&) = delete;
  LinkReceiver& operator=(const LinkReceiver&) = delete;

 private:
  struct State;
  explicit LinkReceiver(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace vorlan::platform::deeplink
