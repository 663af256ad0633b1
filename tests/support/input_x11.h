#pragma once
// X11 helpers for the input and clipboard tests: a private Xvfb server, a window that records
// the input events it receives, and a plain second client that owns or reads the clipboard.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorlan::test::x11 {

using namespace std::chrono_literals;

// An Xvfb server on a free display number, stopped when the object goes.
class Xvfb {
 public:
  explicit Xvfb(int width = 1280, int height = 720);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }  // ":N"
  // Stops the server now.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

// A window covering the screen that has the keyboard focus and records what reaches it.
class EventRecorder {
 public:
  struct Event {
    enum Type { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion } type;
    int x = 0;  // root position at the event
    int y = 0;
    unsigned button = 0;
    unsigned keycode = 0;
    unsigned long keysym = 0;  // with the modifiers in force (XLookupString)
    std::string text;          // the characters it types, if any
  };

  explicit EventRecorder(const std::string& display);
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  bool ok() const { return ok_; }
  // Collects events until `pred` holds on all recorded so far, or `timeout` passes.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds timeout = 5s);
  const std::vector<Event>& events() const { return events_; }
  // The text typed so far (key presses only).
  std::string typed() const;
  // Waits until the pointer is at (x, y); false on timeout.
  bool wait_for_pointer(int x, int y, std::chrono::milliseconds timeout = 5s);
  std::pair<int, int> pointer();
  // Lets the events sent so far by other clients arrive, then collects them.
  void settle();

 private:
  void pump(std::chrono::milliseconds wait);
  void* dpy_ = nullptr;
  unsigned long win_ = 0;
  bool ok_ = false;
  std::vector<Event> events_;
};

// Owns the CLIPBOARD selection from a client of its own, offering `data` unchanged with the
// property type `type` for each of `targets` (and TARGETS). With a non-zero `incr_chunk`,
// data longer than it goes out through INCR in pieces of that size.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, std::string data, std::string type = "UTF8_STRING",
                 std::vector<std::string> targets = {"UTF8_STRING"}, std::size_t incr_chunk = 0);
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  bool ok() const { return ok_; }
  int requests() const { return requests_.load(); }

 private:
  void run();
  void* dpy_ = nullptr;
  unsigned long win_ = 0;
  std::string data_;
  std::string type_;
  std::vector<std::string> targets_;
  std::size_t chunk_;
  int wake_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

struct SelectionData {
  std::string type;
  std::string data;
};

// Reads the CLIPBOARD selection as `target` from a fresh client (following INCR); none when
// the owner refuses, there is none, or `timeout` passes.
std::optional<SelectionData> read_clipboard(const std::string& display, const std::string& target = "UTF8_STRING",
                                            std::chrono::milliseconds timeout = 5s);

// The targets the clipboard's owner offers.
std::vector<std::string> clipboard_targets(const std::string& display, std::chrono::milliseconds timeout = 5s);

}  // namespace vorlan::test::x11
