/*
 * Routes Qt's messages into the program's log: the handler derives level and target from type and
 * category, asks the log's filter, and writes the line on the calling thread.
 */
#include "platform/webview/qt/toolkit_log.h"

#include <QString>
#include <QtGlobal>

#include <utility>

#include "platform/log/log.h"

namespace vorlan::platform::webview::qt {
namespace {

// Set before the handler is installed, so its first call already sees it. No lock guards it, so it
// must not change while messages can arrive.
std::function<void(std::string_view)> g_on_fatal;

log::Level our_level(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return log::Level::Debug;
    case QtInfoMsg: return log::Level::Info;
    case QtWarningMsg: return log::Level::Warn;
    case QtCriticalMsg:
    case QtFatalMsg: return log::Level::Error;
  }
  return log::Level::Warn;
}

void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const auto level = our_level(type);
  const std::string target = toolkit_target(context.category ? context.category : "default");
  if (log::enabled(target, level)) log::write(level, target, message.toStdString(), {});
  // Outside the filter's condition, so a fatal text reaches the callback even when its line is
  // dropped.
  if (type == QtFatalMsg && g_on_fatal) g_on_fatal(message.toStdString());
}

}  // namespace

std::string toolkit_target(std::string_view category) {
  if (category.empty() || category == "default") return "qt";
  if (category == "js") return "qt::webengine::js";
  if (category.starts_with("qt.")) category.remove_prefix(3);
  std::string target = "qt";
  // For "qpa.xcb", `at` goes 0, 4, 9 and adds "::qpa", then "::xcb"; 9 is past the size of 8 and
  // ends the loop.
  for (std::size_t at = 0; at <= category.size();) {
    const auto dot = std::min(category.find('.', at), category.size());
    target += "::";
    target += category.substr(at, dot - at);
    at = dot + 1;
  }
  return target;
}

void forward_toolkit_messages(std::function<void(std::string_view)> on_fatal) {
  g_on_fatal = std::move(on_fatal);
  qInstallMessageHandler(message_handler);
}

}  // namespace vorlan::platform::webview::qt
