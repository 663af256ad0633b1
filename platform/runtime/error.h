#pragma once
// Errors are values: an Error is a text over an optional cause, like a chain of contexts.
// `display()` is the outermost text (what a `{}` shows); `chain()` joins every level with ": ".

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vorlan::platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A new error whose text is `ctx` and whose cause is this error.
  [[nodiscard]] Error context(std::string ctx) const& {
    Error e(std::move(ctx));
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
  }
  [[nodiscard]] Error context(std::string ctx) && {
    Error e(std::move(ctx));
    e.cause_ = std::make_shared<const Error>(std::move(*this));
    return e;
  }

  const std::string& display() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost error's text.
  const std::string& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return e->text_;
  }
  std::string chain() const {
    std::string out = text_;
    for (const Error* e = cause_.get(); e; e = e->cause_.get()) {
      out += ": ";
      out += e->text_;
    }
    return out;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Wraps the error of `r` (if any) in `ctx`.
template <class T>
Result<T> with_context(Result<T> r, std::string_view ctx) {
  if (r) return r;
  return std::unexpected(std::move(r.error()).context(std::string(ctx)));
}

}  // namespace vorlan::platform

template <>
struct fmt::formatter<vorlan::platform::Error> : fmt::formatter<std::string_view> {
  auto format(const vorlan::platform::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
