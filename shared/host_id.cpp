/*
 * Turns typed text into a ten-digit host ID and renders an ID for display and for logs. Parsing
 * drops separators, then checks the byte length, then each character, so a text that fails both
 * ways reports its length. The two formatters cut the digits at fixed positions and rely on ten
 * being there, which parse ensures and from_digits_unchecked leaves to its caller.
 */
#include "shared/host_id.h"

#include "platform/runtime/utf8.h"

namespace vorlan {

namespace utf8 = platform::utf8;

std::string HostIdError::to_string() const {
  if (kind == Kind::WrongLength)
    return fmt::format("host id uzunluğu yanlış: beklenen {} hane, {} geldi", expected, got);
  return fmt::format("host id'de geçersiz karakter: '{}' (sadece 0-9 izinli)", utf8::encode(ch));
}

std::variant<HostId, HostIdError> HostId::parse(std::string_view text) {
  // Keep everything but white space and '-'. An ill-formed byte is kept as it stands and counts
  // one byte; it can only fail the checks below.
  std::string kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = utf8::decode(text, pos);
    if (!cp) {
      kept += text[start];
      pos = start + 1;
      continue;
    }
    if (*cp == U'-' || utf8::is_white_space(*cp)) continue;
    kept.append(text.substr(start, pos - start));
  }
  // Bytes are counted, not characters: five two-byte letters pass here and fail below as
  // InvalidChar.
  if (kept.size() != 10) return HostIdError{HostIdError::Kind::WrongLength, 10, kept.size(), 0};
  pos = 0;
  while (pos < kept.size()) {
    std::size_t start = pos;
    auto cp = utf8::decode(kept, pos);
    if (!cp) return HostIdError{HostIdError::Kind::InvalidChar, 10, 0, U'\uFFFD'};
    if (*cp < U'0' || *cp > U'9') return HostIdError{HostIdError::Kind::InvalidChar, 10, 0, *cp};
    (void)start;
  }
  return HostId(std::move(kept));
}

std::string format_host_id(const HostId& id) {
  const auto& d = id.str();
  return d.substr(0, 3) + "-" + d.substr(3, 3) + "-" + d.substr(6, 4);
}

std::string fmt_masked_host_id(const HostId& id) { return "HostId(******-" + id.str().substr(6, 4) + ")"; }

}  // namespace vorlan
