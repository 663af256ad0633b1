#pragma once
// Host IDs: ten ASCII digits. Parsing drops white space and '-' anywhere, then checks length
// (in UTF-8 bytes) before characters.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace vorlan {

struct HostIdError {
  enum class Kind { WrongLength, InvalidChar };
  Kind kind;
  std::size_t expected = 10;  // WrongLength
  std::size_t got = 0;        // WrongLength
  char32_t ch = 0;            // InvalidChar

  // The text commands show: "host id uzunluğu yanlış: ..." or "host id'de geçersiz karakter: ...".
  std::string to_string() const;
  bool operator==(const HostIdError&) const = default;
};

class HostId {
 public:
  // Normalizes and checks any UTF-8 text.
  static std::variant<HostId, HostIdError> parse(std::string_view text);

  // For code that generated ten digits itself.
  static HostId from_digits_unchecked(std::string digits) { return HostId(std::move(digits)); }

  const std::string& str() const { return digits_; }
  bool operator==(const HostId&) const = default;

 private:
  explicit HostId(std::string d) : digits_(std::move(d)) {}
  std::string digits_;
};

// "ddd-ddd-dddd".
std::string format_host_id(const HostId& id);
// "HostId(******-dddd)": what logs show of a host ID.
std::string fmt_masked_host_id(const HostId& id);

}  // namespace vorlan

// Logging or formatting a HostId shows only its masked form.
template <>
struct fmt::formatter<vorlan::HostId> : fmt::formatter<std::string_view> {
  auto format(const vorlan::HostId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vorlan::fmt_masked_host_id(id), ctx);
  }
};
