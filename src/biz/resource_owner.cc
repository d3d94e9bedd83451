/*
 * Decides resource names and resource ownership. UserHome returns the recorded home. Otherwise,
 * under db::WithHomeLock, it derives a home from the user record through DeriveHome and records
 * it. OwnerCheck resolves that home once per flow and walks ParentKey links up from each key until
 * it meets a key it has already verified. UserHoldsDigest combines the digest holder index with
 * OwnerCheck to decide whether a live file of the user has the given content.
 */
#include "biz/resource_owner.h"

#include <cstdlib>

#include "base/text.h"
#include "biz/drive.h"
#include "db/field_names.h"
#include "db/resource.h"
#include "db/resource_store.h"
#include "db/user.h"
#include "db/user_home.h"
#include "db/user_store.h"
#include "log/log.h"

namespace velmor::biz {

namespace {

// The home the user's records point at, when it passes the rule.
std::pair<std::string, base::Error> DeriveHome(const base::Context& ctx, const db::DB& store,
                                               std::string_view user_key) {
  db::User user;
  if (base::Error err = db::LoadUser(ctx, store, user_key, &user)) return {"", err};
  // An empty Key after loading is taken as no user record.
  if (user.Key.empty()) return {"", base::Error("no such user")};
  if (user.QuickEntries.empty()) return {"", base::Error("the user has no quick entry")};
  // Only the first quick entry is consulted; later entries never name a home.
  std::string candidate = db::HomeNamedByQuickEntry(user.QuickEntries.front().FullKey);
  if (candidate.empty()) return {"", base::Error("the first quick entry names no folder")};
  db::Resource home;
  if (base::Error err = db::LoadResource(ctx, store, candidate, &home)) return {"", err};
  if (home.Key.empty() || !home.ParentKey.empty() || home.Kind != db::ResourceKind::kDir ||
      home.Trash == db::TrashKind::kTrashed) {
    return {"", base::Errorf("{} is not a live root directory", candidate)};
  }
  // Both creation times must be present. With the user created at 1000 s, a home created at 1004 s
  // passes (difference 4 ≤ 5), while one created at 1006 s is refused.
  if (!user.CreateTime || !home.CreateTime ||
      std::llabs(user.CreateTime->sec - home.CreateTime->sec) > kHomeCreateSlackSeconds) {
    return {"", base::Errorf("{} was not created with the user", candidate)};
  }
  return {candidate, {}};
}

}  // namespace

base::Error ValidateName(std::string_view name) {
  // find('\0') works because a string_view carries embedded NULs in its size.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return base::Errorf("invalid name:{}, a name may not contain \"/\" or NUL", name);
  }
  if (name == "." || name == "..") {
    return base::Errorf("invalid name:{}, a name may not be \".\" or \"..\"", name);
  }
  // The limit counts bytes, so a name of 85 three-byte UTF-8 characters (255 bytes) passes and one
  // of 86 is refused.
  if (name.size() > kMaxNameBytes) {
    return base::Errorf("invalid name:{}, a name may not be longer than {} bytes", name,
                        kMaxNameBytes);
  }
  return {};
}

base::Error BindUserHome(const biz::Drive& node, const base::Context&, std::string_view user_key,
                         std::string_view home_key) {
  return db::BindUserHome(node.raw, user_key, home_key);
}

std::pair<std::string, base::Error> UserHome(const biz::Drive& node, const base::Context& ctx,
                                             std::string_view user_key) {
  auto fail = [&](const base::Error& why) {
    return std::pair<std::string, base::Error>(
        "", base::Errorf("can't find the home directory of user:{}, {}", user_key, why));
  };
  if (user_key.empty()) return fail(base::Error("empty user key"));
  auto [home, err] = db::RecordedUserHome(node.raw, user_key);
  if (err) return fail(err);
  if (!home.empty()) return {home, {}};

  // A user learnt from a peer before its whole record arrived has no home
  // recorded yet: derive it once, under the recording lock.
  auto [candidate, derr] = db::WithHomeLock([&]() -> std::pair<std::string, base::Error> {
    // The home is read again inside the lock, because another thread may have recorded it between
    // the first read and taking the lock. In that case it is returned without deriving or binding
    // again.
    auto [again, aerr] = db::RecordedUserHome(node.raw, user_key);
    if (aerr) return {"", aerr};
    if (!again.empty()) return {again, {}};
    auto [derived, why] = DeriveHome(ctx, node.raw, user_key);
    if (why) return {"", why};
    // A bind refusal, such as the home already belonging to another user, becomes the reason for
    // the whole failure.
    if (base::Error berr = db::BindUserHomeLocked(node.raw, user_key, derived)) return {"", berr};
    return {derived, {}};
  });
  if (derr) return fail(derr);
  // This is also logged when the re-read inside the lock found a home that another thread had
  // recorded.
  log::C(ctx, {{"userKey", std::string(user_key)}, {"home", candidate}})
      .Infof("home directory recorded");
  return {candidate, {}};
}

std::pair<std::vector<std::string>, base::Error> AncestorChain(const base::Context&,
                                                               const db::DB& store,
                                                               std::string_view res_key) {
  auto [walk, err] = db::WalkUp(store, res_key);
  if (err) return {{}, err};
  // Only a walk that reaches a root yields keys; every other end except a missing key is reported
  // as cyclic or too deep.
  switch (walk.end) {
    case db::AncestorWalk::kRoot:
      return {std::move(walk.keys), base::Error()};
    case db::AncestorWalk::kMissing:
      return {{}, base::Errorf("resource:{} not found", walk.at)};
    default:
      return {{}, base::Errorf("resource:{} lies in a cyclic or too deep tree", res_key)};
  }
}

base::Error OwnerCheck::Check(const base::Context& ctx, std::string_view res_key) {
  // The refusal text is built up front because every failure path below uses it, alone or as a
  // prefix.
  base::Error refused = base::Errorf("resource:{} doesn't belong to user:{}", res_key, user_key_);
  if (res_key.empty()) return refused;
  if (verified_.count(res_key)) return {};
  // The home is resolved lazily on the first Check and marked verified, so every later walk can
  // stop at it.
  if (home_.empty()) {
    auto [home, err] = UserHome(node_, ctx, user_key_);
    if (err) return base::Errorf("{}, {}", refused, err);
    home_ = home;
    verified_.insert(home_);
    if (verified_.count(res_key)) return {};
  }
  // The walk stops at the first key already verified. Reaching a root without meeting one means a
  // tree other than the user's, because the home is always in `verified_` by this point.
  auto [walk, err] = db::WalkUp(node_.raw, res_key,
                                [&](std::string_view key) { return verified_.count(key) > 0; });
  if (err) return base::Errorf("{}, {}", refused, err);
  switch (walk.end) {
    case db::AncestorWalk::kStopped:
      break;
    case db::AncestorWalk::kRoot:
      return refused;  // another tree's root
    case db::AncestorWalk::kMissing:
      return base::Errorf("{}, resource:{} not found", refused, walk.at);
    case db::AncestorWalk::kCut:
      return base::Errorf("{}, it lies in a cyclic or too deep tree", refused);
  }
  // Every walked key is remembered, so a sibling's walk stops at their shared parent after one
  // step.
  verified_.insert(walk.keys.begin(), walk.keys.end());
  return {};
}

namespace {

// Whether `key` is a live file with content `digest`.
bool IsLiveFileWith(const biz::Drive& node, std::string_view key, std::string_view digest) {
  auto [values, err] = node.raw.HMget(
      db::ResourceHashKey(key), {std::string(db::fields::kKind), std::string(db::fields::kTrash),
                                 std::string(db::fields::kHash)});
  // The values come back in request order: kind, trash, hash. A read error answers false.
  return !err && values[0] == "1" && values[1] == "1" && values[2] == digest;
}

}  // namespace

bool UserHoldsDigest(const biz::Drive& node, const base::Context& ctx, std::string_view user_key,
                     std::string_view digest) {
  OwnerCheck owner(node, std::string(user_key));
  auto holds = [&](const std::string& key) {
    // Check returns no error for a resource of the user's tree, hence the negation.
    return IsLiveFileWith(node, key, digest) && !owner.Check(ctx, key);
  };
  auto [home, herr] = UserHome(node, ctx, user_key);
  // A user without a resolvable home holds no digest.
  if (herr) return false;

  // The files filed under the user's own tree.
  auto [mine, merr] = db::DigestHoldersUnderRoot(node.raw, digest, home);
  // One counter caps each of the three looks at kMaxDigestHolders keys.
  std::size_t looked = 0;
  for (const auto& key : mine) {
    if (++looked > kMaxDigestHolders) break;
    if (holds(key)) return true;
  }
  // Files whose tree was not whole when they were filed: file them again
  // now that it may be.
  auto [unrooted, uerr] = db::UnrootedDigestHolders(node.raw, digest);
  // One RootMemo is shared by all refilings of this call, so roots already resolved are not walked
  // again.
  db::RootMemo roots;
  looked = 0;
  for (const auto& key : unrooted) {
    if (++looked > kMaxDigestHolders) break;
    // A refiling failure is only logged; the key is still tested directly below.
    if (base::Error err = db::FileDigestHolder(ctx, node.raw, key, digest, &roots)) {
      log::C(ctx, {{"resKey", key}, {"error", err}}).Warnf("refile digest holder failed");
    }
    if (holds(key)) return true;
  }
  // Resources filed before the index existed, or moved to this tree after
  // they were filed: the first holders of the digest, each found one filed
  // so the next look is direct.
  auto [holders, err] = db::ResourcesWithDigest(node.raw, digest);
  if (err) return false;
  looked = 0;
  for (const auto& key : holders) {
    if (++looked > kMaxDigestHolders) break;
    // Keys that fail the test still count toward the cap.
    if (!holds(key)) continue;
    // The first confirmed holder is filed, so the next call finds it in the first look.
    if (base::Error ferr = db::FileDigestHolder(ctx, node.raw, key, digest)) {
      log::C(ctx, {{"resKey", key}, {"error", ferr}}).Warnf("refile digest holder failed");
    }
    return true;
  }
  return false;
}

}  // namespace velmor::biz
