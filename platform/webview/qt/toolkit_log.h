#pragma once
// Qt's own messages (its modules, the web engine's categories, pages' console lines that no page
// of ours takes) into the program's log, through the one filter and the program's outputs.
//
// `forward_toolkit_messages` installs the process-wide Qt message handler; call it on the main
// thread before the application object is made (the shell does, in its build step). Messages then
// come on any of Qt's threads; each becomes one line written on that thread. A message's target
// is its category turned into a module path:
//   "default"                -> "qt"
//   "js"                     -> "qt::webengine::js"
//   "qt.webenginecontext"    -> "qt::webenginecontext"   (the "qt." prefix is not doubled)
//   "qt.qpa.xcb"             -> "qt::qpa::xcb"
//   "kf.something"           -> "qt::kf::something"
// Levels: debug debug, info info, warning warn, critical and fatal error. A fatal message also
// goes to `on_fatal` (when set) after its line; Qt then ends the process as it always does.

#include <functional>
#include <string>
#include <string_view>

namespace vorlan::platform::webview::qt {

void forward_toolkit_messages(std::function<void(std::string_view)> on_fatal);

// The target of a message of the Qt category `category` (see above).
std::string toolkit_target(std::string_view category);

}  // namespace vorlan::platform::webview::qt
