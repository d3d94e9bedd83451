// One way to print values everywhere: fmt, plus the two text forms the
// logs and messages use for composite values.
//
//   "{}"  / V(x)      the default form: records as {v1 v2}, lists as [a b],
//                     maps as map[k:v k2:v2], no error as <nil>.
//   "{:+}"/ PlusV(x)  the same, but records name their fields: {Name:v1 Age:v2}.
//
// A record opts in by giving a member `Fields()` that returns a tuple of
// `base::Field(name, member)`; fmt then formats it in both forms.
//
// Thread-safety: pure functions.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace velmor::base {

// A named reference to one member of a record, for printing.
template <typename T>
struct NamedField {
  std::string_view name;
  const T& value;
};
template <typename T>
NamedField<T> Field(std::string_view name, const T& value) {
  return NamedField<T>{name, value};
}

template <typename T>
concept HasFields = requires(const T& t) { t.Fields(); };

template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
concept Sequence = !StringLike<T> && requires(const T& t) {
  t.begin();
  t.end();
  typename T::value_type;
} && !requires { typename T::mapped_type; };

template <typename T>
concept Mapping = requires { typename T::mapped_type; typename T::key_type; };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// Appends the text form of `value` to `out`; `plus` selects the "%+v" form.
template <typename T>
void AppendValue(std::string& out, const T& value, bool plus);

namespace detail {
template <typename Tuple, std::size_t... I>
void AppendFields(std::string& out, const Tuple& t, bool plus, std::index_sequence<I...>) {
  std::size_t n = 0;
  auto one = [&](const auto& f) {
    if (n++ > 0) out.push_back(' ');
    if (plus) {
      out.append(f.name);
      out.push_back(':');
    }
    AppendValue(out, f.value, plus);
  };
  (one(std::get<I>(t)), ...);
}
}  // namespace detail

template <typename T>
void AppendValue(std::string& out, const T& value, bool plus) {
  if constexpr (HasFields<T>) {
    auto fields = value.Fields();
    out.push_back('{');
    detail::AppendFields(out, fields, plus,
                         std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
    out.push_back('}');
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (StringLike<T>) {
    out.append(std::string_view(value));
  } else if constexpr (std::is_same_v<T, Error>) {
    out.append(value ? std::string_view(value.Text()) : "<nil>");
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (value) {
      AppendValue(out, *value, plus);
    } else {
      out.append("<nil>");
    }
  } else if constexpr (Mapping<T>) {
    out.append("map[");
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out.push_back(' ');
      first = false;
      AppendValue(out, k, plus);
      out.push_back(':');
      AppendValue(out, v, plus);
    }
    out.push_back(']');
  } else if constexpr (Sequence<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& v : value) {
      if (!first) out.push_back(' ');
      first = false;
      AppendValue(out, v, plus);
    }
    out.push_back(']');
  } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int>(value));
  } else if constexpr (std::is_enum_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<long long>(value));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

// The default text form ("%v").
template <typename T>
std::string V(const T& value) {
  std::string out;
  AppendValue(out, value, false);
  return out;
}

// The form with field names ("%+v").
template <typename T>
std::string PlusV(const T& value) {
  std::string out;
  AppendValue(out, value, true);
  return out;
}

}  // namespace velmor::base

// fmt support for records: "{}" is V, "{:+}" is PlusV.
template <typename T>
  requires velmor::base::HasFields<T>
struct fmt::formatter<T> {
  bool plus = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      plus = true;
      ++it;
    }
    return it;
  }
  template <typename FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    std::string out;
    velmor::base::AppendValue(out, value, plus);
    return fmt::format_to(ctx.out(), "{}", out);
  }
};
