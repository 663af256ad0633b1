// Feeds arbitrary frame text to the signaling reader: it must return a message or an error,
// never crash, and whatever it reads must survive a write/read round trip of the client side.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/signaling_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto server = vorlan::read_server_message(text);
  if (server) (void)vorlan::write_server_message(*server);
  auto client = vorlan::read_client_message(text);
  if (client) {
    auto again = vorlan::read_client_message(vorlan::write_client_message(*client));
    if (!again) __builtin_trap();
  }
  (void)vorlan::loggable_frame(text);
  return 0;
}
