/*
 * Stores a User as fields of the hash UserHashKey(Key) and loads it back, keeping two side
 * indexes: a set per e-mail address of the user keys bound to it, and the set "AllUsers" of every
 * saved key. SaveUser drives the writes: the plain fields in one newer-wins hash write, then per
 * schema field the e-mail binding, the last access entry and the quick-entry list, and finally
 * AllUsers. Writers and readers are closures over their arguments, run later with a context; the
 * entry writers decide inside one HUpdate, from the stored last-modify companion, whether the
 * incoming copy is newer.
 */
#include "db/user_store.h"

#include <algorithm>
#include <tuple>
#include <type_traits>

#include "db/field_names.h"
#include "log/log.h"

namespace velmor::db {

namespace {

using Result = std::pair<std::int64_t, base::Error>;

constexpr std::string_view kAllUsers = "AllUsers";

// More stored entries than this are not looked for when a list is
// replaced: the length is only ever written from a real list.
constexpr std::int64_t kMaxStoredEntries = 1 << 16;

// The decimal stored in field + ".len", or an error (read or parse).
std::pair<std::int64_t, base::Error> ReadLen(const base::Context& ctx, const DB& store,
                                             const std::string& hash_key,
                                             const std::string& field) {
  std::int64_t len = 0;
  // The reader's count is dropped; the caller sees only the parsed length and the error.
  auto [n, err] = ReadFromHash(store, hash_key, field + ".len", &len)(ctx);
  return {len, err};
}

}  // namespace

std::string UserHashKey(std::string_view user_key) {
  return "user|" + std::string(user_key);
}

std::pair<std::int64_t, base::Error> SaveUser(const base::Context& ctx, const DB& store,
                                              const User* user, const OptTime& lmt) {
  // A null user is no error and writes nothing; neither is a trashed record, which only a warning
  // reports.
  if (user == nullptr) return {0, {}};
  std::string key = UserHashKey(user->Key);
  if (IsTrash(store, key, fields::kTrash) == TrashKind::kTrashed) {
    log::C(ctx).Warnf("user:{} is marked trash already, can't modify", user->Key);
    return {0, {}};
  }
  // Every plain field goes in one atomic write; then the fields that touch
  // other keys or replace a sub-record or a list, each atomic on its own.
  std::int64_t total = 0;
  base::Error err;
  std::tie(total, err) = WriteNewerFields(ctx, store, key, schema::HashWrites(*user, lmt));
  schema::ForEachField<User>([&](const auto& def) {
    // The first error skips every later field, and AllUsers is written only when none occurred, so
    // a key enters that set only after a complete save.
    if (err) return;
    const auto& value = user->*def.member;
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<T, std::string>) {
      // Only the member marked kEmail updates the e-mail index; a failed binding is logged by
      // BindEmail and counts 0 without failing the save.
      if (def.write == schema::Write::kEmail) total += BindEmail(ctx, store, user->Key, value);
    } else if constexpr (std::is_same_v<T, std::optional<QuickEntry>>) {
      auto [n, entry_err] =
          WriteUserLastAccessEntry(store, key, std::string(def.name), value, lmt)(ctx);
      total += n;
      err = entry_err;
    } else if constexpr (std::is_same_v<T, std::vector<QuickEntry>>) {
      auto [n, list_err] =
          WriteUserQuickEntries(store, key, std::string(def.name), value, lmt)(ctx);
      total += n;
      err = list_err;
    }
  });
  if (!err) {
    auto [n, add_err] = WriteToAllUsers(store, user->Key)(ctx);
    total += n;
    err = add_err;
  }
  // total still counts the writes done before the failure.
  if (err) return {total, base::Errorf("SaveUser failed:{}", err)};
  return {total, {}};
}

base::Error LoadUser(const base::Context& ctx, const DB& store, std::string_view key, User* user) {
  if (user == nullptr) return base::Error("outUser must not be nil");
  std::string hash_key = UserHashKey(key);
  // One scan of the hash reads every field of the record.
  auto [fields, err] = store.HGetAll(hash_key);
  if (err) return base::Errorf("QueryUser: {} failed:{}", hash_key, err);
  // A missing hash is no error, and `user` is left as the caller passed it.
  if (fields.empty()) return {};
  if (auto load_err = schema::DecodeHash(ctx, hash_key, fields, user)) {
    return base::Errorf("LoadUser failed:{}", load_err);
  }
  return {};
}

// ---- E-mail index and the list of all users ----

std::int64_t BindEmail(const base::Context& ctx, const DB& store, const std::string& user_key,
                       const std::string& email) {
  if (email.empty()) return 0;
  // The index set is named with the same "user|" prefix as user hashes, keyed by the address;
  // several user keys may share one address, and the count SAdd answers is added to the save's
  // total.
  auto [added, err] = store.SAdd(UserHashKey(email), {user_key});
  if (err) {
    log::C(ctx).Errorf("add user to email collection failed:{}, userKey:{}, email:{}", err,
                       user_key, email);
    return 0;
  }
  return added;
}

LedisWriter WriteUserEmail(DB store, std::string hash_key, std::string field, std::string user_key,
                           std::string email, OptTime lmt) {
  // The hash write is built now; the returned writer runs it, then binds the address whatever its
  // result, adding both counts and answering only the field write's error.
  LedisWriter write_field = WriteToHash(store, std::move(hash_key), std::move(field), email, lmt);
  return [store = std::move(store), write_field = std::move(write_field),
          user_key = std::move(user_key), email = std::move(email)](const base::Context& ctx) {
    auto [n, err] = write_field(ctx);
    return Result(n + BindEmail(ctx, store, user_key, email), err);
  };
}

std::pair<std::int64_t, base::Error> DelEmailBindUser(const DB& store, std::string_view email,
                                                      std::string_view user_key) {
  return store.SRem(UserHashKey(email), {std::string(user_key)});
}

std::pair<std::vector<std::string>, base::Error> ListEmailBindUsers(const DB& store,
                                                                    std::string_view email) {
  return store.SMembers(UserHashKey(email));
}

LedisWriter WriteToAllUsers(DB store, std::string user_key) {
  return [store = std::move(store), user_key = std::move(user_key)](const base::Context&) {
    // The context is unused; set membership keeps a key saved many times in the set once.
    return store.SAdd(kAllUsers, {user_key});
  };
}

std::pair<std::vector<std::string>, base::Error> ListAllUsers(const DB& store) {
  return store.SMembers(kAllUsers);
}

// ---- Last access entry ----

LedisWriter WriteUserLastAccessEntry(DB store, std::string hash_key, std::string field,
                                     std::optional<QuickEntry> entry, OptTime lmt) {
  // An absent entry writes nothing, so the stored entry stays.
  if (!entry) return EmptyWriter();
  return [store = std::move(store), hash_key = std::move(hash_key), field = std::move(field),
          entry = std::move(*entry), lmt](const base::Context& ctx) -> Result {
    std::string companion = LmtField(field);
    std::int64_t written = 0;
    // With an LMT the entry is written only when it is newer than the
    // stored one, companion and both members in one atomic step: an older
    // copy arriving late never replaces a newer entry. Without one it
    // always overwrites.
    auto decide = [&](const std::vector<std::string>& stored) {
      HashChange change;
      // Reset on each call so `written` matches the change decide last returned; stored follows
      // the read list, so stored[0] is the companion.
      written = 0;
      if (!IsNewerThanStored(ctx, hash_key, companion, stored[0], lmt)) return change;
      if (lmt) change.puts.push_back({companion, lmt->Format()});
      schema::AppendSubWrites(entry, field + ".", &change.puts);
      // The count is every put: the companion when there is an LMT, plus the entry's sub-writes.
      written = static_cast<std::int64_t>(change.puts.size());
      return change;
    };
    if (auto err = store.HUpdate(hash_key, {companion}, decide)) {
      return Result{0, base::Errorf("write key:{}, field:{}, failed:{}", hash_key, field, err)};
    }
    return Result{written, {}};
  };
}

LedisReader ReadUserLastAccessEntry(DB store, std::string hash_key, std::string field,
                                    QuickEntry* entry, OptTime* lmt_target) {
  if (entry == nullptr) return EmptyReader();
  // The sub-field names match the "<field>." prefix the writer hands to AppendSubWrites;
  // lmt_target gets the companion's time.
  return ComposeReadFromLedis({
      ReadLmtOnlyFromHash(store, hash_key, field, lmt_target),
      ReadFromHash(store, hash_key, field + ".FullKey", &entry->FullKey),
      ReadFromHash(store, hash_key, field + ".FullName", &entry->FullName),
  });
}

// ---- Quick entries ----

LedisWriter WriteUserQuickEntries(DB store, std::string hash_key, std::string field,
                                  std::vector<QuickEntry> entries, OptTime lmt) {
  // An empty list writes nothing, so the stored list, its length and its companion are kept; a
  // list cannot be cleared through this writer.
  if (entries.empty()) return EmptyWriter();
  return [store = std::move(store), hash_key = std::move(hash_key), field = std::move(field),
          entries = std::move(entries), lmt](const base::Context& ctx) -> Result {
    std::string companion = LmtField(field);
    std::string len_field = field + ".len";
    // The stored length tells which old sub-fields to read along, so that
    // their removal can be checked; it is read again inside the atomic step.
    auto [guess, guess_err] = ReadLen(ctx, store, hash_key, field);
    // A failed length read only means no old sub-fields are read along; the deletion below does
    // not depend on this guess.
    if (guess_err) guess = 0;
    guess = std::clamp<std::int64_t>(guess, 0, kMaxStoredEntries);
    std::vector<std::string> reads{companion, len_field};
    // For example, a stored length of 3 reads the companion, the length and six sub-fields, so
    // stored holds eight values.
    for (std::int64_t i = 0; i < guess; ++i) {
      std::string name = schema::ElementName(field, static_cast<std::size_t>(i));
      reads.push_back(name + ".FullKey");
      reads.push_back(name + ".FullName");
    }
    std::int64_t written = 0;
    // The companion test, the removal of the old entries and the writing of
    // the new ones happen in one atomic step, so two racing replacements
    // never mix their entries.
    auto decide = [&](const std::vector<std::string>& stored) {
      HashChange change;
      written = 0;
      if (!IsNewerThanStored(ctx, hash_key, companion, stored[0], lmt)) return change;
      // Read inside the atomic step, this length, not the guess, decides which old sub-fields are
      // deleted; an unreadable one deletes none.
      std::int64_t old_len = 0;
      if (!stored[1].empty()) {
        if (auto err = DecodeField(ctx, hash_key, len_field, stored[1], &old_len)) {
          log::C(ctx).Warnf("prepare delete old QuickEntry(s), key:{}, field:{}, failed:{}",
                            hash_key, field, err);
          old_len = 0;
        }
      }
      old_len = std::clamp<std::int64_t>(old_len, 0, kMaxStoredEntries);
      for (std::int64_t i = 0; i < old_len; ++i) {
        std::string name = schema::ElementName(field, static_cast<std::size_t>(i));
        change.dels.push_back(name + ".FullKey");
        change.dels.push_back(name + ".FullName");
      }
      // The completeness check runs only when the guess matched, since only then do stored[2..]
      // line up with the elements being deleted; a missing sub-field is logged, never an error.
      if (old_len > 0 && old_len == guess) {
        auto present = std::count_if(stored.begin() + 2, stored.end(),
                                     [](const std::string& v) { return !v.empty(); });
        if (present != 2 * old_len) {
          log::C(ctx).Warnf(
              "delete old QuickEntry(s), key:{}, field:{}, must delete num:{}, actual delete "
              "num:{}, error:{}",
              hash_key, field, 2 * old_len, present, base::Error());
        }
      }
      // New elements are numbered from 0: replacing 3 old entries with 2 deletes elements 0 to 2,
      // puts elements 0 and 1 and sets the length to "2"; written counts puts only.
      for (std::size_t i = 0; i < entries.size(); ++i) {
        schema::AppendSubWrites(entries[i], schema::ElementName(field, i) + ".", &change.puts);
      }
      change.puts.push_back({len_field, std::to_string(entries.size())});
      if (lmt) change.puts.push_back({companion, lmt->Format()});
      written = static_cast<std::int64_t>(change.puts.size());
      return change;
    };
    if (auto err = store.HUpdate(hash_key, reads, decide)) {
      return {0, base::Errorf("write key:{}, field:{}, failed:{}", hash_key, field, err)};
    }
    return {written, {}};
  };
}

LedisReader ReadUserQuickEntries(DB store, std::string hash_key, std::string field,
                                 std::vector<QuickEntry>* entries, OptTime* lmt_target) {
  if (entries == nullptr) return EmptyReader();
  return [store = std::move(store), hash_key = std::move(hash_key), field = std::move(field),
          entries, lmt_target](const base::Context& ctx) -> Result {
    // A length that cannot be read is logged and treated as an empty list, answering no error and
    // leaving lmt_target unread.
    auto [len, len_err] = ReadLen(ctx, store, hash_key, field);
    if (len_err) {
      log::C(ctx).Warnf("read QuickEntry(s) len, key:{}, field:{}, failed:{}", hash_key, field,
                        len_err);
      return {0, {}};
    }
    // Elements are appended after those already in the vector but named from index 0; a negative
    // length adds none.
    std::size_t first = entries->size();
    entries->resize(first + static_cast<std::size_t>(std::max<std::int64_t>(len, 0)));
    std::vector<FieldTarget> targets;
    for (std::size_t i = first; i < entries->size(); ++i) {
      std::string name = schema::ElementName(field, i - first);
      targets.push_back(Into(name + ".FullKey", &(*entries)[i].FullKey));
      targets.push_back(Into(name + ".FullName", &(*entries)[i].FullName));
    }
    std::int64_t count = 0;
    // With no elements the sub-field read is skipped, but the companion is still read.
    if (!targets.empty()) {
      auto [n, err] = ReadFieldsFromHash(store, hash_key, std::move(targets))(ctx);
      // A sub-field read error answers before the companion is read.
      if (err) return {n, err};
      count += n;
    }
    auto [n, err] = ReadLmtOnlyFromHash(store, hash_key, field, lmt_target)(ctx);
    return {count + n, err};
  };
}

}  // namespace velmor::db
