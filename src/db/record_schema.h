// Record schemas: one table of fields per record type that drives its
// store layout, loading, JSON form, comparison and printing.
//
// A schema lists a record's fields in record order. Each FieldDef names the
// field (the hash field, the JSON key and the printed name are the same),
// points at the member, and says how the field is stored (Write) and
// whether it carries an LMT companion, takes part in Equal, is a secret
// that is never printed (nor sent to a browser), or is a profile field that
// its owner edits freely. Adding a field to a record means adding one line
// to its table (and a member to its wire form in apisvr, when it has one).
//
// Member types the generic code understands: text, integers, the record
// enumerations, optional times, and records that have a schema of their
// own, either optional (stored as "F.Sub" fields) or in a list (stored as
// "F.len" and "F[i].Sub" fields; JSON arrays).
//
// A record type R opts in by specializing SchemaOf<R> with a static
// constexpr member `value` made with MakeSchema.
//
// Thread-safety: the tables are constant; the functions are pure apart from
// the warning lines Equal writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time_text.h"
#include "db/field.h"
#include "db/kinds.h"
#include "db/record_json.h"
#include "db/store.h"
#include "log/log.h"

namespace velmor::db::schema {

// How a field reaches the store. The record's store code gives the kinds
// beyond kValue their side effects on other keys.
enum class Write : std::uint8_t {
  kValue,        // one hash field of the same name, under the LMT rule
  kEmail,        // kValue; then the user joins the set of the address
  kEntry,        // an optional sub-record: companion and sub-fields written
                 // together when its LMT is newer (always without one)
  kEntryList,    // a list of sub-records, replaced whole when its LMT is newer
  kParentKey,    // kValue; then the resource is filed in its parent's set
  kContentHash,  // kValue when not empty; then the resource joins the
                 // digest's set
  kTopLmt,       // computed: the latest companion of the record, no LMT
  kNone,         // not stored in the record's hash
};

// One field of a record R of member type T.
template <typename R, typename T>
struct FieldDef {
  using Record = R;
  using Type = T;

  std::string_view name;
  T R::*member = nullptr;
  Write write = Write::kValue;
  bool lmt = true;         // carries an LMT companion in the store
  bool compared = true;    // takes part in Equal
  bool secret = false;     // never printed, never in the text form
  bool top_lmt = true;     // counts towards a kTopLmt field (when lmt)
  bool (*equal)(const T&, const T&) = nullptr;  // custom comparison
  bool logs_own_diff = false;  // `equal` logs the difference itself
  bool profile = false;        // its owner may change it in a profile edit

  constexpr FieldDef NoLmt() const {
    FieldDef d = *this;
    d.lmt = false;
    return d;
  }
  constexpr FieldDef NotCompared() const {
    FieldDef d = *this;
    d.compared = false;
    return d;
  }
  constexpr FieldDef Secret() const {
    FieldDef d = *this;
    d.secret = true;
    return d;
  }
  constexpr FieldDef Profile() const {
    FieldDef d = *this;
    d.profile = true;
    return d;
  }
  constexpr FieldDef OutOfTopLmt() const {
    FieldDef d = *this;
    d.top_lmt = false;
    return d;
  }
  constexpr FieldDef ComparedBy(bool (*fn)(const T&, const T&), bool logs_own = false) const {
    FieldDef d = *this;
    d.equal = fn;
    d.logs_own_diff = logs_own;
    return d;
  }
};

// A field of `name` stored as `write`.
template <typename R, typename T>
constexpr FieldDef<R, T> Def(std::string_view name, T R::*member, Write write = Write::kValue) {
  FieldDef<R, T> d;
  d.name = name;
  d.member = member;
  d.write = write;
  return d;
}

// A record's table: its name (in JSON errors), the word that starts its
// difference lines ("user" gives "user equal false by Name") and its fields.
template <typename... Defs>
struct Schema {
  std::string_view record;
  std::string_view diff_word;
  std::tuple<Defs...> fields;
};

template <typename... Defs>
constexpr Schema<Defs...> MakeSchema(std::string_view record, std::string_view diff_word,
                                     Defs... defs) {
  return Schema<Defs...>{record, diff_word, std::tuple<Defs...>(defs...)};
}

// Specialize with `static constexpr auto value = MakeSchema(...)`.
template <typename R>
struct SchemaOf;

template <typename T>
concept HasSchema = requires { SchemaOf<T>::value; };

// A list of records that have a schema.
template <typename T>
struct IsVector : std::false_type {};
template <HasSchema T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

// An optional record that has a schema (a sub-record).
template <typename T>
struct IsOptionalRecord : std::false_type {};
template <HasSchema T>
struct IsOptionalRecord<std::optional<T>> : std::true_type {};

// Calls fn(def) for every field of R's schema, in order.
template <HasSchema R, typename Fn>
void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... defs) { (fn(defs), ...); }, SchemaOf<R>::value.fields);
}

// ---- Printing ----

inline constexpr std::string_view kHidden = "<hidden>";

template <bool kSecret, typename Def, typename R>
auto PrintField(const Def& def, const R& r) {
  if constexpr (kSecret) {
    return base::Field(def.name, kHidden);
  } else {
    return base::Field(def.name, r.*def.member);
  }
}

template <typename R, std::size_t... I>
auto PrintFieldsOf(const R& r, std::index_sequence<I...>) {
  constexpr const auto& fields = SchemaOf<R>::value.fields;
  return std::make_tuple(PrintField<std::get<I>(fields).secret>(std::get<I>(fields), r)...);
}

// The tuple of base::Field for "%v"/"%+v" printing; secrets print as
// "<hidden>".
template <HasSchema R>
auto PrintFields(const R& r) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(SchemaOf<R>::value.fields)>>;
  return PrintFieldsOf(r, std::make_index_sequence<n>{});
}

// ---- JSON ----

template <typename T>
void PutJson(nlohmann::ordered_json& j, std::string_view name, const T& value, bool secrets);
template <typename T>
void GetJson(const nlohmann::json& j, std::string_view record, std::string_view name, T* out);

// The JSON object of `r`: empty, zero and absent values left out; secret
// fields only when `secrets`.
template <HasSchema R>
nlohmann::ordered_json ToJson(const R& r, bool secrets) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  ForEachField<R>([&](const auto& def) {
    if (def.secret && !secrets) return;
    PutJson(j, def.name, r.*def.member, secrets);
  });
  return j;
}

// Fills `*r` from the JSON object `j`: a missing key or a null leaves a
// member as it is (a null clears an optional or a list). A value of the
// wrong type throws std::invalid_argument naming the record and member.
template <HasSchema R>
void FromJson(const nlohmann::json& j, R* r) {
  record_json::RequireObject(j, SchemaOf<R>::value.record);
  ForEachField<R>(
      [&](const auto& def) { GetJson(j, SchemaOf<R>::value.record, def.name, &(r->*def.member)); });
}

template <typename T>
void PutJson(nlohmann::ordered_json& j, std::string_view name, const T& value, bool secrets) {
  std::string key(name);
  if constexpr (std::is_same_v<T, std::string>) {
    record_json::PutText(j, key.c_str(), value);
  } else if constexpr (std::is_same_v<T, OptTime>) {
    record_json::PutTime(j, key.c_str(), value);
  } else if constexpr (IsOptionalRecord<T>::value) {
    if (value) j[key] = ToJson(*value, secrets);
  } else if constexpr (IsVector<T>::value) {
    if (value.empty()) return;
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : value) list.push_back(ToJson(e, secrets));
    j[key] = std::move(list);
  } else {
    record_json::PutNumber(j, key.c_str(), value);
  }
}

template <typename T>
void GetJson(const nlohmann::json& j, std::string_view record, std::string_view name, T* out) {
  std::string key(name);
  if constexpr (std::is_same_v<T, std::string>) {
    record_json::GetText(j, record, key.c_str(), out);
  } else if constexpr (std::is_same_v<T, OptTime>) {
    record_json::GetTime(j, record, key.c_str(), out);
  } else if constexpr (IsOptionalRecord<T>::value) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if (it->is_null()) {
      out->reset();
      return;
    }
    typename T::value_type sub = out->value_or(typename T::value_type{});
    FromJson(*it, &sub);
    *out = std::move(sub);
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Element;
    auto it = j.find(key);
    if (it == j.end()) return;
    if (it->is_null()) {
      out->clear();
      return;
    }
    if (!it->is_array()) {
      record_json::TypeError(record, key, "[]" + std::string(SchemaOf<E>::value.record),
                             it->type_name());
    }
    T list(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
      if (!(*it)[i].is_null()) FromJson((*it)[i], &list[i]);
    }
    *out = std::move(list);
  } else {
    record_json::GetNumber(j, record, key.c_str(), out);
  }
}

// ---- Comparison ----

// The value of a field as a log value.
template <typename T>
log::Value LogValue(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, OptTime>) {
    return record_json::OptTimeText(value);
  } else if constexpr (kIsRecordEnum<T>) {
    return static_cast<int>(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::int64_t>(value);
  } else {
    return base::PlusV(value);
  }
}

// Compares the compared fields in table order. The first difference is
// logged at warning level as "<word> equal false by <field>" with the log
// fields "p.<field>" and "o.<field>" (secrets as "<hidden>").
template <HasSchema R>
bool Equal(const R& a, const R& b) {
  bool same = true;
  ForEachField<R>([&](const auto& def) {
    if (!same || !def.compared) return;
    const auto& x = a.*def.member;
    const auto& y = b.*def.member;
    using T = std::remove_cvref_t<decltype(x)>;
    bool eq = true;
    if (def.equal != nullptr) {
      eq = def.equal(x, y);
    } else if constexpr (std::is_same_v<T, OptTime>) {
      eq = record_json::SameOptTime(x, y);
    } else if constexpr (HashFieldType<T>) {
      eq = x == y;
    }
    // Sub-records and lists are compared only through ComparedBy.
    if (eq) return;
    same = false;
    if (def.logs_own_diff) return;
    std::string name(def.name);
    log::Value mine = def.secret ? log::Value(std::string(kHidden)) : LogValue(x);
    log::Value other = def.secret ? log::Value(std::string(kHidden)) : LogValue(y);
    log::With({{"p." + name, std::move(mine)}, {"o." + name, std::move(other)}})
        .Warnf("{} equal false by {}", SchemaOf<R>::value.diff_word, name);
  });
  return same;
}

// ---- Store ----

// The name of list element `i` of field `field`: "F[i]".
inline std::string ElementName(std::string_view field, std::size_t i) {
  return std::string(field) + "[" + std::to_string(i) + "]";
}

// The hash writes of the fields of a sub-record stored under `prefix`
// ("F." or "F[i]."), without LMT.
template <HasSchema S>
void AppendSubWrites(const S& sub, const std::string& prefix, std::vector<FieldValue>* out) {
  ForEachField<S>([&](const auto& def) {
    if constexpr (HashFieldType<typename std::remove_cvref_t<decltype(def)>::Type>) {
      if (auto v = EncodeField(sub.*def.member)) {
        out->push_back({prefix + std::string(def.name), *v});
      }
    }
  });
}

// The writes of one record's own hash fields in one WriteNewerFields call:
// every kValue, kEmail, kParentKey field and a non-empty kContentHash field
// with `lmt` when it carries one. Sub-record, list, computed and unstored
// fields are left to the record's store code.
template <HasSchema R>
std::vector<FieldWrite> HashWrites(const R& r, const OptTime& lmt) {
  std::vector<FieldWrite> writes;
  ForEachField<R>([&](const auto& def) {
    const auto& value = r.*def.member;
    using T = std::remove_cvref_t<decltype(value)>;
    OptTime field_lmt = def.lmt ? lmt : std::nullopt;
    switch (def.write) {
      case Write::kValue:
      case Write::kEmail:
      case Write::kParentKey:
      case Write::kContentHash:
        if constexpr (HashFieldType<T>) {
          if (def.write == Write::kContentHash && value == T{}) return;
          writes.push_back({std::string(def.name), EncodeField(value), field_lmt});
        }
        return;
      default:
        return;
    }
  });
  return writes;
}

// Decodes the sub-record fields stored under `prefix` from `fields`.
template <HasSchema S>
base::Error DecodeSub(const base::Context& ctx, std::string_view key,
                      const std::map<std::string, std::string, std::less<>>& fields,
                      const std::string& prefix, S* sub) {
  base::Error err;
  ForEachField<S>([&](const auto& def) {
    if constexpr (HashFieldType<typename std::remove_cvref_t<decltype(def)>::Type>) {
      if (err) return;
      std::string name = prefix + std::string(def.name);
      auto it = fields.find(name);
      if (it == fields.end() || it->second.empty()) return;
      err = DecodeField(ctx, key, name, it->second, &(sub->*def.member));
    }
  });
  return err;
}

// Fills `*r` from all the fields of its hash `key` (as HGetAll answers
// them), without LMTs. A present optional sub-record starts empty and a
// list starts empty and gets "F.len" elements; an unreadable length is
// logged as a warning and reads no element. The first value that does not
// decode stops the load with its error, the fields before it already set.
template <HasSchema R>
base::Error DecodeHash(const base::Context& ctx, std::string_view key,
                       const std::vector<FieldValue>& all, R* r) {
  std::map<std::string, std::string, std::less<>> fields;
  for (const auto& fv : all) fields.emplace(fv.field, fv.value);
  base::Error err;
  ForEachField<R>([&](const auto& def) {
    if (err || def.write == Write::kNone) return;
    auto& member = r->*def.member;
    using T = std::remove_cvref_t<decltype(member)>;
    std::string name(def.name);
    if constexpr (IsOptionalRecord<T>::value) {
      typename T::value_type sub{};
      err = DecodeSub(ctx, key, fields, name + ".", &sub);
      member = std::move(sub);
    } else if constexpr (IsVector<T>::value) {
      member.clear();
      auto it = fields.find(name + ".len");
      if (it == fields.end() || it->second.empty()) return;
      std::int64_t len = 0;
      if (auto len_err = DecodeField(ctx, key, name + ".len", it->second, &len)) {
        log::C(ctx).Warnf("read {}(s) len, key:{}, field:{}, failed:{}",
                          SchemaOf<typename IsVector<T>::Element>::value.record, key, name,
                          len_err);
        return;
      }
      // A stored length is never trusted beyond the fields really there.
      len = std::clamp<std::int64_t>(len, 0, static_cast<std::int64_t>(fields.size()));
      member.resize(static_cast<std::size_t>(len));
      for (std::size_t i = 0; i < member.size() && !err; ++i) {
        err = DecodeSub(ctx, key, fields, ElementName(name, i) + ".", &member[i]);
      }
    } else if constexpr (HashFieldType<T>) {
      auto it = fields.find(name);
      if (it == fields.end() || it->second.empty()) return;
      err = DecodeField(ctx, key, name, it->second, &member);
    }
  });
  return err;
}

}  // namespace velmor::db::schema

namespace velmor::db {

// JSON conversions of every record with a schema (nlohmann ADL hooks): all
// fields, secrets included. from_json throws std::invalid_argument on a
// value of the wrong type.
template <schema::HasSchema R>
void to_json(nlohmann::json& j, const R& r) {
  j = nlohmann::json(schema::ToJson(r, true));
}
template <schema::HasSchema R>
void to_json(nlohmann::ordered_json& j, const R& r) {
  j = schema::ToJson(r, true);
}
template <schema::HasSchema R>
void from_json(const nlohmann::json& j, R& r) {
  schema::FromJson(j, &r);
}
template <schema::HasSchema R>
void from_json(const nlohmann::ordered_json& j, R& r) {
  schema::FromJson(nlohmann::json(j), &r);
}

// Decodes the JSON text of a record; fails with the decoder's error text.
template <schema::HasSchema R>
std::pair<R, base::Error> RecordFromJson(std::string_view text) {
  R r;
  try {
    schema::FromJson(nlohmann::json::parse(text), &r);
  } catch (const std::exception& e) {
    return {R{}, base::Error(e.what())};
  }
  return {std::move(r), {}};
}

}  // namespace velmor::db
