// Helpers for the JSON forms and comparisons of the records (internal to
// the db module).
//
// Writing leaves out every empty, zero or absent value; reading follows
// the usual decoder rules: a missing key or a null leaves the member as it
// is (a null clears an optional), a value of the wrong type throws
// std::invalid_argument naming the record and member.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/time_text.h"
#include "db/kinds.h"

namespace velmor::db::record_json {

// The display text of an optional time: its time text or "<nil>".
inline std::string OptTimeText(const std::optional<base::Time>& t) {
  return t ? t->Format() : "<nil>";
}

// Two absent times are equal, an absent and a present one differ, present
// ones compare as instants.
inline bool SameOptTime(const std::optional<base::Time>& a, const std::optional<base::Time>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

template <typename J>
void PutText(J& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

template <typename J>
void PutTime(J& j, const char* key, const std::optional<base::Time>& value) {
  if (value) j[key] = value->Format();
}

template <typename J, typename N>
void PutNumber(J& j, const char* key, N value) {
  if constexpr (kIsRecordEnum<N>) {
    if (value != N{}) j[key] = static_cast<int>(value);
  } else {
    if (value != 0) j[key] = value;
  }
}

[[noreturn]] inline void TypeError(std::string_view record, std::string_view key,
                                   std::string_view want, std::string_view got) {
  throw std::invalid_argument("json: cannot unmarshal " + std::string(got) + " into field " +
                              std::string(record) + "." + std::string(key) + " of type " +
                              std::string(want));
}

// The member `key` of object `j`, or null when missing or null.
template <typename J>
const J* Member(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <typename J>
void GetText(const J& j, std::string_view record, const char* key, std::string* out) {
  const J* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_string()) TypeError(record, key, "string", v->type_name());
  *out = v->template get<std::string>();
}

template <typename J>
void GetTime(const J& j, std::string_view record, const char* key, std::optional<base::Time>* out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out->reset();
    return;
  }
  if (!it->is_string()) TypeError(record, key, "time", it->type_name());
  auto [t, err] = base::Time::Parse(it->template get<std::string>());
  if (err) throw std::invalid_argument(err.Text());
  *out = t;
}

// A whole number that fits N (an integer or one of the record enumerations).
template <typename J, typename N>
void GetNumber(const J& j, std::string_view record, const char* key, N* out) {
  const J* v = Member(j, key);
  if (v == nullptr) return;
  using Int = std::conditional_t<kIsRecordEnum<N>, std::int8_t, N>;
  std::string_view want = kIsRecordEnum<N> ? "int8" : "int64";
  if (v->is_number_unsigned()) {
    auto u = v->template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      TypeError(record, key, want, "number " + std::to_string(u));
    }
    *out = static_cast<N>(u);
  } else if (v->is_number_integer()) {
    auto i = v->template get<std::int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
      TypeError(record, key, want, "number " + std::to_string(i));
    }
    *out = static_cast<N>(i);
  } else {
    TypeError(record, key, want, v->is_number() ? "number" : v->type_name());
  }
}

template <typename J>
void RequireObject(const J& j, std::string_view record) {
  if (!j.is_object()) {
    throw std::invalid_argument("json: cannot unmarshal " + std::string(j.type_name()) +
                                " into value of type " + std::string(record));
  }
}

}  // namespace velmor::db::record_json
