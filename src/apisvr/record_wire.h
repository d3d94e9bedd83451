// The Hprose forms of the stored records, derived from their schemas
// (db::schema::SchemaOf).
//
// A wire form W is a plain struct that names its record (`using Record =
// db::User;`) and lists its members in the record's schema order
// (`static constexpr auto SchemaMembers()` answering a tuple of member
// pointers). From the schema it gets:
//  - its Hprose class: the record's name as class name, one member per
//    schema field, named as the stored field in lower camel case ("Key" is
//    "key", "LastModifyTime" is "lastModifyTime"); encoding and decoding go
//    through hprose::ToValue / FromValue as for any record;
//  - ToWireForm<W>(record): every field copied in, except the secret ones,
//    which stay empty (a password digest never leaves the node). Times go
//    through WireTime, the enumerations as their numbers, sub-records and
//    lists of them as their own wire forms.
//
// Thread-safety: constant tables and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/time_text.h"
#include "db/record_schema.h"
#include "hprose/convert.h"

namespace velmor::apisvr {

// The UTC date-time of `t` (any year the store can hold, year 1 included).
hprose::DateTime ToDateTime(const base::Time& t);

// The wire time of a record time: null when absent or the zero time (the
// browser shows both as no time and falls back to another time on null),
// else its UTC date-time.
std::optional<hprose::DateTime> WireTime(const std::optional<base::Time>& t);

template <typename W>
concept WireForm = requires {
  typename W::Record;
  W::SchemaMembers();
}
&&db::schema::HasSchema<typename W::Record>;

template <WireForm W>
W ToWireForm(const typename W::Record& r);

namespace record_wire {

template <typename R>
inline constexpr const auto& kFields = db::schema::SchemaOf<R>::value.fields;

template <typename R>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(kFields<R>)>>;

// The wire name of field I of R: its stored name with a lower-case first
// letter, kept in static storage.
template <typename R, std::size_t I>
struct WireName {
  static constexpr std::string_view kStored = std::get<I>(kFields<R>).name;
  static constexpr auto kText = [] {
    std::array<char, kStored.size()> text{};
    for (std::size_t i = 0; i < kStored.size(); ++i) text[i] = kStored[i];
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
    return text;
  }();
  static constexpr std::string_view value{kText.data(), kText.size()};
};

template <WireForm W, std::size_t... I>
auto Members(std::index_sequence<I...>) {
  using R = typename W::Record;
  constexpr auto ptrs = W::SchemaMembers();
  return std::make_tuple(hprose::Member(WireName<R, I>::value, std::get<I>(ptrs))...);
}

// Copies one record member into its wire member.
template <typename From, typename To>
void CopyToWire(const From& in, To* out) {
  if constexpr (std::is_same_v<From, std::optional<base::Time>>) {
    *out = WireTime(in);
  } else if constexpr (std::is_enum_v<From>) {
    *out = static_cast<To>(in);
  } else if constexpr (db::schema::IsOptionalRecord<From>::value) {
    out->reset();
    if (in) CopyToWire(*in, &out->emplace());
  } else if constexpr (db::schema::IsVector<From>::value) {
    out->clear();
    out->reserve(in.size());
    for (const auto& e : in) CopyToWire(e, &out->emplace_back());
  } else if constexpr (db::schema::HasSchema<From>) {
    *out = ToWireForm<To>(in);
  } else {
    *out = in;
  }
}

}  // namespace record_wire

// The Hprose members of W: the schema's fields with their wire names.
template <WireForm W>
auto WireMembers() {
  using R = typename W::Record;
  constexpr std::size_t n = record_wire::kFieldCount<R>;
  static_assert(std::tuple_size_v<decltype(W::SchemaMembers())> == n,
                "a wire form lists one member per schema field");
  return record_wire::Members<W>(std::make_index_sequence<n>{});
}

// `r` in its wire form W; secret fields stay empty.
template <WireForm W>
W ToWireForm(const typename W::Record& r) {
  using R = typename W::Record;
  constexpr auto ptrs = W::SchemaMembers();
  W w;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](const auto& def, auto ptr) {
      if (!def.secret) record_wire::CopyToWire(r.*def.member, &(w.*ptr));
    };
    (one(std::get<I>(record_wire::kFields<R>), std::get<I>(ptrs)), ...);
  }
  (std::make_index_sequence<record_wire::kFieldCount<R>>{});
  return w;
}

// Each of `list` in its wire form W.
template <WireForm W>
std::vector<W> ToWireForms(const std::vector<typename W::Record>& list) {
  std::vector<W> out;
  record_wire::CopyToWire(list, &out);
  return out;
}

}  // namespace velmor::apisvr

namespace velmor::hprose {

// Every wire form is an Hprose record of the class its schema names.
template <apisvr::WireForm W>
struct RecordTraits<W> {
  static constexpr std::string_view kClass = db::schema::SchemaOf<typename W::Record>::value.record;
  static auto Members() { return apisvr::WireMembers<W>(); }
};

}  // namespace velmor::hprose
