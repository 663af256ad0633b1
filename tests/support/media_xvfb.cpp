/*
 * Runs an Xvfb child process and drives it over one Xlib connection. start() forks the server,
 * reads the display number it chose from a pipe, and connects; the object then owns both the
 * process and the connection. The drawing, monitor and pointer calls end with XSync, so their
 * effect is in place on the server when they return. They use the connection without a check and
 * must not be called after kill_server(), which the destructor also runs.
 */
#include "tests/support/media_xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace vorlan::test {

std::unique_ptr<Xvfb> Xvfb::start(unsigned width, unsigned height, std::string* error) {
  auto set_error = [&](std::string e) {
    if (error) *error = std::move(e);
    return nullptr;
  };
  int fds[2];
  if (pipe(fds) != 0) return set_error("pipe failed");
  // The strings and the argument array are built before fork, because the child of a threaded
  // process may find the allocator locked. argv points into args, so args must stay unchanged
  // until execvp.
  const std::string fd_arg = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd_arg, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return set_error("fork failed");
  }
  if (pid == 0) {
    // The server must not outlive a test process that dies in the middle of a test.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever arrive; a changed parent
    // id reveals that case.
    if (getppid() != parent) _exit(1);
    close(fds[0]);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  // With the parent's write end closed, a server that exits early ends the pipe: when execvp
  // fails, the read below returns 0 and start() gives up without waiting the full 15 seconds.
  close(fds[1]);
  std::unique_ptr<Xvfb> x(new Xvfb);
  // Set before the next step that can fail: each later error return destroys x, which ends the
  // server and reaps it.
  x->pid_ = pid;

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The number may arrive in pieces and is complete only with its newline: "9" followed by "9\n"
  // becomes display ":99".
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, std::size_t(n));
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') return set_error("Xvfb did not report its display");
  number.pop_back();
  x->display_ = ":" + number;
  x->dpy_ = XOpenDisplay(x->display_.c_str());
  if (!x->dpy_) return set_error("cannot connect to " + x->display_);
  return x;
}

Xvfb::~Xvfb() { kill_server(); }

void Xvfb::kill_server() {
  // The connection goes first, since Xlib's default handler exits the whole process when it finds
  // the server gone.
  if (dpy_) {
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }
  // The guard makes a second call harmless and keeps -1 from kill(), which would signal every
  // process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 5 ms so that a server ignoring SIGTERM can be killed after 5 seconds; waitpid
    // also reaps the child, so no zombie stays behind.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
}

void Xvfb::fill(int x, int y, unsigned w, unsigned h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const Window root = DefaultRootWindow(dpy_);
  GC gc = XCreateGC(dpy_, root, 0, nullptr);
  // The screen is 24 bits deep, so the pixel value is the colour itself: 0x20, 0xc0, 0x40 becomes
  // 0x20c040.
  XSetForeground(dpy_, gc, (unsigned long)(r) << 16 | (unsigned long)(g) << 8 | b);
  XFillRectangle(dpy_, root, gc, x, y, w, h);
  XFreeGC(dpy_, gc);
  XSync(dpy_, False);
}

void Xvfb::set_monitor(const std::string& name, int x, int y, unsigned w, unsigned h, bool primary) {
  const Atom atom = XInternAtom(dpy_, name.c_str(), False);
  // The server refuses to redefine a monitor in place: replace it while other clients wait,
  // so none of them sees it missing.
  XGrabServer(dpy_);
  // Only a monitor found in the list is deleted, because deleting an unknown name raises an X
  // error, which ends the process by default.
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), False, &n);
  for (int i = 0; i < n; ++i)
    if (list[i].name == atom) XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), atom);
  if (list) XRRFreeMonitors(list);
  XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, 0);
  m->name = atom;
  m->primary = primary;
  m->x = x;
  m->y = y;
  m->width = int(w);
  m->height = int(h);
  // Physical size in millimetres at 4 pixels each: 1920 pixels become 480 mm.
  m->mwidth = int(w) / 4;
  m->mheight = int(h) / 4;
  XRRSetMonitor(dpy_, DefaultRootWindow(dpy_), m);
  XFree(m);
  XUngrabServer(dpy_);
  // Also sends the buffered ungrab; left in Xlib's buffer, it would keep other clients locked out.
  XSync(dpy_, False);
}

void Xvfb::delete_monitor(const std::string& name) {
  XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, name.c_str(), False));
  XSync(dpy_, False);
}

void Xvfb::warp_pointer(int x, int y) {
  // The root window as destination makes x and y absolute; with None they would move the pointer
  // relative to its present place.
  XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
  XSync(dpy_, False);
}

}  // namespace vorlan::test
