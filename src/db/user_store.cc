#include "db/user_store.h"

#include <algorithm>

#include "log/log.h"

namespace velmor::db {

namespace {

using Result = std::pair<std::int64_t, base::Error>;

constexpr std::string_view kAllUsers = "AllUsers";

std::string EntryName(std::string_view field, std::size_t i) {
  return fmt::format("{}[{}]", field, i);
}

// The decimal stored in field + ".len", or an error (read or parse).
std::pair<std::int64_t, base::Error> ReadLen(const base::Context& ctx, const DB& store,
                                             const std::string& hash_key,
                                             const std::string& field) {
  std::int64_t len = 0;
  auto [n, err] = ReadFromHash(store, hash_key, field + ".len", &len)(ctx);
  return {len, err};
}

}  // namespace

std::string UserHashKey(std::string_view user_key) {
  return "user|" + std::string(user_key);
}

std::pair<std::int64_t, base::Error> SaveUser(const base::Context& ctx, const DB& store,
                                              const User* user, const OptTime& lmt) {
  if (user == nullptr) return {0, {}};
  std::string key = UserHashKey(user->Key);
  if (IsTrash(store, key, "Trash") == TrashKind::kTrashed) {
    log::C(ctx).Warnf("user:{} is marked trash already, can't modify", user->Key);
    return {0, {}};
  }
  LedisWriter save = ComposeWriteToLedis({
      WriteToHash(store, key, "Key", user->Key, lmt),
      WriteToHash(store, key, "Name", user->Name, lmt),
      WriteToHash(store, key, "Password", user->Password, lmt),
      WriteToHash(store, key, "Gender", user->Gender, lmt),
      WriteToHash(store, key, "Address", user->Address, lmt),
      WriteToHash(store, key, "Desc", user->Desc, lmt),
      WriteToHash(store, key, "Avatar", user->Avatar, lmt),
      WriteToHash(store, key, "BirthDate", user->BirthDate, lmt),
      WriteToHash(store, key, "CreateTime", user->CreateTime, lmt),
      WriteToHash(store, key, "LastLoginTime", user->LastLoginTime, lmt),
      WriteToHash(store, key, "Level", user->Level, lmt),
      WriteToHash(store, key, "Trash", user->Trash, lmt),
      WriteUserEmail(store, key, "Email", user->Key, user->Email, lmt),
      WriteUserLastAccessEntry(store, key, "LastAccessEntry", user->LastAccessEntry, lmt),
      WriteUserQuickEntries(store, key, "QuickEntries", user->QuickEntries, lmt),
      WriteToAllUsers(store, user->Key),
  });
  auto [n, err] = save(ctx);
  if (err) return {n, base::Errorf("SaveUser failed:{}", err)};
  return {n, {}};
}

base::Error LoadUser(const base::Context& ctx, const DB& store, std::string_view key, User* user) {
  if (user == nullptr) return base::Error("outUser must not be nil");
  std::string hash_key = UserHashKey(key);
  auto [exists, err] = store.HKeyExists(hash_key);
  if (err) return base::Errorf("QueryUser: {} failed:{}", hash_key, err);
  if (!exists) return {};
  user->LastAccessEntry = QuickEntry{};
  user->QuickEntries.clear();
  LedisReader load = ComposeReadFromLedis({
      ReadFieldsFromHash(store, hash_key,
                         {
                             Into("Key", &user->Key),
                             Into("Name", &user->Name),
                             Into("Password", &user->Password),
                             Into("Gender", &user->Gender),
                             Into("Address", &user->Address),
                             Into("Desc", &user->Desc),
                             Into("Avatar", &user->Avatar),
                             Into("BirthDate", &user->BirthDate),
                             Into("CreateTime", &user->CreateTime),
                             Into("LastLoginTime", &user->LastLoginTime),
                             Into("Level", &user->Level),
                             Into("Trash", &user->Trash),
                             Into("Email", &user->Email),
                         }),
      ReadUserLastAccessEntry(store, hash_key, "LastAccessEntry", &*user->LastAccessEntry, nullptr),
      ReadUserQuickEntries(store, hash_key, "QuickEntries", &user->QuickEntries, nullptr),
  });
  if (auto load_err = load(ctx).second) return base::Errorf("LoadUser failed:{}", load_err);
  return {};
}

// ---- E-mail index and the list of all users ----

LedisWriter WriteUserEmail(DB store, std::string hash_key, std::string field, std::string user_key,
                           std::string email, OptTime lmt) {
  LedisWriter write_field = WriteToHash(store, std::move(hash_key), std::move(field), email, lmt);
  return [store = std::move(store), write_field = std::move(write_field),
          user_key = std::move(user_key), email = std::move(email)](const base::Context& ctx) {
    auto [n, err] = write_field(ctx);
    if (!email.empty()) {
      auto [added, add_err] = store.SAdd(UserHashKey(email), {user_key});
      if (add_err) {
        log::C(ctx).Errorf("add user to email collection failed:{}, userKey:{}, email:{}", add_err,
                           user_key, email);
      } else {
        n += added;
      }
    }
    return Result(n, err);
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
    return store.SAdd(kAllUsers, {user_key});
  };
}

std::pair<std::vector<std::string>, base::Error> ListAllUsers(const DB& store) {
  return store.SMembers(kAllUsers);
}

// ---- Last access entry ----

LedisWriter WriteUserLastAccessEntry(DB store, std::string hash_key, std::string field,
                                     std::optional<QuickEntry> entry, OptTime lmt) {
  if (!entry) return EmptyWriter();
  return ComposeWriteToLedis({
      WriteLmtOnlyToHash(store, hash_key, field, lmt),
      WriteToHash(store, hash_key, field + ".FullKey", entry->FullKey, std::nullopt),
      WriteToHash(store, hash_key, field + ".FullName", entry->FullName, std::nullopt),
  });
}

LedisReader ReadUserLastAccessEntry(DB store, std::string hash_key, std::string field,
                                    QuickEntry* entry, OptTime* lmt_target) {
  if (entry == nullptr) return EmptyReader();
  return ComposeReadFromLedis({
      ReadLmtOnlyFromHash(store, hash_key, field, lmt_target),
      ReadFromHash(store, hash_key, field + ".FullKey", &entry->FullKey),
      ReadFromHash(store, hash_key, field + ".FullName", &entry->FullName),
  });
}

// ---- Quick entries ----

LedisWriter WriteUserQuickEntries(DB store, std::string hash_key, std::string field,
                                  std::vector<QuickEntry> entries, OptTime lmt) {
  if (entries.empty()) return EmptyWriter();
  // The old entries are deleted when the writer runs, not when it is built,
  // so a save that fails before reaching this writer leaves them intact.
  return [store = std::move(store), hash_key = std::move(hash_key), field = std::move(field),
          entries = std::move(entries), lmt](const base::Context& ctx) -> Result {
    if (!IsNewLMT(ctx, store, hash_key, field, lmt)) return {0, {}};

    auto [old_len, len_err] = ReadLen(ctx, store, hash_key, field);
    if (len_err) {
      log::C(ctx).Warnf("prepare delete old QuickEntry(s), key:{}, field:{}, failed:{}", hash_key,
                        field, len_err);
      old_len = 0;
    }
    if (old_len > 0) {
      std::vector<std::string> old_fields;
      for (std::int64_t i = 0; i < old_len; ++i) {
        std::string name = EntryName(field, static_cast<std::size_t>(i));
        old_fields.push_back(name + ".FullKey");
        old_fields.push_back(name + ".FullName");
      }
      auto [deleted, del_err] = store.HDel(hash_key, old_fields);
      if (del_err || deleted != 2 * old_len) {
        log::C(ctx).Warnf(
            "delete old QuickEntry(s), key:{}, field:{}, must delete num:{}, actual delete "
            "num:{}, error:{}",
            hash_key, field, 2 * old_len, deleted, del_err);
      }
    }

    std::vector<FieldValue> values;
    values.reserve(2 * entries.size() + 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::string name = EntryName(field, i);
      values.push_back({name + ".FullKey", entries[i].FullKey});
      values.push_back({name + ".FullName", entries[i].FullName});
    }
    values.push_back({field + ".len", std::to_string(entries.size())});
    if (auto err = store.HMset(hash_key, values)) {
      return {0, base::Errorf("write key:{}, field:{}, failed:{}", hash_key, field, err)};
    }
    auto [n, err] = WriteLMT(ctx, store, hash_key, field, lmt);
    return {static_cast<std::int64_t>(values.size()) + n, err};
  };
}

LedisReader ReadUserQuickEntries(DB store, std::string hash_key, std::string field,
                                 std::vector<QuickEntry>* entries, OptTime* lmt_target) {
  if (entries == nullptr) return EmptyReader();
  return [store = std::move(store), hash_key = std::move(hash_key), field = std::move(field),
          entries, lmt_target](const base::Context& ctx) -> Result {
    auto [len, len_err] = ReadLen(ctx, store, hash_key, field);
    if (len_err) {
      log::C(ctx).Warnf("read QuickEntry(s) len, key:{}, field:{}, failed:{}", hash_key, field,
                        len_err);
      return {0, {}};
    }
    std::size_t first = entries->size();
    entries->resize(first + static_cast<std::size_t>(std::max<std::int64_t>(len, 0)));
    std::vector<FieldTarget> targets;
    for (std::size_t i = first; i < entries->size(); ++i) {
      std::string name = EntryName(field, i - first);
      targets.push_back(Into(name + ".FullKey", &(*entries)[i].FullKey));
      targets.push_back(Into(name + ".FullName", &(*entries)[i].FullName));
    }
    std::int64_t count = 0;
    if (!targets.empty()) {
      auto [n, err] = ReadFieldsFromHash(store, hash_key, std::move(targets))(ctx);
      if (err) return {n, err};
      count += n;
    }
    auto [n, err] = ReadLmtOnlyFromHash(store, hash_key, field, lmt_target)(ctx);
    return {count + n, err};
  };
}

}  // namespace velmor::db
