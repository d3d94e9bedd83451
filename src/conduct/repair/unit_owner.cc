/*
 * Decides, from this node's store, whether a unit received on a topic is admitted, must wait for a
 * key, or is refused. Resource decisions go through WalkToHome, which follows ParentKey links from
 * the resource, or from its new parent, to the topic user's recorded home; a link with no record
 * becomes a wait for that key. User decisions compare the unit with the topic key, the address's
 * set of bound users and the stored record.
 */
#include "conduct/repair/unit_owner.h"

#include "db/field.h"
#include "db/field_names.h"
#include "db/resource_store.h"
#include "db/user_home.h"
#include "db/user_store.h"

namespace velmor::repair {

namespace {

Admission Admit() {
  return {};
}
Admission Wait(std::string awaited) {
  return {Admission::kWait, std::move(awaited), {}};
}
Admission Refuse(std::string reason) {
  return {Admission::kRefuse, {}, std::move(reason)};
}

// Walks ParentKey up from `from` until `home` is reached (admit), a key
// without record is met (wait for it), or the walk ends elsewhere: at
// another root, at `avoid` (the resource being moved, which must not end up
// under itself), in a cycle or past kMaxOwnerDepth levels (refuse, with
// `other` as the reason).
Admission WalkToHome(const db::DB& store, std::string_view from, std::string_view home,
                     std::string_view avoid, std::string_view other) {
  // The walk stops at avoid or at home, so a new parent chain that runs through the moved resource
  // is caught before it could reach home.
  auto [walk, err] = db::WalkUp(store, from, [&](std::string_view key) {
    return (!avoid.empty() && key == avoid) || key == home;
  });
  if (err) return Refuse(err.Text());
  switch (walk.end) {
    case db::AncestorWalk::kStopped:
      // Stopping at avoid means the chain runs through the resource itself; any other stop is
      // home.
      if (!avoid.empty() && walk.at == avoid) return Refuse("a resource can't lie under itself");
      return Admit();
    case db::AncestorWalk::kMissing:
      return Wait(walk.at);
    case db::AncestorWalk::kRoot:
      return Refuse(std::string(other));
    case db::AncestorWalk::kCut:
      // kCut falls through to the refusal for a cyclic or too deep tree after the switch.
      break;
  }
  return Refuse("the resource lies in a cyclic or too deep tree");
}

const std::string* StringValue(const UnitField* f) {
  return f == nullptr ? nullptr : std::get_if<std::string>(&f->Value);
}

bool CarriesTrashed(const Unit& unit) {
  const UnitField* f = FindField(unit.Fields, db::fields::kTrash);
  const auto* v = f == nullptr ? nullptr : std::get_if<db::TrashKind>(&f->Value);
  return v != nullptr && *v == db::TrashKind::kTrashed;
}

// Whether the unit's ParentKey is newer than the stored one and names
// another parent: the repair would move the resource.
std::pair<bool, base::Error> MovesParent(const base::Context& ctx, const db::DB& store,
                                         const std::string& hk, const UnitField& parent) {
  const std::string* value = StringValue(&parent);
  // A parent without a text value or without an LMT cannot move anything.
  if (value == nullptr || !parent.LMT) return {false, {}};
  auto [local, err] = store.HGet(hk, db::fields::kParentKey);
  if (err) return {false, err};
  if (local == *value) return {false, {}};
  // Starts at the zero time, the oldest LMT. The move counts only when the incoming LMT is after
  // the stored one, so an older ParentKey never moves the resource.
  db::OptTime local_lmt = base::Time{};
  if (auto lmt_err = db::ReadLMT(ctx, store, hk, db::fields::kParentKey, &local_lmt))
    return {false, lmt_err};
  return {parent.LMT->After(*local_lmt), {}};
}

}  // namespace

std::string AwaitedHomeOf(std::string_view user_key) {
  return "user|" + std::string(user_key);
}

Admission AdmitResourceUnit(const base::Context& ctx, const db::DB& store, const Unit& unit,
                            std::string_view topic_key) {
  const std::string hk = db::ResourceHashKey(unit.Key);
  auto [home, home_err] = db::RecordedUserHome(store, topic_key);
  if (home_err) return Refuse(home_err.Text());
  auto [stored_key, key_err] = store.HGet(hk, db::fields::kKey);
  if (key_err) return Refuse(key_err.Text());
  // A stored Key field marks the resource as held here.
  const bool held = !stored_key.empty();
  constexpr std::string_view kOther = "the resource belongs to another user";

  if (IsWant(unit)) {
    // Nothing to reveal when the resource is not here.
    if (!held) return Admit();
    if (home.empty()) return Refuse("the topic's user has no home here");
    Admission a = WalkToHome(store, unit.Key, home, {}, kOther);
    // A want never waits: an unknown ancestor refuses it instead.
    return a.kind == Admission::kWait ? Refuse("the resource's owner is not known here") : a;
  }
  // Changes wait for the topic user's home under the key AwaitedHomeOf gives, for example
  // "user|u1" for topic u1.
  if (home.empty()) return Wait(AwaitedHomeOf(topic_key));

  const UnitField* parent = FindField(unit.Fields, db::fields::kParentKey);
  const std::string* parent_key = StringValue(parent);
  if (held) {
    Admission a = WalkToHome(store, unit.Key, home, {}, kOther);
    // A held resource must already lie in the user's tree. Without a ParentKey field no move is
    // possible, so that walk decides.
    if (a.kind != Admission::kAdmit || parent == nullptr) return a;
    // A deletion is settled before any move and writes no parent.
    if (CarriesTrashed(unit) ||
        db::IsTrash(store, hk, db::fields::kTrash) == db::TrashKind::kTrashed) {
      return a;
    }
    // MovesParent answers true only for a text value, so parent_key is not null below.
    auto [moves, move_err] = MovesParent(ctx, store, hk, *parent);
    if (move_err) return Refuse(move_err.Text());
    if (!moves) return a;
    if (parent_key->empty()) return Refuse("a resource can't leave its user's tree");
    // The new parent must lead to home without passing through the resource, which keeps it out of
    // its own subtree.
    return WalkToHome(store, *parent_key, home, unit.Key,
                      "the new parent belongs to another user");
  }
  // parent_key is null when ParentKey is absent or does not hold text.
  if (parent_key == nullptr) return Refuse("a new resource must name its parent");
  if (parent_key->empty()) {
    // An empty parent makes the resource a root, which is allowed only for the user's home itself.
    return unit.Key == home ? Admit() : Refuse("a new root directory is not the user's home");
  }
  return WalkToHome(store, *parent_key, home, unit.Key, "the parent belongs to another user");
}

Admission AdmitUserUnit(const base::Context&, const db::DB& store, const Unit& unit,
                        std::string_view topic_key) {
  // A user unit on its own topic is admitted. Otherwise the topic key is taken as an address,
  // whose bound users form the set under UserHashKey(topic_key).
  if (unit.Key == topic_key) return Admit();
  const std::string address_set = db::UserHashKey(topic_key);
  if (IsWant(unit)) {
    auto [bound, err] = store.SIsMember(address_set, unit.Key);
    if (err) return Refuse(err.Text());
    return bound ? Admit() : Refuse("a want for a user not bound to the topic's address");
  }
  const std::string* email = StringValue(FindField(unit.Fields, db::fields::kEmail));
  // A unit naming another user is taken only as the whole record of a user whose Email is this
  // address.
  if (email == nullptr || *email != topic_key || !IsCompleteUserUnit(unit)) {
    return Refuse("a user unit of another user");
  }
  auto [stored_key, err] = store.HGet(db::UserHashKey(unit.Key), db::fields::kKey);
  if (err) return Refuse(err.Text());
  // A user already held here is refused, so a lookup by address can only add users.
  if (!stored_key.empty()) return Refuse("a user held here changes only on its own topic");
  return Admit();
}

bool IsCompleteUserUnit(const Unit& unit) {
  for (const auto& name : UnitFieldNames(kUserKind)) {
    if (FindField(unit.Fields, name) == nullptr) return false;
  }
  const UnitField* key = FindField(unit.Fields, db::fields::kKey);
  const std::string* key_value = StringValue(key);
  // The Key field must name the unit's own key with a real LMT, so a want is never complete.
  if (key_value == nullptr || *key_value != unit.Key || !key->LMT || key->LMT->IsZero()) {
    return false;
  }
  const UnitField* entries = FindField(unit.Fields, db::fields::kQuickEntries);
  // QuickEntries must hold a typed, non-empty list; a value left generic by ReviseUnitsValueType
  // fails.
  const auto* list = std::get_if<std::vector<db::QuickEntry>>(&entries->Value);
  return list != nullptr && !list->empty();
}

}  // namespace velmor::repair
