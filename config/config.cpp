#include "config/config.h"

namespace vorlan::config {

std::vector<platform::webview::WindowSpec> windows() {
  platform::webview::WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = std::string(kProductName);
  main.width = 1280;
  main.height = 800;
  main.min_size = std::pair{960, 640};
  main.visible = true;
  main.centered = true;

  platform::webview::WindowSpec overlay;
  overlay.label = "overlay";
  overlay.page = "overlay.html";
  overlay.title = "Vorlan overlay";
  overlay.width = 800;
  overlay.height = 600;
  overlay.visible = false;
  overlay.fullscreen = true;
  overlay.resizable = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.focus = false;

  return {std::move(main), std::move(overlay)};
}

}  // namespace vorlan::config
