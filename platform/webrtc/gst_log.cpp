// GStreamer's own log into the program's log: each record under the target "gst::" followed by
// its category ("gst::webrtcbin", "gst::nice", "gst::GST_PADS"), through the one filter and
// the program's outputs. GStreamer's default output to standard error is removed.
//
// GStreamer's levels map onto ours: ERROR error, WARNING warn; FIXME, INFO and DEBUG debug
// (its INFO is element bookkeeping: state changes, pad links, caps, dozens of lines per
// negotiation); LOG, TRACE and MEMDUMP (per buffer, per packet) trace. GStreamer is asked for
// nothing the filter would drop: its default threshold is the most verbose level any "gst::"
// target passes, so at the default filter only warnings and errors are formatted at all.
//
// Records come on GStreamer's streaming threads; each becomes one line written on that thread.

#include <optional>
#include <string>

#include "platform/webrtc/internal.h"

namespace vorlan::platform::webrtc {
namespace {

constexpr std::string_view kPrefix = "gst::";

std::optional<log::Level> our_level(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_NONE: return std::nullopt;
    case GST_LEVEL_ERROR: return log::Level::Error;
    case GST_LEVEL_WARNING: return log::Level::Warn;
    case GST_LEVEL_FIXME:
    case GST_LEVEL_INFO:
    case GST_LEVEL_DEBUG: return log::Level::Debug;
    default: return log::Level::Trace;
  }
}

// The least severe GStreamer level whose records can pass `ours`.
GstDebugLevel threshold_for(std::optional<log::Level> ours) {
  if (!ours) return GST_LEVEL_NONE;
  switch (*ours) {
    case log::Level::Error: return GST_LEVEL_ERROR;
    case log::Level::Warn:
    case log::Level::Info: return GST_LEVEL_WARNING;
    case log::Level::Debug: return GST_LEVEL_DEBUG;
    case log::Level::Trace: return GST_LEVEL_MEMDUMP;
  }
  return GST_LEVEL_NONE;
}

void forward(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject* object,
             GstDebugMessage* message, gpointer) {
  const auto ours = our_level(level);
  if (!ours) return;
  std::string target(kPrefix);
  target += gst_debug_category_get_name(category);
  if (!log::enabled(target, *ours)) return;
  const gchar* text = gst_debug_message_get(message);
  std::vector<log::Field> fields;
  // The element or pad it concerns, by name, as GStreamer's own output shows it.
  if (object && GST_IS_OBJECT(object) && GST_OBJECT_NAME(object))
    fields.emplace_back("object", std::string_view(GST_OBJECT_NAME(object)));
  log::write(*ours, target, text ? text : "", std::move(fields));
}

}  // namespace

void forward_gst_log() {
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(forward, nullptr, nullptr);
  gst_debug_set_default_threshold(threshold_for(log::most_verbose_under(kPrefix)));
}

}  // namespace vorlan::platform::webrtc
