// The resource repair flow.
#include <map>
#include <string>

#include "conduct/repair/flow_util.h"
#include "conduct/repair/repair_flows.h"
#include "conduct/repair/tmp_sets.h"
#include "conduct/repair/unit_store.h"
#include "db/field_names.h"
#include "db/resource_store.h"
#include "flow/flow.h"
#include "log/log.h"

namespace velmor::repair {

namespace {

// Repairs one stored resource against a unit received from a peer, and builds the answer of units
// the peer lacks. doForRepairResource drops non-resource units, locks the record and asks for
// admission on the topic. It then runs repairResourceFlow's steps in order: answer a request,
// reconcile trash states, compare field LMTs, leave the old parent's set, write older local
// fields, answer newer ones, then compare one level of children. Steps that settle the unit end
// the chain with Cancel. Children are repaired by calling doForRepairResource again with the same
// scope.
bool IsTrashed(db::TrashKind t) {
  return t == db::TrashKind::kTrashed;
}

// Carries the unit, store, hk and answer lists of UnitRepair through the steps;
// doForRepairResource sets onTrashed and scope before the waterfall, and scope is handed on
// unchanged to child repairs.
struct repairResourceFlow : flow::Flow, UnitRepair {
  db::OnTrashedFunc onTrashed;
  RepairScope* scope = nullptr;

  // hk is derived again from unit.Key because the flow receives only the unit, not the key
  // computed by doForRepairResource.
  void Prepare(const base::Context& ctx) {
    hk = db::ResourceHashKey(unit.Key);
    log::C(ctx, {{"hk", hk}, {"unit", String(unit)}}).Infof("repair resource prepare");
  }

  // A request unit is answered with the full stored resource, its children included because Subs
  // is emplaced before loading, and the result is merged into diffUnits. After a successful load,
  // found or not, the rest of the chain is cancelled, so a request writes nothing.
  void WantResource(const base::Context& ctx) {
    if (!IsWant(unit)) return;
    Unit want = NewResourceUnit(unit.Key);
    want.Subs.emplace();
    auto [found, err] = LoadFullResourceToUnit(ctx, store, &want);
    if (err) {
      log::C(ctx, {{"error", err}, {"want.Unit", String(want)}})
          .Errorf("WantResource load resource data to repair unit failed");
      return;
    }
    if (found) {
      diffUnits.push_back(std::move(want));
      diffUnits = MergeUnits(std::move(diffUnits));
    }
    log::C(ctx).Infof("WantResource cancel all back steps");
    Cancel(ctx);
  }

  // Four cases. Both trashed: nothing to do. Remote trashed and never held here: keep a tombstone.
  // Remote trashed and held: trash it here. Local trashed and remote live: answer with the local
  // trash. When neither is trashed, the chain goes on to the LMT comparison; a unit without a
  // TrashKind Trash field skips this step.
  void CompareTrash(const base::Context& ctx) {
    if (HasError()) return;
    const UnitField* trash = FindField(unit.Fields, db::fields::kTrash);
    if (trash == nullptr) return;
    const auto* remote_value = std::get_if<db::TrashKind>(&trash->Value);
    if (remote_value == nullptr) return;
    db::TrashKind remote = *remote_value;
    db::TrashKind local = db::IsTrash(store, hk, db::fields::kTrash);
    log::Fields fields{{"unit", KeyNameString(unit)},
                       {"localTrash", static_cast<int>(local)},
                       {"remoteTrash", static_cast<int>(remote)}};
    if (IsTrashed(local) && IsTrashed(remote)) {
      log::C(ctx).Infof("1 CompareTrash cancel all back steps");
      Cancel(ctx);
    } else if (IsTrashed(remote)) {
      auto [stored_key, key_err] = store.HGet(hk, db::fields::kKey);
      // An empty stored Key means this node never held the resource, so there is nothing to trash.
      if (!key_err && stored_key.empty()) {
        KeepTombstone(ctx, *trash);
        return;
      }
      log::C(ctx, fields)
          .Infof("resource have been deleted by other peers, but local peer is still present");
      std::string parent;
      if (auto [n, err] =
              db::ReadFromHash(store, hk, std::string(db::fields::kParentKey), &parent)(ctx);
          err) {
        log::C(ctx, {{"error", err}, {"unit", KeyNameString(unit)}})
            .Warnf("CompareTrash read ParentKey failed");
        parent.clear();
      }
      // The peer's trash time is used when it has one, so the trash LMT stored here matches the
      // peer's.
      base::Time when = trash->LMT ? *trash->LMT : base::Time::Now();
      if (auto err = db::SetResourceAsTrash(ctx, store, parent, unit.Key, when, onTrashed)) {
        MarkError("CompareTrash",
                  base::Errorf("SetResourceAsTrash failed:{}, unit:{}", err, String(unit)));
        return;
      }
      log::C(ctx).Infof("2 CompareTrash cancel all back steps");
      Cancel(ctx);
    } else if (IsTrashed(local)) {
      log::C(ctx, fields)
          .Infof("resource have been deleted by local peer, but other peers is still present");
      // Now is the fallback if the stored trash LMT cannot be read; otherwise the answer carries
      // the local trash time, as in the tombstone test, where a T(10) live copy gets back Trash
      // stamped T(30).
      db::OptTime lmt = base::Time::Now();
      if (auto err = db::ReadLMT(ctx, store, hk, db::fields::kTrash, &lmt)) {
        log::C(ctx).Warnf("CompareTrash read local trash lmt failed:{}, hk:{}", err, hk);
      }
      diffFields.push_back(
          UnitField{std::string(db::fields::kTrash), db::TrashKind::kTrashed, lmt});
      // WithFields keeps the unit's identity but sends only diffFields, so the peer receives the
      // trash state rather than its own live copy back.
      diffUnits.push_back(WithFields(unit, diffFields));
      log::C(ctx).Infof("3 CompareTrash cancel all back steps");
      Cancel(ctx);
    }
  }

  // A deletion of a resource this node has never held: keeps a record of
  // the deletion alone (key, parent, trash state), filed in the parent's
  // trashed set, so that a live copy arriving later is told that it is
  // deleted instead of bringing the resource back. Nothing was trashed
  // here, so the trash hook is not called.
  void KeepTombstone(const base::Context& ctx, const UnitField& trash) {
    // Key keeps the peer's own field when it has an LMT; otherwise one is built from the unit key
    // and stamped with the trash LMT.
    Unit tomb{unit.Name, unit.Key, {}, std::nullopt};
    const UnitField* key = FindField(unit.Fields, db::fields::kKey);
    tomb.Fields.push_back(key != nullptr && key->LMT
                              ? *key
                              : UnitField{std::string(db::fields::kKey), unit.Key, trash.LMT});
    if (const UnitField* parent = FindField(unit.Fields, db::fields::kParentKey)) {
      tomb.Fields.push_back(*parent);
    }
    tomb.Fields.push_back(trash);
    if (auto [written, err] = SaveUnit(ctx, store, tomb); err) {
      MarkError("CompareTrash",
                base::Errorf("keep tombstone failed:{}, unit:{}", err, KeyNameString(unit)));
      return;
    }
    // The sort LMT is refreshed after the write; a failure is only logged, since the tombstone is
    // already saved.
    if (auto [n, err] =
            db::WriteResourceTopLMT(store, hk, std::string(db::fields::kLastModifyTime))(ctx);
        err) {
      log::C(ctx, {{"error", err}, {"unit", KeyNameString(unit)}})
          .Warnf("repair update local res sort LMT failed");
    }
    log::C(ctx, {{"unit", KeyNameString(unit)}})
        .Infof("resource have been deleted by other peers before it reached local peer");
    // Cancel ends the chain here, so no step after CompareTrash runs for this unit.
    Cancel(ctx);
  }

  // The steps that follow act only on what Compare leaves in oldFields and diffFields.
  void CompareLMT(const base::Context& ctx) {
    if (!HasError()) Compare(ctx);
  }

  void DebugPrintCompareLMT(const base::Context& ctx) {
    if (!HasError()) PrintCompared(ctx, "res");
  }

  // Runs before UpdateLocalData writes the received ParentKey: when the parent changes, the
  // resource first leaves its current parent's set. For example, moving a2 from a1 to ha removes
  // a2 from res|subs|a1. Nothing happens when ParentKey is not in oldFields, when it equals the
  // stored parent, or when the stored parent is empty, since a root has no set to leave.
  void ReviseParent(const base::Context& ctx) {
    if (HasError()) return;
    const UnitField* parent = FindField(oldFields, db::fields::kParentKey);
    if (parent == nullptr) return;
    std::string local;
    if (auto [n, err] =
            db::ReadFromHash(store, hk, std::string(db::fields::kParentKey), &local)(ctx);
        err) {
      MarkError("ReviseParent",
                base::Errorf("read local resource ParentKey failed:{}, unit:{}, hk:{}", err,
                             KeyNameString(unit), hk));
      return;
    }
    auto* received = std::get_if<std::string>(&parent->Value);
    if (received != nullptr && local == *received) return;
    if (local.empty()) return;
    if (auto [n, err] = db::DelResourceRelate(ctx, store, local, unit.Key); err) {
      MarkError("ReviseParent", base::Errorf("DelResourceRelate failed:{}, parentKey:{}, resKey:{}",
                                             err, local, unit.Key));
    }
  }

  // Writes the fields collected in oldFields, then refreshes the resource's sort LMT; a failure of
  // the refresh is only logged.
  void UpdateLocalData(const base::Context& ctx) {
    if (HasError() || oldFields.empty()) return;
    SaveOlderFields(ctx, "res");
    if (auto [n, top_err] =
            db::WriteResourceTopLMT(store, hk, std::string(db::fields::kLastModifyTime))(ctx);
        top_err) {
      log::C(ctx, {{"error", top_err}, {"unit", KeyNameString(unit)}})
          .Warnf("repair update local res sort LMT failed");
    }
  }

  void UpdateDiffFields(const base::Context& ctx) {
    // diffFields is answered to the peer only when it is not empty.
    if (!HasError() && !diffFields.empty()) AnswerNewerFields(ctx);
  }

  // Runs only when the peer sent children. kSelf is the union of the stored live and trashed child
  // sets, and kOther holds the peer's child keys. selfMissing is the union minus kSelf,
  // otherMissing is the union minus kOther, and shared is their intersection. Example: here {x,
  // y}, peer {y, z}. z is missing here, x is missing at the peer and y is shared. z and y are
  // repaired from the peer's copies, and x is loaded and sent back.
  void RepairSubs(const base::Context& ctx) {
    if (HasError() || !unit.Subs) return;
    TmpSets tmp(ctx, store);
    const std::string& kSelf = tmp.Name(1);
    const std::string& kOther = tmp.Name(2);
    const std::string& kUnion = tmp.Name(3);
    if (auto [n, err] = store.SUnionStore(
            kSelf, {db::SubResourcesKey(unit.Key), db::TrashSubResourcesKey(unit.Key)});
        err) {
      MarkError("RepairSubs",
                base::Errorf("union local subs and trash subs failed:{}, kSelf:{}", err, kSelf));
      return;
    }
    // Maps each peer child key to its unit so keys from the set operations can be turned back into
    // units; a repeated key keeps its first unit.
    std::map<std::string, const Unit*> otherSubs;
    for (const auto& sub : *unit.Subs) {
      otherSubs.emplace(sub.Key, &sub);
      if (auto [n, err] = store.SAdd(kOther, {sub.Key}); err) {
        log::C(ctx).Warnf("RepairSubs add unit.sub to set failed:{}, sub:{}", err,
                          KeyNameString(sub));
      }
    }
    if (auto [n, err] = store.SUnionStore(kUnion, {kSelf, kOther}); err) {
      MarkError("RepairSubs",
                base::Errorf("union self and other subs failed:{}, kSelf:{}, kOther:{}", err, kSelf,
                             kOther));
      return;
    }
    log::Fields about{{"unit.Key", unit.Key}, {"unit.Name", unit.Name}};
    auto [selfMissing, err1] = store.SDiff({kUnion, kSelf});
    if (err1) {
      MarkError("RepairSubs", base::Errorf("calc self missing subs failed:{}, kUnion:{}, kSelf:{}",
                                           err1, kUnion, kSelf));
      return;
    }
    log::C(ctx, about, {{"len", selfMissing.size()}}).Infof("self missing subs");
    auto [otherMissing, err2] = store.SDiff({kUnion, kOther});
    if (err2) {
      MarkError("RepairSubs",
                base::Errorf("calc other missing subs failed:{}, kUnion:{}, kOther:{}", err2,
                             kUnion, kOther));
      return;
    }
    log::C(ctx, about, {{"len", otherMissing.size()}}).Infof("other missing subs");
    auto [shared, err3] = store.SInter({kSelf, kOther});
    if (err3) {
      MarkError("RepairSubs",
                base::Errorf("intersect self and other subs failed:{}, kSelf:{}, kOther:{}", err3,
                             kSelf, kOther));
      return;
    }
    log::C(ctx, about, {{"len", shared.size()}}).Infof("intersects subs");

    std::vector<Unit> toRepair;
    auto pick = [&](const std::vector<std::string>& keys, const char* message, const char* field) {
      for (const auto& key : keys) {
        auto it = otherSubs.find(key);
        if (it == otherSubs.end()) {
          log::C(ctx, {{"otherSubs", otherSubs.size()}, {field, key}}).Warnf("{}", message);
          continue;
        }
        toRepair.push_back(*it->second);
      }
    };
    pick(selfMissing, "self missing unit must exist at other subs", "missingKey");
    pick(shared, "intersect unit must exist at other subs", "intersectKey");
    // Each child is repaired alone: its own Subs are dropped so recursion stops after one level,
    // and a child naming this resource itself is skipped. A failing child is skipped with its
    // error dropped, and the other children still run.
    for (auto& child : toRepair) {
      if (child.Key == unit.Key) {
        log::C(ctx, {{"unit", KeyNameString(unit)}}).Warnf("sub resource is the same as parent");
        continue;
      }
      child.Subs.reset();  // one level only
      auto [answer, err] = doForRepairResource(ctx, store, child, onTrashed, *scope);
      if (err) continue;
      for (auto& u : answer) diffUnits.push_back(std::move(u));
    }
    // Because kSelf includes trashed children, a child trashed here and absent at the peer is also
    // sent back if it loads.
    for (const auto& key : otherMissing) {
      Unit local = NewResourceUnit(key);
      auto [found, err] = LoadResourceToUnit(ctx, store, &local);
      if (!found || err) {
        log::C(ctx, {{"missingKey", key}, {"found", found}, {"error", err}})
            .Warnf("other missing unit must exist at local subs");
        continue;
      }
      diffUnits.push_back(std::move(local));
    }
  }
};

}  // namespace

// A non-resource unit returns nothing and no error. The record lock is taken before admission and
// kept in a local until the call returns, so child repairs lock their own records while this one
// is still held. A unit refused by admission also returns an empty answer with no error.
std::pair<std::vector<Unit>, base::Error> doForRepairResource(const base::Context& ctx,
                                                              const db::DB& store, const Unit& unit,
                                                              const db::OnTrashedFunc& on_trashed,
                                                              RepairScope& scope) {
  if (unit.Name != kResourceKind) return {{}, {}};
  const std::string hk = db::ResourceHashKey(unit.Key);
  auto [lock, lock_err] = LockRecord(ctx, scope, hk, unit);
  if (lock_err) return {{}, lock_err};
  if (!Admitted(ctx, scope, unit, AdmitResourceUnit(ctx, store, unit, scope.topic_key))) {
    return {{}, {}};
  }
  // Checked before the flow so that a record first created by this repair can be told apart from
  // one that already existed.
  bool held_before = !store.HGet(hk, db::fields::kKey).first.empty();
  auto [f, fctx] = flow::New<repairResourceFlow>(ctx);
  f->store = store;
  f->onTrashed = on_trashed;
  f->scope = &scope;
  f->unit = unit;
  FailOnCrash(*f);
  f->Waterfall(
      fctx, "doForRepairResource",
      {FLOW_STEP(f, Prepare), FLOW_STEP(f, WantResource), FLOW_STEP(f, CompareTrash),
       FLOW_STEP(f, CompareLMT), FLOW_STEP(f, DebugPrintCompareLMT), FLOW_STEP(f, ReviseParent),
       FLOW_STEP(f, UpdateLocalData), FLOW_STEP(f, UpdateDiffFields), FLOW_STEP(f, RepairSubs)});
  // Units put aside for this resource may go on now.
  if (!held_before && !store.HGet(hk, db::fields::kKey).first.empty())
    scope.known.push_back(unit.Key);
  // The answer is diffUnits, which also holds the answers of child repairs appended by RepairSubs.
  return FlowResult(fctx, *f, std::move(f->diffUnits));
}

}  // namespace velmor::repair
