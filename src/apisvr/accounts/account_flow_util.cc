/*
 * Implements the operations the account flows share: the e-mail test, saving a new user, the
 * last-login write, password checks and writes, and per-client burst turns. Hashing and verifying
 * each happen inside a block that first takes one of the node's bounded key-derivation slots
 * through TakeKeyDerivation. Without node.accounts no slot is taken and the default iteration
 * count applies. CheckPassword drives the login guard (Begin, then Abandoned, Failed or Succeeded)
 * and may call WritePassword to upgrade an old digest. Stores write with now as LMT, and a write
 * refused for a later stored LMT is reported as an error.
 */
#include "biz/drive.h"
#include "apisvr/accounts/account_flow_util.h"

#include <algorithm>
#include <optional>

#include "biz/accounts.h"
#include "biz/password.h"
#include "biz/replication.h"
#include "biz/resource_owner.h"
#include "biz/user_records.h"
#include "db/field_names.h"
#include "log/log.h"

namespace velmor::apisvr {

namespace {

// Hashing and checking both take their count from here, so a node without accounts uses
// biz::kDefaultPasswordIterations for both.
int Iterations(const biz::Drive& node) {
  return node.accounts ? node.accounts->PasswordIterations() : biz::kDefaultPasswordIterations;
}

}  // namespace

std::pair<bool, base::Error> isValidEmail(std::string_view email) {
  if (email.empty()) return {false, base::Error("email is null")};
  if (!db::IsEmailAddress(email)) return {false, base::Errorf("invalid email: {}\n", email)};
  return {true, {}};
}

namespace {

// Takes into `*slot` one of the node's bounded key derivations (nothing
// to take without accounts); answers the busy error when none is free.
base::Error TakeKeyDerivation(const biz::Drive& node, std::optional<biz::WaitSlot>* slot) {
  // Without accounts there is no bound: the slot stays empty and no error is answered, so the
  // caller derives anyway.
  if (!node.accounts) return {};
  *slot = node.accounts->TryKeyDerivation();
  if (!*slot) return base::Error(std::string(biz::kServerBusy));
  return {};
}

}  // namespace

base::Error saveNewUser(const biz::Drive& node, const base::Context& ctx, db::User* user,
                        const db::Resource& home) {
  // The plain text is kept so that `*user` holds it again after the save, whatever the save
  // answers.
  std::string plain = user->Password;
  std::string digest;
  {
    // The slot lives only in this block, so it is held for the hashing alone and not for the store
    // writes below.
    std::optional<biz::WaitSlot> slot;
    base::Error busy = TakeKeyDerivation(node, &slot);
    if (busy) return base::Errorf("save new user failed:{}", busy);
    auto [made, hash_err] = biz::HashPassword(plain, Iterations(node));
    if (hash_err) return base::Errorf("save new user failed:{}", hash_err);
    digest = std::move(made);
  }
  // The home is recorded before anything is saved, so no other user can
  // claim it between the saves (both keys are fresh, so only a store
  // failure refuses it).
  if (base::Error bind_err = biz::BindUserHome(node, ctx, user->Key, home.Key)) {
    return base::Errorf("save new user failed:{}", bind_err);
  }
  // The digest is in `*user` only for this store call; the next line restores the plain text
  // before any error is checked.
  user->Password = digest;
  biz::SavedUser saved = biz::SaveUserWithHome(node, ctx, *user, home, base::Time::Now());
  user->Password = plain;
  // The user's save error is answered ahead of the home's; when both fail, only the user's error
  // is reported.
  if (saved.user_err) return base::Errorf("save new user failed:{}", saved.user_err);
  if (saved.home_err) return base::Errorf("save new user root res failed:{}", saved.home_err);
  return {};
}

void UpdateLastLoginTime(const biz::Drive& node, const base::Context& ctx, db::User* user) {
  base::Time now = base::Time::Now();
  user->LastLoginTime = now;
  auto [written, err] =
      biz::WriteUserTime(node, ctx, user->Key, db::fields::kLastLoginTime, now, now);
  // A refused write without a store error means a later LMT is stored; it only reaches the warning
  // log, and `user->LastLoginTime` stays now.
  if (!err && !written) err = base::Error("a newer LastLoginTime is stored");
  if (err) {
    log::C(ctx).Warnf("update user LastLoginTime failed:{}, user:{}", err, user->String());
  }
}

repair::Unit SingleFieldUnit(std::string_view user_key, std::string field, std::string value,
                             const base::Time& lmt) {
  repair::Unit unit;
  unit.Name = std::string(repair::kUserKind);
  unit.Key = std::string(user_key);
  unit.Fields.push_back(repair::UnitField{std::move(field), std::move(value), lmt});
  return unit;
}

std::pair<bool, base::Error> CheckPassword(const biz::Drive& node, const base::Context& ctx,
                                           std::string_view user_key, std::string_view stored,
                                           std::string_view password) {
  // The attempt counts before the derivation starts, so parallel guesses
  // cannot all be checked before the first wrong one is counted.
  if (node.accounts) {
    // A refused Begin answers before any slot is taken or any key is derived.
    if (auto refused = node.accounts->Logins().Begin(user_key)) return {false, refused};
  }
  biz::PasswordCheck check;
  {
    std::optional<biz::WaitSlot> slot;
    base::Error busy = TakeKeyDerivation(node, &slot);
    if (busy) {
      // A busy error only arises when node.accounts is set, so this dereference depends on it; the
      // attempt counted by Begin is reported as abandoned.
      node.accounts->Logins().Abandoned(user_key);
      return {false, busy};
    }
    check = biz::VerifyPassword(password, stored, Iterations(node));
  }
  if (!check.ok) {
    if (node.accounts) node.accounts->Logins().Failed(user_key);
    return {false, {}};
  }
  if (node.accounts) node.accounts->Logins().Succeeded(user_key);
  // A failed upgrade is only logged; the answer stays true because the password matched.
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

std::pair<std::string, base::Error> WritePassword(const biz::Drive& node, const base::Context& ctx,
                                                  std::string_view user_key,
                                                  std::string_view password,
                                                  std::string_view what) {
  std::string digest;
  {
    std::optional<biz::WaitSlot> slot;
    base::Error busy = TakeKeyDerivation(node, &slot);
    // With `what` "write new password failed:" and key "u1", this reads "write new password
    // failed:<busy text>, userKey:u1".
    if (busy) return {"", base::Errorf("{}{}, userKey:{}", what, busy, user_key)};
    auto [made, hash_err] = biz::HashPassword(password, Iterations(node));
    if (hash_err) return {"", base::Errorf("{}{}, userKey:{}", what, hash_err, user_key)};
    digest = std::move(made);
  }
  base::Time now = base::Time::Now();
  auto [written, err] = biz::WriteUserText(node, ctx, user_key, db::fields::kPassword, digest, now);
  // The store's error names the hash and field only, never the value.
  if (err) return {"", base::Errorf("{}{}, userKey:{}", what, err, user_key)};
  // Nothing written: the stored password carries a later LMT (a peer's
  // clock ahead of this node's) and stays in force.
  if (!written) {
    return {"", base::Errorf("{}a newer password is stored, userKey:{}", what, user_key)};
  }
  // The announcement carries the same `now` as the store write, so peers compare the same LMT.
  biz::Announce(node, ctx, user_key,
                {SingleFieldUnit(user_key, std::string(db::fields::kPassword), digest, now)});
  return {digest, {}};
}

base::Error TakeClientTurn(biz::BurstLimit& limit, const base::Context& ctx,
                           std::string_view what) {
  std::string client = biz::ClientAddressOf(ctx);
  // Without a client address no per-address limit applies.
  if (client.empty()) return {};
  // Take answers the seconds to wait, 0 meaning the turn is free; a 5 becomes "try again in 5
  // seconds".
  std::int64_t wait = limit.Take(client);
  if (wait == 0) return {};
  return base::Errorf("too many {} from this client address, try again in {} seconds", what,
                      wait);
}

}  // namespace velmor::apisvr
