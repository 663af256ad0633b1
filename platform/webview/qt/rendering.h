#pragma once
// How the windows draw. The web engine hands each frame of a page to Qt Quick, which draws it
// with OpenGL by default. Where the only OpenGL is a software one (llvmpipe and its kind: a
// virtual machine without a GPU, a remote X server, Xvfb), that path redraws and sends every
// window whole for each frame of any animation: the overlay's pulsing dot alone kept the main
// thread and several cores busy, and page calls waited seconds behind it. There Qt Quick's own
// software renderer and the engine's software compositor draw only what changed.
//
// choose_renderer() runs once on the main thread, after the QApplication exists and before the
// first web profile is made; a QT_QUICK_BACKEND or QSG_RHI_BACKEND the user set is left alone.

#include <string>
#include <string_view>

namespace vorlan::platform::webview::qt {

struct RendererChoice {
  enum class Kind { OpenGl, Software, FromEnvironment } kind = Kind::OpenGl;
  std::string detail;  // for the log: the OpenGL renderer's name, or the variable that chose
};

RendererChoice choose_renderer();

// Whether an OpenGL renderer string names a rasterizer that runs on the CPU.
bool is_software_opengl(std::string_view renderer);

}  // namespace vorlan::platform::webview::qt
