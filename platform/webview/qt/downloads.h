#pragma once
// Downloads the program's pages start (a received file, a recording): saved into the user's
// Downloads folder under a safe name that never replaces an existing file.
//
// Main thread only, like the profile it is installed on.

class QWebEngineProfile;

namespace vorlan::platform::webview::qt {

// Takes every download request of `profile` from now on.
void install_downloads(QWebEngineProfile* profile);

}  // namespace vorlan::platform::webview::qt
