// Field toolkit: deferred reads and writes of single hash fields.
//
// Every record is a hash whose fields are written one by one. A field F may
// carry a last-modify time (LMT) in the companion field "F.lmt" (time text,
// base::Time::Format). A write that carries an LMT happens only when that LMT
// is strictly later than the stored companion, and then writes both the
// value and the new companion; a write without an LMT always happens and
// leaves the companion alone. A field without a companion counts as never
// modified.
//
// Values are stored as bytes by type:
//   std::string, Bytes            the bytes themselves
//   signed / unsigned integers    decimal (read back as 64-bit, range-checked
//                                 against the target's width)
//   UserLevel, TrashKind,         decimal that must fit a signed 8-bit
//   ResourceKind                  integer
//   base::Time                    time text
//   std::optional<base::Time>     time text; an absent time writes nothing
// Any other type does not compile.
//
// A LedisWriter / LedisReader captures its arguments when built and touches
// the store only when run with a context. It answers (count, error), count
// being the number of stored items (hash fields, companions, set members)
// it wrote or read. Writers and readers compose into one that runs them in
// order and stops at the first error; there is no transaction, so a failure
// part-way leaves the earlier writes in place.
//
// Thread-safety: the functions may be called from any thread; a built
// writer or reader may be run from any thread but is meant to run once.
// Every LMT write compares and writes in one atomic store step
// (WriteNewerFields), so a value and its companion are never torn and the
// newest LMT always wins, whatever the order of racing writers.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "db/kinds.h"
#include "db/store.h"

namespace velmor::db {

// A raw byte string field value.
using Bytes = std::vector<std::uint8_t>;

// An optional point in time: an LMT, or a record's optional time field.
using OptTime = std::optional<base::Time>;

// A deferred store write: (count, error) when run.
using LedisWriter = std::function<std::pair<std::int64_t, base::Error>(const base::Context&)>;
// A deferred store read: (count, error) when run.
using LedisReader = std::function<std::pair<std::int64_t, base::Error>(const base::Context&)>;

// The companion field name of `field`: field + ".lmt".
std::string LmtField(std::string_view field);

// The types a hash field can hold (see the table in the header comment).
template <typename T>
concept HashFieldType = std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
    kIsRecordEnum<T> || std::is_same_v<T, base::Time> || std::is_same_v<T, OptTime> ||
    (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
     !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
     !std::is_same_v<T, char32_t>);

// ---- LMT companions ----

// Whether a write carrying `lmt` may replace a value whose companion
// `companion` of hash `key` holds `stored`: true when `lmt` is absent,
// `stored` is empty, or `lmt` is strictly later than it. A companion that
// does not parse answers false and is logged.
bool IsNewerThanStored(const base::Context& ctx, std::string_view key, std::string_view companion,
                       std::string_view stored, const OptTime& lmt);

// Sets the companion of `field` to `lmt` under the LMT rule, decided and
// written in one atomic store step: (1, no error) when written; (0, no
// error) when `lmt` is absent or not strictly later than the stored
// companion (one that does not parse blocks the write and is logged); (0,
// the store error) on failure. A value and its companion are written
// together only by WriteNewerFields.
std::pair<std::int64_t, base::Error> WriteLMT(const base::Context& ctx, const DB& store,
                                              std::string_view key, std::string_view field,
                                              const OptTime& lmt);

// Reads the companion of `field` into `*target` (nothing to do when
// `target` is null). A missing or empty companion leaves `*target` as it
// is. Read and parse failures are logged and returned.
base::Error ReadLMT(const base::Context& ctx, const DB& store, std::string_view key,
                    std::string_view field, OptTime* target);

// A writer that runs WriteLMT.
LedisWriter WriteLmtOnlyToHash(DB store, std::string key, std::string field, OptTime lmt);
// A reader that runs ReadLMT; it counts 1 on success, 0 on error.
LedisReader ReadLmtOnlyFromHash(DB store, std::string key, std::string field, OptTime* target);

// One field of WriteNewerFields: the encoded value (nullopt: nothing to
// write) and the LMT it carries (absent: write without comparing and leave
// the companion alone).
struct FieldWrite {
  std::string field;
  std::optional<std::string> value;
  OptTime lmt;
};

// Writes `writes` into hash `key` in one atomic store step: each field that
// carries no LMT is written; each that carries one is written together with
// its new companion only when the LMT is strictly later than the stored
// companion (a missing or empty one counts as older; one that does not
// parse blocks the write and is logged). A later entry for the same field
// sees the earlier one's outcome. Answers the number of values and
// companions written; a store failure writes nothing and answers (0,
// "write key:K, field:F1,F2,..., failed:E").
std::pair<std::int64_t, base::Error> WriteNewerFields(const base::Context& ctx, const DB& store,
                                                      std::string_view key,
                                                      const std::vector<FieldWrite>& writes);

// WriteNewerFields as one step of a larger DB::Update: the stored
// companions are read as `batch` stands (so a later entry for the same
// field sees an earlier one's outcome) and the writes join the batch. A
// failed read answers (0, that error) unwrapped.
std::pair<std::int64_t, base::Error> WriteNewerFieldsIn(const base::Context& ctx, Batch& batch,
                                                        std::string_view key,
                                                        const std::vector<FieldWrite>& writes);

// ---- Encoding ----

namespace field_internal {

// The writer behind WriteToHash, given the encoded value (nullopt: write
// nothing).
LedisWriter WriteEncoded(DB store, std::string key, std::string field,
                         std::optional<std::string> encoded, OptTime lmt);

// The raw read behind ReadFromHash.
struct RawRead {
  std::string text;  // the stored value ("" when missing)
  std::int64_t count = 0;
  base::Error lmt_err;  // the companion's error, if one was read
  base::Error err;      // the field's read error
};
RawRead ReadRaw(const base::Context& ctx, const DB& store, std::string_view key,
                std::string_view field, OptTime* lmt_target);

base::Error DecodeSigned(std::string_view key, std::string_view field, std::string_view text,
                         std::int64_t min, std::int64_t max, std::int64_t* out);
base::Error DecodeUnsigned(std::string_view key, std::string_view field, std::string_view text,
                           std::uint64_t max, std::uint64_t* out);
base::Error DecodeInt8(std::string_view key, std::string_view field, std::string_view text,
                       std::int8_t* out);
base::Error DecodeTime(const base::Context& ctx, std::string_view key, std::string_view field,
                       std::string_view text, base::Time* out);

[[noreturn]] void ThrowNullTarget();

}  // namespace field_internal

// The stored bytes of `value`; nullopt for an absent optional time.
template <HashFieldType T>
std::optional<std::string> EncodeField(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return std::string(value.begin(), value.end());
  } else if constexpr (kIsRecordEnum<T>) {
    return std::to_string(static_cast<int>(value));
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return value.Format();
  } else if constexpr (std::is_same_v<T, OptTime>) {
    if (!value) return std::nullopt;
    return value->Format();
  } else {
    return std::to_string(value);
  }
}

// Decodes the stored, non-empty `text` of `field` (of hash `key`) into
// `*target`. Failures: "read key:K, field:F parse to int failed:..." (signed
// integers), "... parse to uint failed:..." (unsigned), "... parse to int8
// failed:..." (the enumerations), or the time parse error (logged).
template <HashFieldType T>
base::Error DecodeField(const base::Context& ctx, std::string_view key, std::string_view field,
                        std::string_view text, T* target) {
  using namespace field_internal;
  if constexpr (std::is_same_v<T, std::string>) {
    *target = std::string(text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    *target = Bytes(text.begin(), text.end());
  } else if constexpr (kIsRecordEnum<T>) {
    std::int8_t v = 0;
    if (auto err = DecodeInt8(key, field, text, &v)) return err;
    *target = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return DecodeTime(ctx, key, field, text, target);
  } else if constexpr (std::is_same_v<T, OptTime>) {
    base::Time t;
    if (auto err = DecodeTime(ctx, key, field, text, &t)) return err;
    *target = t;
  } else if constexpr (std::is_signed_v<T>) {
    std::int64_t v = 0;
    if (auto err = DecodeSigned(key, field, text, std::numeric_limits<T>::min(),
                                std::numeric_limits<T>::max(), &v)) {
      return err;
    }
    *target = static_cast<T>(v);
  } else {
    std::uint64_t v = 0;
    if (auto err = DecodeUnsigned(key, field, text, std::numeric_limits<T>::max(), &v)) {
      return err;
    }
    *target = static_cast<T>(v);
  }
  return {};
}

// ---- Deferred single-field operations ----

// A writer of `value` into `field` of hash `key`: one WriteNewerFields
// step. An absent optional time writes nothing; without `lmt` the field is
// set (1); with `lmt` the field and its companion are set together (2) only
// when `lmt` is strictly later than the stored companion, else nothing
// (0). A store failure writes nothing: (0, "write key:K, field:F,
// failed:E").
template <HashFieldType T>
LedisWriter WriteToHash(DB store, std::string key, std::string field, const T& value, OptTime lmt) {
  return field_internal::WriteEncoded(std::move(store), std::move(key), std::move(field),
                                      EncodeField(value), lmt);
}
// WriteToHash for a text given as a literal or view.
inline LedisWriter WriteToHash(DB store, std::string key, std::string field, std::string_view value,
                               OptTime lmt) {
  return WriteToHash(std::move(store), std::move(key), std::move(field), std::string(value), lmt);
}

// A reader of `field` of hash `key` into `*target`, and of its companion
// into `*lmt_target` when that is not null. When run: a null `target` is a
// programming error (std::logic_error "field must be a pointer:<nil>"); a
// read failure answers (0, "read key:K, field:F, failed:E"); a missing or
// empty value leaves `*target` unchanged; a decode failure answers (0, the
// DecodeField error). Otherwise the count is 1, plus 1 when the companion
// was asked for and read without error; the error is the companion's, if
// any.
template <HashFieldType T>
LedisReader ReadFromHash(DB store, std::string key, std::string field, T* target,
                         OptTime* lmt_target = nullptr) {
  return [store = std::move(store), key = std::move(key), field = std::move(field), target,
          lmt_target](const base::Context& ctx) -> std::pair<std::int64_t, base::Error> {
    if (target == nullptr) field_internal::ThrowNullTarget();
    auto read = field_internal::ReadRaw(ctx, store, key, field, lmt_target);
    if (read.err) return {0, read.err};
    if (read.text.empty()) return {read.count, read.lmt_err};
    if (auto err = DecodeField(ctx, key, field, read.text, target)) return {0, err};
    return {read.count, read.lmt_err};
  };
}

// One field of a batch read: its name and how its stored text reaches the
// caller's variable.
struct FieldTarget {
  std::string field;
  std::function<base::Error(const base::Context&, std::string_view key, std::string_view text)>
      decode;
};

// A FieldTarget decoding into `*target` (which must outlive the read).
template <HashFieldType T>
FieldTarget Into(std::string field, T* target) {
  if (target == nullptr) field_internal::ThrowNullTarget();
  auto decode = [target, name = field](const base::Context& ctx, std::string_view key,
                                       std::string_view text) {
    return DecodeField(ctx, key, name, text, target);
  };
  return FieldTarget{std::move(field), std::move(decode)};
}

// A reader of several fields of hash `key` in one store call, without
// LMTs. Missing or empty fields leave their targets unchanged. Answers
// (number of fields, no error); a read failure gives (0, "read key:K,
// field:F1,F2,..., failed:E"); the first decode failure stops the decoding
// and gives (0, that error), the fields before it already set.
LedisReader ReadFieldsFromHash(DB store, std::string key, std::vector<FieldTarget> targets);

// ---- Composition and small queries ----

// A writer / reader that does nothing and answers (0, no error).
LedisWriter EmptyWriter();
LedisReader EmptyReader();

// Runs `writers` in order, skipping empty entries, adding their counts;
// stops at the first error and answers (sum so far including the failing
// one's count, that error). No writers: (0, no error).
LedisWriter ComposeWriteToLedis(std::vector<LedisWriter> writers);
// The same for readers.
LedisReader ComposeReadFromLedis(std::vector<LedisReader> readers);

// Whether hash `key` exists; a store failure gives (false, "HKeyExists
// failed:E").
std::pair<bool, base::Error> IsExistInHash(const DB& store, std::string_view key);

// The trash state stored in `field` of hash `key`: 0 when missing, empty,
// unreadable or not a decimal fitting 8 bits (the last two are logged).
TrashKind IsTrash(const DB& store, std::string_view key, std::string_view field);

}  // namespace velmor::db
