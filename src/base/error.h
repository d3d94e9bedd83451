// Error: the value every fallible operation returns last.
//
// An Error holds a short English text; the empty text means "no error".
// Errors are plain values: copy them, compare them, print them with fmt
// ("{}" prints the text, or "<nil>" for no error). They never carry
// exceptions across module boundaries.
//
// Convention: a function that can fail returns `Error`, or
// `std::pair<T, Error>` when it also yields a value (use structured
// bindings: `auto [user, err] = LoadUser(...)`).
//
// Thread-safety: a value type; distinct objects may be used concurrently.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace velmor::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // True when this value is an error (non-empty text).
  explicit operator bool() const { return !text_.empty(); }
  bool Ok() const { return text_.empty(); }
  const std::string& Text() const { return text_; }

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

// Builds an error from an fmt format: Errorf("bad version string:{}", s).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velmor::base

template <>
struct fmt::formatter<velmor::base::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const velmor::base::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};
