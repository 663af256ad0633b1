// The program's logging with the embedded components' bridges, for the start-up tests
// (build/tests/support/vorlan-embedded-logs-probe): sets up logging as start-up does, installs the
// toolkit's message handler as the shell's build step does, starts GStreamer as the first
// connection does, then logs through each of them and through our own target, and exits 0.

#include <QLoggingCategory>

#include <gst/gst.h>

#include "app/startup_logging.h"
#include "platform/log/log.h"
#include "platform/webrtc/webrtc.h"
#include "platform/webview/qt/toolkit_log.h"

int main() {
  using namespace vorlan;
  setup_logging();
  platform::webview::qt::forward_toolkit_messages(nullptr);
  platform::webrtc::ensure_initialized();

  // A real webrtcbin registers GStreamer's "webrtcbin" category; its lines are logged on it.
  GstElement* webrtc = gst_element_factory_make("webrtcbin", "probe-webrtc");
  if (!webrtc) return 2;
  GstDebugCategory* category = _gst_debug_get_category("webrtcbin");
  if (!category) return 3;
  GST_CAT_WARNING_OBJECT(category, webrtc, "probe gst warning");
  GST_CAT_LOG_OBJECT(category, webrtc, "probe gst per-buffer line");
  gst_object_unref(webrtc);

  QLoggingCategory web_engine("qt.webenginecontext");
  qCWarning(web_engine, "probe qt warning");

  constexpr platform::log::Target kLog{"vorlan_app_lib"};
  kLog.debug("probe own debug line");
  kLog.info("probe done");
  return 0;
}
