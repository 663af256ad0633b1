// The "control" channel's text path: any text read as a ClientMessage, and the handler's
// reply for texts that are none.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/control_messages.h"
#include "app/webrtc_peer.h"
#include "platform/runtime/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto msg = vorlan::parse_client_message(raw);
  if (msg) (void)vorlan::debug_string(*msg);

  static vorlan::CallbackSlot<void(vorlan::ClientMessage)> slot;
  std::string text = vorlan::platform::utf8::lossy(raw);
  auto reply = vorlan::webrtc_handlers::control_text_reply(text, slot);
  // A text is either a message (no reply) or answered, never both or neither.
  if (reply.has_value() == vorlan::parse_client_message(text).has_value()) __builtin_trap();
  return 0;
}
