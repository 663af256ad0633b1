// The "control" channel's reader: any text read as a ClientMessage, and its log form.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/control_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto msg = vorlan::parse_client_message(text)) (void)vorlan::debug_string(*msg);
  return 0;
}
