/*
 * Implements the hash-field toolkit declared in field.h: range-checked decimal parsers, the LMT
 * companion rule, and the builders of deferred readers and writers. Value writes go through
 * WriteNewerFieldsIn, which WriteNewerFields runs inside DB::Update; WriteLMT decides and writes a
 * lone companion through HUpdate, so in both paths the newer-than check and the write happen in
 * one store step. Reads go through ReadRaw or HMget and then the header's DecodeField, which calls
 * the Decode helpers here. Each builder moves its arguments into a lambda, so the returned
 * function owns the store, key and field, while target pointers must outlive it.
 */
#include "db/field.h"

#include <fmt/format.h>


#include "log/log.h"

namespace velmor::db {

namespace {

using Result = std::pair<std::int64_t, base::Error>;

// Quotes the whole original text, so "+-5" is reported as parsing "+-5": invalid syntax, not just
// the digits after the sign.
base::Error SyntaxError(std::string_view text) {
  return base::Errorf("parsing \"{}\": invalid syntax", text);
}
base::Error RangeError(std::string_view text) {
  return base::Errorf("parsing \"{}\": value out of range", text);
}

// Decimal text with an optional sign, range-checked against [min, max].
std::pair<std::int64_t, base::Error> ParseSigned(std::string_view text, std::int64_t min,
                                                 std::int64_t max) {
  // A leading '+' is stripped by hand, while a leading '-' is left for from_chars. So "+12" gives
  // 12 and "-5" gives -5, but "+-5" must be refused explicitly, because from_chars would otherwise
  // accept the "-5" left after the strip.
  std::string_view digits = text;
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-')) return {0, SyntaxError(text)};
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Overflow of int64 itself is reported as out of range rather than invalid syntax. This keeps
  // the message the same as for a value that fits int64 but misses [min, max].
  if (ec == std::errc::result_out_of_range) return {0, RangeError(text)};
  // Trailing bytes count as invalid syntax, so "12a" or "12 " fails instead of yielding 12.
  if (ec != std::errc() || end != digits.data() + digits.size()) return {0, SyntaxError(text)};
  // The caller's bounds set the target width. With the int8 bounds, "200" passes from_chars but
  // fails here with RangeError.
  if (v < min || v > max) return {0, RangeError(text)};
  return {v, {}};
}

// Decimal text without sign, range-checked against [0, max].
std::pair<std::uint64_t, base::Error> ParseUnsigned(std::string_view text, std::uint64_t max) {
  // from_chars on an unsigned type would not take a sign anyway, but checking the first byte here
  // makes "+1" and "-1" fail as invalid syntax up front.
  if (text.empty() || text.front() < '0' || text.front() > '9') return {0, SyntaxError(text)};
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return {0, RangeError(text)};
  if (ec != std::errc() || end != text.data() + text.size()) return {0, SyntaxError(text)};
  if (v > max) return {0, RangeError(text)};
  return {v, {}};
}

// Parses a stored companion; a failure is logged.
std::pair<base::Time, base::Error> ParseCompanion(const base::Context& ctx, std::string_view key,
                                                  std::string_view companion,
                                                  std::string_view text) {
  auto [t, err] = base::Time::Parse(text);
  if (err) {
    log::C(ctx).Errorf("read key:{}, field:{}, parse it's last modify time failed:{}", key,
                       companion, err);
  }
  return {t, err};
}

}  // namespace

// For example, "score" becomes "score.lmt". Every LMT read and write derives the companion name
// only through this function.
std::string LmtField(std::string_view field) {
  return std::string(field) + ".lmt";
}

// ---- LMT companions ----

bool IsNewerThanStored(const base::Context& ctx, std::string_view key, std::string_view companion,
                       std::string_view stored, const OptTime& lmt) {
  // With no LMT, the write is never compared. An empty companion counts as never modified, so any
  // LMT wins over it.
  if (!lmt || stored.empty()) return true;
  auto [t, parse_err] = base::Time::Parse(stored);
  if (parse_err) {
    log::C(ctx).Errorf("before write key:{}, field:{}, parse it's last modify time failed:{}", key,
                       companion, parse_err);
    // A companion that does not parse blocks the write, so a corrupt LMT can only be replaced
    // through a write without an LMT.
    return false;
  }
  // Equal times answer false, so repeating a write with the same LMT writes nothing.
  return lmt->After(t);
}

Result WriteLMT(const base::Context& ctx, const DB& store, std::string_view key,
                std::string_view field, const OptTime& lmt) {
  // An absent LMT writes nothing and touches no store.
  if (!lmt) return {0, {}};
  std::string companion = LmtField(field);
  std::int64_t written = 0;
  // The comparison and the write are one step, so a racing writer of the
  // same companion can never be overwritten by an older LMT.
  auto decide = [&](const std::vector<std::string>& stored) {
    HashChange change;
    // Resetting the count at each decision ties it to the change this call returns.
    written = 0;
    // stored[0] is the companion's current value, because HUpdate is asked for exactly that one
    // field.
    if (IsNewerThanStored(ctx, key, companion, stored[0], lmt)) {
      change.puts.push_back({companion, lmt->Format()});
      written = 1;
    }
    return change;
  };
  if (auto err = store.HUpdate(key, {companion}, decide)) {
    log::C(ctx).Errorf("write key:{}, field:{}, failed:{}", key, companion, err);
    return {0, err};
  }
  return {written, {}};
}

base::Error ReadLMT(const base::Context& ctx, const DB& store, std::string_view key,
                    std::string_view field, OptTime* target) {
  if (target == nullptr) return {};
  std::string companion = LmtField(field);
  auto [text, err] = store.HGet(key, companion);
  if (err) {
    log::C(ctx).Errorf("read key:{}, field:{}, failed:{}", key, companion, err);
    return err;
  }
  if (text.empty()) return {};
  auto [t, parse_err] = ParseCompanion(ctx, key, companion, text);
  if (parse_err) return parse_err;
  *target = t;
  return {};
}

Result WriteNewerFieldsIn(const base::Context& ctx, Batch& batch, std::string_view key,
                          const std::vector<FieldWrite>& writes) {
  std::int64_t written = 0;
  for (const FieldWrite& w : writes) {
    // Entries with no encoded value are skipped and add nothing to the count.
    if (!w.value) continue;
    if (w.lmt) {
      std::string companion = LmtField(w.field);
      // The companion is read through the batch rather than the store, so the check sees the state
      // within this update.
      auto [stored, err] = batch.HGet(key, companion);
      if (err) return {0, err};
      // When the check fails, both the value and its companion are skipped. The field is never
      // written without its companion.
      if (!IsNewerThanStored(ctx, key, companion, stored, w.lmt)) continue;
      batch.HSet(key, companion, w.lmt->Format());
      // A newer write counts 2 (companion and value). For example, one write without an LMT plus
      // one newer write with an LMT answers 3.
      ++written;
    }
    batch.HSet(key, w.field, *w.value);
    ++written;
  }
  return {written, {}};
}

Result WriteNewerFields(const base::Context& ctx, const DB& store, std::string_view key,
                        const std::vector<FieldWrite>& writes) {
  std::int64_t written = 0;
  // On error the count from the lambda is discarded and 0 is answered, matching the header rule
  // that a failed update writes nothing.
  base::Error err = store.Update([&](Batch& batch) {
    auto [n, werr] = WriteNewerFieldsIn(ctx, batch, key, writes);
    written = n;
    return werr;
  });
  if (err) {
    std::vector<std::string_view> fields;
    // The field names are joined for the message; fields "a" and "b" give "field:a,b".
    for (const auto& w : writes) fields.push_back(w.field);
    return {0, base::Errorf("write key:{}, field:{}, failed:{}", key, fmt::join(fields, ","), err)};
  }
  return {written, {}};
}

LedisWriter WriteLmtOnlyToHash(DB store, std::string key, std::string field, OptTime lmt) {
  // lmt is copied into the lambda, so later changes to the caller's time do not affect the write.
  return [store = std::move(store), key = std::move(key), field = std::move(field),
          lmt](const base::Context& ctx) { return WriteLMT(ctx, store, key, field, lmt); };
}

LedisReader ReadLmtOnlyFromHash(DB store, std::string key, std::string field, OptTime* target) {
  return [store = std::move(store), key = std::move(key), field = std::move(field),
          target](const base::Context& ctx) -> Result {
    if (auto err = ReadLMT(ctx, store, key, field, target)) return {0, err};
    // Counts 1 even when the companion is missing or empty, since ReadLMT then succeeds without
    // setting *target.
    return {1, {}};
  };
}

// ---- Encoding ----

namespace field_internal {

LedisWriter WriteEncoded(DB store, std::string key, std::string field,
                         std::optional<std::string> encoded, OptTime lmt) {
  return [store = std::move(store), key = std::move(key), field = std::move(field),
          encoded = std::move(encoded), lmt](const base::Context& ctx) -> Result {
    // An absent optional time arrives here as nullopt and writes nothing, without a store call.
    if (!encoded) return {0, {}};
    return WriteNewerFields(ctx, store, key, {FieldWrite{field, encoded, lmt}});
  };
}

RawRead ReadRaw(const base::Context& ctx, const DB& store, std::string_view key,
                std::string_view field, OptTime* lmt_target) {
  RawRead read;
  auto [text, err] = store.HGet(key, field);
  if (err) {
    read.err = base::Errorf("read key:{}, field:{}, failed:{}", key, field, err);
    return read;
  }
  read.text = std::move(text);
  // The field counts as read even when its text is empty, so a missing field still counts 1.
  read.count = 1;
  if (lmt_target != nullptr) {
    // A companion failure goes to lmt_err rather than err. The value read stays usable, and the
    // caller returns that error alongside the count.
    read.lmt_err = ReadLMT(ctx, store, key, field, lmt_target);
    if (!read.lmt_err) ++read.count;
  }
  return read;
}

base::Error DecodeSigned(std::string_view key, std::string_view field, std::string_view text,
                         std::int64_t min, std::int64_t max, std::int64_t* out) {
  auto [v, err] = ParseSigned(text, min, max);
  if (err) return base::Errorf("read key:{}, field:{} parse to int failed:{}", key, field, err);
  *out = v;
  return {};
}

base::Error DecodeUnsigned(std::string_view key, std::string_view field, std::string_view text,
                           std::uint64_t max, std::uint64_t* out) {
  auto [v, err] = ParseUnsigned(text, max);
  if (err) return base::Errorf("read key:{}, field:{} parse to uint failed:{}", key, field, err);
  *out = v;
  return {};
}

base::Error DecodeInt8(std::string_view key, std::string_view field, std::string_view text,
                       std::int8_t* out) {
  // Bytes outside [-128, 127], such as "200", fail here, so the cast to the enumeration never
  // truncates.
  auto [v, err] = ParseSigned(text, INT8_MIN, INT8_MAX);
  if (err) return base::Errorf("read key:{}, field:{} parse to int8 failed:{}", key, field, err);
  *out = static_cast<std::int8_t>(v);
  return {};
}

base::Error DecodeTime(const base::Context& ctx, std::string_view key, std::string_view field,
                       std::string_view text, base::Time* out) {
  auto [t, err] = base::Time::Parse(text);
  if (err) {
    log::C(ctx).Errorf("read key:{}, field:{}, parse time failed:{}", key, field, err);
    // The time parse error is logged and returned unwrapped, unlike the integer decoders, which
    // wrap theirs with key and field.
    return err;
  }
  *out = t;
  return {};
}

void ThrowNullTarget() {
  throw std::logic_error("field must be a pointer:<nil>");
}

}  // namespace field_internal

LedisReader ReadFieldsFromHash(DB store, std::string key, std::vector<FieldTarget> targets) {
  return [store = std::move(store), key = std::move(key),
          targets = std::move(targets)](const base::Context& ctx) -> Result {
    std::vector<std::string> fields;
    fields.reserve(targets.size());
    for (const auto& t : targets) fields.push_back(t.field);
    // values is indexed in the same order as fields, which follows targets; values[i] belongs to
    // targets[i].
    auto [values, err] = store.HMget(key, fields);
    if (err) {
      return {0,
              base::Errorf("read key:{}, field:{}, failed:{}", key, fmt::join(fields, ","), err)};
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (values[i].empty()) continue;
      if (auto decode_err = targets[i].decode(ctx, key, values[i])) return {0, decode_err};
    }
    // Answers the number of targets, empty ones included; three targets with one missing still
    // count 3.
    return {static_cast<std::int64_t>(targets.size()), {}};
  };
}

// ---- Composition and small queries ----

LedisWriter EmptyWriter() {
  return [](const base::Context&) -> Result { return {0, {}}; };
}

LedisReader EmptyReader() {
  // LedisReader and LedisWriter are the same std::function type, so the empty writer serves as the
  // reader. ComposeReadFromLedis relies on the same identity.
  return EmptyWriter();
}

LedisWriter ComposeWriteToLedis(std::vector<LedisWriter> writers) {
  return [writers = std::move(writers)](const base::Context& ctx) -> Result {
    std::int64_t total = 0;
    for (const auto& w : writers) {
      // Calling an empty std::function throws std::bad_function_call, so empty entries are
      // skipped.
      if (!w) continue;
      auto [n, err] = w(ctx);
      // The failing call's count is added before returning. For example, counts 2 then (1, error)
      // answer (3, error).
      total += n;
      if (err) return {total, err};
    }
    return {total, {}};
  };
}

LedisReader ComposeReadFromLedis(std::vector<LedisReader> readers) {
  return ComposeWriteToLedis(std::move(readers));
}

std::pair<bool, base::Error> IsExistInHash(const DB& store, std::string_view key) {
  auto [exists, err] = store.HKeyExists(key);
  if (err) return {false, base::Errorf("HKeyExists failed:{}", err)};
  return {exists, {}};
}

TrashKind IsTrash(const DB& store, std::string_view key, std::string_view field) {
  auto [text, err] = store.HGet(key, field);
  if (err) {
    log::Errorf("IsTrash({}, {}) failed:{}", key, field, err);
    return TrashKind::kUnset;
  }
  if (text.empty()) return TrashKind::kUnset;
  // The int8 bounds keep the later cast to TrashKind within the enumeration's stored width. This
  // path logs without a context, since none is passed in.
  auto [v, parse_err] = ParseSigned(text, INT8_MIN, INT8_MAX);
  if (parse_err) {
    log::Errorf("IsTrash({}, {}) parse failed:{}", key, field, parse_err);
    return TrashKind::kUnset;
  }
  return static_cast<TrashKind>(v);
}

}  // namespace velmor::db
