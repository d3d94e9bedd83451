/*
 * Helpers behind the account RPC flows: email validation, saving a new user with a hashed
 * password, recording the last login time, and checking and rewriting passwords. Hashing and
 * verifying both take their iteration count from the node's accounts settings when present,
 * otherwise the library default, so digests written and checked here agree. Writes go to the
 * node's raw store as single hash fields or whole records, stamped with the current time. A
 * rewritten password is also announced as a one-field repair unit, and only after its local write
 * succeeds.
 */
#include "apisvr/account_flow_util.h"

#include <algorithm>

#include "biz/accounts.h"
#include "biz/password.h"
#include "biz/replication.h"
#include "db/field.h"
#include "db/resource_store.h"
#include "db/user_store.h"
#include "log/log.h"

namespace velmor::apisvr {

namespace {

// Allowed in the local part and the host: ASCII letters, digits, '_', '-', '\\' and '.'; '@' is
// absent, so a second '@' fails the check.
bool IsAddressChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '\\' || c == '.';
}
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The node's own count when it has accounts settings, else the default.
int Iterations(const node::Node& node) {
  return node.accounts ? node.accounts->PasswordIterations() : biz::kDefaultPasswordIterations;
}

}  // namespace

bool IsEmailAddress(std::string_view email) {
  // "@" is not an address character, so there is exactly one; the domain's
  // top level starts after its last dot (any earlier dot would leave a dot
  // among the letters).
  auto at = email.find('@');
  // An empty local part fails here, as in "@x.com".
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view local = email.substr(0, at);
  std::string_view domain = email.substr(at + 1);
  auto dot = domain.rfind('.');
  // A domain without a dot, or starting with one as in "a@.com", fails.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view host = domain.substr(0, dot);
  std::string_view top = domain.substr(dot + 1);
  return std::all_of(local.begin(), local.end(), IsAddressChar) &&
         std::all_of(host.begin(), host.end(), IsAddressChar) && top.size() >= 2 &&
         top.size() <= 8 && std::all_of(top.begin(), top.end(), IsLetter);
}

std::pair<bool, base::Error> isValidEmail(std::string_view email) {
  // Empty input gets its own error, apart from a malformed address; the second message carries the
  // address and a trailing newline.
  if (email.empty()) return {false, base::Error("email is null")};
  if (!IsEmailAddress(email)) return {false, base::Errorf("invalid email: {}\n", email)};
  return {true, {}};
}

// Hashes user->Password in place for the write, saves the user, then the home resource, both
// stamped with the same time.
base::Error saveNewUser(const node::Node& node, const base::Context& ctx, db::User* user,
                        const db::Resource& home) {
  std::string plain = user->Password;
  auto [digest, hash_err] = biz::HashPassword(plain, Iterations(node));
  if (hash_err) return base::Errorf("save new user failed:{}", hash_err);
  user->Password = digest;
  db::OptTime now = base::Time::Now();
  auto [count, err] = db::SaveUser(ctx, node.raw, user, now);
  // Puts the plain password back before the error check, so the caller's User holds the plain text
  // on success and on failure.
  user->Password = plain;
  if (err) return base::Errorf("save new user failed:{}", err);
  // Reached only once the user record is written; its failure gets its own message.
  auto [res_count, res_err] = db::SaveResource(ctx, node.raw, &home, now);
  if (res_err) return base::Errorf("save new user root res failed:{}", res_err);
  return {};
}

// Sets the time in memory, then writes only the LastLoginTime field. A store failure is logged,
// not returned, so the login goes on.
void UpdateLastLoginTime(const node::Node& node, const base::Context& ctx, db::User* user) {
  base::Time now = base::Time::Now();
  user->LastLoginTime = now;
  auto [count, err] = db::WriteToHash(node.raw, db::UserHashKey(user->Key), "LastLoginTime",
                                      db::OptTime(now), db::OptTime(now))(ctx);
  if (err) {
    log::C(ctx).Warnf("update user LastLoginTime failed:{}, user:{}", err, user->String());
  }
}

// One user field with its modification time, in the shape biz::Announce takes.
repair::Unit SingleFieldUnit(std::string_view user_key, std::string field, std::string value,
                             const base::Time& lmt) {
  repair::Unit unit;
  unit.Name = std::string(repair::kUserKind);
  unit.Key = std::string(user_key);
  unit.Fields.push_back(repair::UnitField{std::move(field), std::move(value), lmt});
  return unit;
}

// Order matters: a paused key returns that error before any verification; a wrong password is
// counted as a failure and returns false with no error; a match is recorded as a success.
std::pair<bool, base::Error> CheckPassword(const node::Node& node, const base::Context& ctx,
                                           std::string_view user_key, std::string_view stored,
                                           std::string_view password) {
  if (node.accounts) {
    if (auto paused = node.accounts->Logins().Check(user_key)) return {false, paused};
  }
  biz::PasswordCheck check = biz::VerifyPassword(password, stored, Iterations(node));
  if (!check.ok) {
    if (node.accounts) node.accounts->Logins().Failed(user_key);
    return {false, {}};
  }
  if (node.accounts) node.accounts->Logins().Succeeded(user_key);
  // The stored digest verified but needs rehashing, so it is rewritten with the current iteration
  // count; a failure is only logged and the check still succeeds.
  if (check.needs_upgrade) {
    auto [digest, err] = WritePassword(node, ctx, user_key, password, "upgrade password digest failed:");
    if (err) {
      log::C(ctx, {{"error", err}, {"userKey", std::string(user_key)}})
          .Warnf("upgrade password digest failed");
    } else {
      log::C(ctx, {{"userKey", std::string(user_key)}}).Infof("password digest upgraded");
    }
  }
  return {true, {}};
}

// Hashes, writes the Password field stamped now, then announces it; `what` prefixes every error
// and the digest is returned on success.
std::pair<std::string, base::Error> WritePassword(const node::Node& node, const base::Context& ctx,
                                                  std::string_view user_key,
                                                  std::string_view password,
                                                  std::string_view what) {
  auto [digest, hash_err] = biz::HashPassword(password, Iterations(node));
  // Errors name the user key, never the password.
  if (hash_err) return {"", base::Errorf("{}{}, userKey:{}", what, hash_err, user_key)};
  base::Time now = base::Time::Now();
  auto [count, err] = db::WriteToHash(node.raw, db::UserHashKey(user_key), "Password", digest,
                                      db::OptTime(now))(ctx);
  if (err) {
    // The store's error names the hash and field only, never the value.
    return {"", base::Errorf("{}{}, userKey:{}", what, err, user_key)};
  }
  // Reached only after the local write succeeded.
  biz::Announce(node, ctx, user_key, {SingleFieldUnit(user_key, "Password", digest, now)});
  return {digest, {}};
}

}  // namespace velmor::apisvr
