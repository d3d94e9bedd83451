// Value and Fields: the named values a log line carries.
//
// A Value keeps what it was given and turns it into text only when a line
// is actually written, so a line that the level or the trace points drop
// costs no formatting. Booleans, integers, floating-point numbers and texts
// are stored inline; any other type is copied into a small shared holder and
// printed with base::AppendValue in the "%+v" form (records name their
// fields). A base::Error is stored as its text ("<nil>" for no error).
//
// Thread-safety: a Value is immutable after construction; copies share the
// holder of a boxed value, which is never modified, so distinct threads may
// read and copy the same Value concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/format.h"

namespace velmor::log {

namespace detail {

// A copied value of any printable type, formatted on demand.
class BoxedValue {
 public:
  virtual ~BoxedValue() = default;
  // Appends the "%+v" text form.
  virtual void Append(std::string& out) const = 0;
};

template <typename T>
class Boxed final : public BoxedValue {
 public:
  explicit Boxed(T value) : value_(std::move(value)) {}
  void Append(std::string& out) const override { base::AppendValue(out, value_, true); }

 private:
  T value_;
};

}  // namespace detail

// One field value of a log line.
class Value {
 public:
  // The "no value" state; written as "<nil>".
  Value() = default;

  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Value>)
      Value(T&& value) {  // NOLINT(google-explicit-constructor): fields are written as {{"k", v}}
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      v_ = static_cast<bool>(value);
    } else if constexpr (std::is_same_v<D, char>) {
      v_ = std::string(1, value);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      v_ = static_cast<std::int64_t>(value);
    } else if constexpr (std::is_integral_v<D>) {
      v_ = static_cast<std::uint64_t>(value);
    } else if constexpr (std::is_floating_point_v<D>) {
      v_ = static_cast<double>(value);
    } else if constexpr (std::is_same_v<D, std::string>) {
      v_ = std::forward<T>(value);
    } else if constexpr (base::StringLike<D>) {
      v_ = std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<D, base::Error>) {
      v_ = value ? value.Text() : std::string("<nil>");
    } else {
      v_ = std::shared_ptr<const detail::BoxedValue>(
          std::make_shared<detail::Boxed<D>>(std::forward<T>(value)));
    }
  }

  // True when the value was given as text (written unchanged).
  bool IsString() const { return std::holds_alternative<std::string>(v_); }

  // Appends the text form: texts unchanged, other values in their default
  // form, records with their field names.
  void AppendText(std::string& out) const;
  std::string Text() const;

  // Appends the JSON form: a number or boolean as such, anything else as a
  // JSON string of its text form.
  void AppendJson(std::string& out) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
               std::shared_ptr<const detail::BoxedValue>>
      v_;
};

// The named values of a log line; keys are kept in ascending byte order.
using Fields = std::map<std::string, Value, std::less<>>;

// The JSON object of `fields` with keys in ascending order, e.g.
// {"error":"disk full","vlog_id":"1234567890"}.
std::string FieldsJson(const Fields& fields);

}  // namespace velmor::log
