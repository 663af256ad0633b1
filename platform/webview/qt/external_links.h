// Which addresses leave the program for the system's own handler. The shell hands a link the
// user followed (in place, in a new window, or from window.open) to the system browser or mail
// program only when it passes `is_external_link`; every other address is refused and never
// loads inside the program. Pure functions of the URL, callable from any thread.
#pragma once

class QUrl;

namespace vorlan::platform::webview::qt {

// http and https with a host, and mailto with an address; nothing else (file, data, javascript,
// custom schemes, the program's own scheme).
bool is_external_link(const QUrl& url);

// Hands an external link to the system (QDesktopServices::openUrl); false, and nothing opened,
// for any other address. Main thread only.
bool open_external_link(const QUrl& url);

}  // namespace vorlan::platform::webview::qt
