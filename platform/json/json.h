#pragma once
// JSON reading and writing.
// Reading is strict: exactly one value with only JSON white space around it, no duplicate key in
// any object, nesting at most 128 deep. Readers of typed records use ObjectReader, which checks
// kinds and exact integer ranges. Writing keeps member order (ordered_json) and escapes strings
// the compact way: \" \\ \b \t \n \f \r, other controls as \u00xx, everything else raw UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/error.h"

namespace vorlan::platform::json {

using Json = nlohmann::ordered_json;

struct ParseLimits {
  std::size_t max_depth = 128;
};

// Parses `text` strictly. The error text describes the first problem.
Result<Json> parse(std::string_view text, ParseLimits limits = {});

// The JSON string literal for `s`, quotes included. Invalid UTF-8 is passed through byte for byte.
std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// Compact text of a value: no white space, members in their order, strings as quote().
// Floats are written in their shortest round-trip form.
std::string dump_compact(const Json& j);
// Pretty text with a two-space indent, as the stores write their files (no final line end).
std::string dump_pretty(const Json& j);

// The JSON kind of a value, as error texts name it: "null", "boolean", "integer", "number",
// "string", "array", "object".
std::string_view kind_name(const Json& j);

// Typed access to a JSON object's members. Each getter checks the member's kind and range and
// returns a described error; `opt_*` treat a missing member and null alike as none.
class ObjectReader {
 public:
  // Fails unless `j` is an object.
  static Result<ObjectReader> of(const Json& j, std::string_view what = "value");

  bool has(std::string_view key) const;
  const Json* find(std::string_view key) const;

  Result<std::string> str(std::string_view key) const;
  Result<std::optional<std::string>> opt_str(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::uint64_t> uint(std::string_view key, std::uint64_t max = UINT64_MAX) const;
  Result<std::optional<std::uint64_t>> opt_uint(std::string_view key, std::uint64_t max = UINT64_MAX) const;
  Result<std::int64_t> int64(std::string_view key, std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX) const;
  Result<double> number(std::string_view key) const;
  Result<const Json*> member(std::string_view key) const;  // any kind, must be present

 private:
  explicit ObjectReader(const Json* j) : j_(j) {}
  const Json* j_;
};

// The integer value of `j` if it is an integer (not a float) within [min, max].
Result<std::uint64_t> as_uint(const Json& j, std::uint64_t max = UINT64_MAX);
Result<std::int64_t> as_int(const Json& j, std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX);

}  // namespace vorlan::platform::json
