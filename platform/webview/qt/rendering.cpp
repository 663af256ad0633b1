/*
 * Finds out which OpenGL the display offers by making a throwaway off-screen context and reading
 * its renderer name, then matches that name against known CPU rasterizers. On a match, or when no
 * name can be had, Qt Quick is switched to its software renderer. An override in the environment
 * ends the choice before any context is made.
 */
#include "platform/webview/qt/rendering.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>

namespace vorlan::platform::webview::qt {
namespace {

// The name of the OpenGL renderer this display gives, or nothing when no context can be made.
std::optional<std::string> opengl_renderer() {
  QOpenGLContext context;
  if (!context.create()) return std::nullopt;
  QOffscreenSurface surface;
  // The surface takes the format the context really got, since a context can be made current only
  // on a surface with a compatible one.
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return std::nullopt;
  // A null name becomes an empty string, which choose_renderer() counts as software.
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  std::string out = name ? name : "";
  context.doneCurrent();
  return out;
}

}  // namespace

bool is_software_opengl(std::string_view renderer) {
  std::string lower(renderer);
  // Lowercasing first lets "LLVMpipe (256 bits)" match "llvmpipe" anywhere in the name.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 5> kSoftware{"llvmpipe", "softpipe", "software rasterizer", "swrast",
                                                             "swiftshader"};
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view s) { return lower.find(s) != std::string::npos; });
}

RendererChoice choose_renderer() {
  for (const char* knob : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"}) {
    // A variable set to nothing counts as unset.
    if (const char* v = std::getenv(knob); v && *v) {
      return {RendererChoice::Kind::FromEnvironment, knob};
    }
  }
  std::optional<std::string> renderer = opengl_renderer();
  const bool software = !renderer || renderer->empty() || is_software_opengl(*renderer);
  if (software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return {software ? RendererChoice::Kind::Software : RendererChoice::Kind::OpenGl,
          renderer ? *renderer : std::string("no OpenGL context")};
}

}  // namespace vorlan::platform::webview::qt
