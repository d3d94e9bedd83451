// The user repair flow.
#include <string>

#include "conduct/repair/flow_util.h"
#include "conduct/repair/repair_flows.h"
#include "conduct/repair/tmp_sets.h"
#include "conduct/repair/unit_store.h"
#include "db/field_names.h"
#include "db/user_home.h"
#include "db/user_store.h"
#include "flow/flow.h"
#include "log/log.h"

namespace velmor::repair {

namespace {

// More users bound to one address than this are not looked at: an e-mail
// unit comes from any peer, and each listed key costs store work and an
// answer unit.
constexpr std::size_t kMaxBindUsers = 256;

// The resource key an entry points at: the last element of its key path.
std::string EntryResourceKey(const db::QuickEntry& entry) {
  // The key is the text after the last '/', or the whole FullKey when there is no slash. "a/b/c"
  // gives "c", and "a/b/" gives an empty key, which loadForWantUser skips.
  auto pos = entry.FullKey.find_last_of('/');
  return pos == std::string::npos ? entry.FullKey : entry.FullKey.substr(pos + 1);
}

// The steps run in the waterfall order doForRepairUser gives, and each one returns early once an
// error is marked. Answer units collect in diffUnits.
struct repairUserFlow : flow::Flow, UnitRepair {
  RepairScope* scope = nullptr;
  // Set before any step runs, from whether the stored hash has a Key field, so later saves cannot
  // change it.
  bool heldBefore = false;  // the user record was here before this repair

  void Prepare(const base::Context& ctx) {
    // hk is the user's hash key; ReviseEmail reads the stored address from it.
    hk = db::UserHashKey(unit.Key);
    log::C(ctx, {{"hk", hk}, {"unit", String(unit)}}).Infof("repair user prepare");
  }

  void WantUserByKey(const base::Context& ctx) {
    // A want is answered, not merged. Cancel ends the waterfall, so no later step compares or
    // saves.
    if (!IsWant(unit)) return;
    loadForWantUser(ctx, unit.Key);
    Cancel(ctx);
  }

  // Handles e-mail units of the kind NewEmailUnit builds: it compares the user keys the peer binds
  // to an address with the local set and answers both ways. Any other unit falls through to
  // CompareLMT.
  void WantUserByEmail(const base::Context& ctx) {
    if (HasError()) return;
    const UnitField* email = FindField(unit.Fields, db::fields::kEmail);
    const UnitField* bind = FindField(unit.Fields, kBindUsers);
    // The Email LMT must be the zero time; otherwise the unit is handled as an ordinary user unit.
    if (email == nullptr || bind == nullptr || !email->LMT || !email->LMT->IsZero()) return;
    auto* address = std::get_if<std::string>(&email->Value);
    auto* bound = std::get_if<std::string>(&bind->Value);
    if (address == nullptr || address->empty() || bound == nullptr) return;

    // The sets are cleared when tmp goes out of scope, on every return below. Only sets 2 and 3
    // are used.
    TmpSets tmp(ctx, store);
    std::string kSelf = db::UserHashKey(*address);
    const std::string& kOther = tmp.Name(2);
    const std::string& kUnion = tmp.Name(3);
    std::size_t listed = 0;
    // At most kMaxBindUsers keys enter kOther. On the 257th key the loop logs once and stops. A
    // failed SAdd is only logged, so kOther may lack that key.
    for (const auto& key : SplitKeys(*bound)) {
      if (++listed > kMaxBindUsers) {
        log::C(ctx, {{"unit", KeyNameString(unit)}, {"max", kMaxBindUsers}})
            .Warnf("WantUserByEmail too many bound users, the rest are ignored");
        break;
      }
      if (auto [n, err] = store.SAdd(kOther, {key}); err) {
        log::C(ctx).Warnf(
            "WantUserByEmail add announce email-user to set failed:{}, kOther:{}, userKey:{}", err,
            kOther, key);
      }
    }
    // Example: local {a,b} and peer {b,c} give the union {a,b,c}. selfMissing is the union minus
    // local, {c}, and otherMissing is the union minus the peer's set, {a}.
    if (auto [n, err] = store.SUnionStore(kUnion, {kSelf, kOther}); err) {
      MarkError("WantUserByEmail",
                base::Errorf("union self and other email-users failed:{}, kSelf:{}, kOther:{}", err,
                             kSelf, kOther));
      return;
    }
    auto [selfMissing, err1] = store.SDiff({kUnion, kSelf});
    if (err1) {
      MarkError("WantUserByEmail",
                base::Errorf("calc self missing email-users failed:{}, kUnion:{}, kSelf:{}", err1,
                             kUnion, kSelf));
      return;
    }
    log::C(ctx, {{"len", selfMissing.size()}, {"unit", KeyNameString(unit)}})
        .Infof("self missing subs");
    auto [otherMissing, err2] = store.SDiff({kUnion, kOther});
    if (err2) {
      MarkError("WantUserByEmail",
                base::Errorf("calc other missing email-users failed:{}, kUnion:{}, kOther:{}", err2,
                             kUnion, kOther));
      return;
    }
    log::C(ctx, {{"len", otherMissing.size()}, {"unit", KeyNameString(unit)}})
        .Infof("other missing subs");
    // Keys the peer binds but this node lacks. Each one is answered with a user unit, pushed
    // whether the load found the user, missed it or failed.
    for (const auto& key : selfMissing) {
      Unit u = NewUserUnit(key);
      if (auto [found, err] = LoadUserToUnit(ctx, store, &u); err) {
        log::C(ctx, {{"error", err}, {"userKey", key}})
            .Warnf("WantUserByEmail load missing user data failed");
      }
      diffUnits.push_back(std::move(u));
    }
    // Keys bound here that the peer did not list are answered in full, with their entry resources,
    // as for a want.
    for (const auto& key : otherMissing) loadForWantUser(ctx, key);
    // Cancel also ends the waterfall here, so an e-mail unit is never compared or saved as a user.
    Cancel(ctx);
  }

  void CompareLMT(const base::Context& ctx) {
    // This runs only for units that are neither wants nor e-mail units, because both of those
    // cancel earlier.
    if (!HasError()) Compare(ctx);
  }

  void DebugPrintCompareLMT(const base::Context& ctx) {
    if (!HasError()) PrintCompared(ctx, "user");
  }

  // Runs before UpdateLocalData, so the Email read from hk is still the stored one. When it
  // differs from the received address, the stored address's binding to this user is removed.
  void ReviseEmail(const base::Context& ctx) {
    if (HasError()) return;
    const UnitField* email = FindField(oldFields, db::fields::kEmail);
    if (email == nullptr) return;
    std::string local;
    if (auto [n, err] = db::ReadFromHash(store, hk, std::string(db::fields::kEmail), &local)(ctx);
        err) {
      MarkError("ReviseEmail", base::Errorf("read old email failed:{}, hk:{}", err, hk));
      return;
    }
    auto* received = std::get_if<std::string>(&email->Value);
    // A received value that is not a string counts as different. An empty stored address has
    // nothing to unbind.
    if (received != nullptr && local == *received) return;
    if (local.empty()) return;
    if (auto [n, err] = db::DelEmailBindUser(store, local, unit.Key); err) {
      MarkError("ReviseEmail", base::Errorf("DelEmailBindUser failed:{}, thisEmail:{}, userKey:{}",
                                            err, local, unit.Key));
    }
  }

  void UpdateLocalData(const base::Context& ctx) {
    if (HasError() || oldFields.empty()) return;
    if (!SaveOlderFields(ctx, "user")) return;
    // Only a whole record makes a user of this node; a unit of a few
    // fields may come from anyone about anyone.
    if (!IsCompleteUserUnit(unit)) return;
    // heldBefore was read before any step saved, so a home is recorded only for a user this repair
    // created.
    if (!heldBefore) recordHome(ctx);
    addToAllUsers(ctx);
  }

  // Records the home of a user first saved here: the first folder of its
  // first quick entry. A refused binding leaves the user saved.
  void recordHome(const base::Context& ctx) {
    // Needs a QuickEntries field holding a non-empty vector. UpdateLocalData calls this only after
    // IsCompleteUserUnit.
    const auto& entries = std::get<std::vector<db::QuickEntry>>(
        FindField(unit.Fields, db::fields::kQuickEntries)->Value);
    std::string home = db::HomeNamedByQuickEntry(entries.front().FullKey);
    if (auto err = db::BindUserHome(store, unit.Key, home)) {
      log::C(ctx, {{"error", err}, {"userKey", unit.Key}, {"home", home}})
          .Warnf("repair user home not recorded");
      return;
    }
    // The awaited-home key goes into scope->known so that units put aside for it can be released.
    scope->known.push_back(AwaitedHomeOf(unit.Key));
  }

  // A user learnt from a peer is a user of this node from now on: after a
  // restart the drive services watch it again like every other user. Each
  // peer may add only so many users per hour.
  void addToAllUsers(const base::Context& ctx) {
    // A store error, or a user already in AllUsers, returns without asking admit_new_user, so the
    // quota is spent only on users not yet listed.
    auto [member, err] = store.SIsMember("AllUsers", unit.Key);
    if (err || member) return;
    // An empty admit_new_user admits every user. A refusal skips only the add; the saved user
    // stays.
    if (scope->admit_new_user && !scope->admit_new_user()) {
      log::C(ctx, {{"userKey", unit.Key}, {"remotePeerId", scope->peer_id}})
          .Warnf("repair user not added to all users, too many new users from the peer");
      return;
    }
    if (auto [n, werr] = db::WriteToAllUsers(store, unit.Key)(ctx); werr) {
      log::C(ctx, {{"error", werr}, {"userKey", unit.Key}})
          .Warnf("repair user add to all users failed");
    }
  }

  void UpdateDiffFields(const base::Context& ctx) {
    if (!HasError() && !diffFields.empty()) AnswerNewerFields(ctx);
  }

  // Answers a want for user `key`: its unit, then the resources its quick
  // entries and last access entry point at (wants where missing here).
  void loadForWantUser(const base::Context& ctx, const std::string& key) {
    Unit u = NewUserUnit(key);
    auto [found, err] = LoadUserToUnit(ctx, store, &u);
    if (err) {
      log::C(ctx, {{"error", err}, {"unit", String(u)}})
          .Errorf("WantUserByKey load user data to repair unit failed");
      return;
    }
    // An unknown user is answered with nothing: no user unit and no entry resources.
    if (!found) return;
    diffUnits.push_back(u);
    std::string user_hk = db::UserHashKey(key);
    std::vector<db::QuickEntry> entries;
    if (auto [n, qerr] = db::ReadUserQuickEntries(
            store, user_hk, std::string(db::fields::kQuickEntries), &entries, nullptr)(ctx);
        qerr) {
      log::C(ctx, {{"error", qerr}, {"unit", String(u)}})
          .Errorf("WantUserByKey read user QuickEntries failed");
      return;
    }
    for (const auto& entry : entries) {
      std::string res_key = EntryResourceKey(entry);
      if (res_key.empty()) continue;
      // A resource missing here keeps the fields NewResourceUnit gave it and is still pushed. The
      // function comment above calls this a want.
      Unit r = NewResourceUnit(res_key);
      if (auto [rfound, rerr] = LoadFullResourceToUnit(ctx, store, &r); rerr) {
        log::C(ctx, {{"error", rerr}, {"unit", String(u)}, {"entry", base::PlusV(entry)}})
            .Errorf("WantUserByKey load QuickEntries to repair unit failed");
        return;
      }
      diffUnits.push_back(std::move(r));
    }
    db::QuickEntry last;
    if (auto [n, lerr] = db::ReadUserLastAccessEntry(
            store, user_hk, std::string(db::fields::kLastAccessEntry), &last, nullptr)(ctx);
        lerr) {
      log::C(ctx, {{"error", lerr}, {"unit", String(u)}})
          .Errorf("WantUserByKey read user LastAccessEntry failed");
      return;
    }
    if (!last.FullKey.empty()) {
      std::string res_key = EntryResourceKey(last);
      if (!res_key.empty()) {
        Unit r = NewResourceUnit(res_key);
        if (auto [rfound, rerr] = LoadFullResourceToUnit(ctx, store, &r); rerr) {
          log::C(ctx,
                 {{"error", rerr}, {"unit", String(u)}, {"LastAccessEntry", base::PlusV(last)}})
              .Errorf("IsWantUser load LastAccessEntry to repair unit failed");
          return;
        }
        diffUnits.push_back(std::move(r));
      }
    }
    // Entries may name the same resource, and repeated calls from WantUserByEmail may add the same
    // user twice. MergeUnits keeps the first unit for each key, so two entries for "r1" leave one
    // r1 unit.
    diffUnits = MergeUnits(std::move(diffUnits));
  }
};

}  // namespace

std::pair<std::vector<Unit>, base::Error> doForRepairUser(const base::Context& ctx,
                                                          const db::DB& store, const Unit& unit,
                                                          RepairScope& scope) {
  // A unit of any other kind gets no answer and no error.
  if (unit.Name != kUserKind) return {{}, {}};
  const std::string hk = db::UserHashKey(unit.Key);
  // The lock is held until this function returns, covering the whole waterfall. A lock error ends
  // the repair before the store is read.
  auto [lock, lock_err] = LockRecord(ctx, scope, hk, unit);
  if (lock_err) return {{}, lock_err};
  // A unit that is not admitted ends with no answer and no error.
  if (!Admitted(ctx, scope, unit, AdmitUserUnit(ctx, store, unit, scope.topic_key))) {
    return {{}, {}};
  }
  auto [f, fctx] = flow::New<repairUserFlow>(ctx);
  f->store = store;
  f->scope = &scope;
  f->heldBefore = !store.HGet(hk, db::fields::kKey).first.empty();
  f->unit = unit;
  FailOnCrash(*f);
  f->Waterfall(
      fctx, "doForRepairUser",
      {FLOW_STEP(f, Prepare), FLOW_STEP(f, WantUserByKey), FLOW_STEP(f, WantUserByEmail),
       FLOW_STEP(f, CompareLMT), FLOW_STEP(f, DebugPrintCompareLMT), FLOW_STEP(f, ReviseEmail),
       FLOW_STEP(f, UpdateLocalData), FLOW_STEP(f, UpdateDiffFields)});
  return FlowResult(fctx, *f, std::move(f->diffUnits));
}

}  // namespace velmor::repair
