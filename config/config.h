#pragma once
// The program's built-in configuration: its identity, the two windows it creates and the web
// interface embedded at build time. Constant data; nothing here is read from disk or the
// environment.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/webview/assets.h"
#include "platform/webview/shell.h"

namespace vorlan::config {

inline constexpr std::string_view kProductName = "Vorlan";
inline constexpr std::string_view kVersion = "0.6.1";
inline constexpr std::string_view kIdentifier = "app.vorlan.desktop";
// The scheme the embedded pages are served from; "vorlan" itself is the deep-link scheme.
inline constexpr std::string_view kAssetScheme = "vorlan-app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kDeepLinkScheme = "vorlan";

// "main" (the interface, visible, centred, 1280 x 800, at least 960 x 640) and "overlay" (the
// frame shown while the screen is shared: hidden, full screen, frameless, transparent, on top,
// no taskbar entry, takes no focus), in that order.
std::vector<platform::webview::WindowSpec> windows();

// The default window icon (also the tray's picture): 32 x 32 straight 8-bit RGBA, row by row,
// 4096 bytes: a white "V" on a blue disc over a transparent ground.
inline constexpr int kWindowIconSize = 32;
const std::vector<std::uint8_t>& default_window_icon();

// The web build, generated from web/ at build time.
const platform::webview::AssetTable& embedded_assets();
// The content-policy source of each script of the web build ("'sha256-<Base64>'", 53
// characters), in path order; recorded at build time.
std::span<const std::string_view> embedded_script_sources();
// The account service's address built into the web interface; empty when it has none.
std::string_view built_account_url();

}  // namespace vorlan::config
