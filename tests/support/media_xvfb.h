#pragma once
// A private X server for one test fixture: Xvfb on a free display with one screen of the given
// size, plus the few drawing and RandR calls the media tests need.

#include <cstdint>
#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace vorlan::test {

class Xvfb {
 public:
  // Starts Xvfb (-displayfd) and connects to it; nullptr with `error` set when it cannot.
  static std::unique_ptr<Xvfb> start(unsigned width, unsigned height, std::string* error = nullptr);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  Display* connection() const { return dpy_; }

  // Fills a rectangle of the root window with an RGB colour and waits until the server did it.
  void fill(int x, int y, unsigned w, unsigned h, std::uint8_t r, std::uint8_t g, std::uint8_t b);
  // Defines (or redefines) a RandR monitor; deletes one.
  void set_monitor(const std::string& name, int x, int y, unsigned w, unsigned h, bool primary);
  void delete_monitor(const std::string& name);
  // Moves the pointer.
  void warp_pointer(int x, int y);
  // Ends the server now (the connection of this object is closed first).
  void kill_server();

 private:
  Xvfb() = default;
  int pid_ = -1;
  std::string display_;
  Display* dpy_ = nullptr;
};

}  // namespace vorlan::test
