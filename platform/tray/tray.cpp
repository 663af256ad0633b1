// The toolkit-free parts of the tray layer. See platform/tray/tray.h.

#include "platform/tray/tray.h"

namespace vorlan::platform::tray {

std::string cut_to_utf16_units(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // A sequence's length by its lead byte; a stray byte counts as one unit of its own.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
    if (i + len > text.size()) len = 1;
    const std::size_t need = len == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
    if (units + need > max_units) break;
    units += need;
    i += len;
  }
  return std::string(text.substr(0, i));
}

}  // namespace vorlan::platform::tray
