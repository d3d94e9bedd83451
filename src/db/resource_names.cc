/*
 * Keeps a per-directory index of live child names as two mirrored sets: a forward set per parent,
 * holding one tagged name plus child key for each child and a "built" mark, and a reverse set per
 * child, holding one tagged parent plus name for each entry it has. Every write goes through
 * PutEntry/DropEntry, so both sides change together inside the caller's batch. The
 * Index/Unindex/Reindex hooks touch only a parent whose index is built or entries that already
 * exist. Reads call EnsureBuilt first, which fills a parent's index from its child set in one
 * batch. ReadNameIndex decodes a parent's index without building it, and VerifyNameIndex
 * cross-checks both sides against the child set.
 */
#include "db/resource_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "db/field_names.h"
#include "db/resource_store.h"

namespace velmor::db {

namespace {

// Marks a directory's index as covering its whole child set. Every entry
// starts with a digit, so no entry can take this member's place.
constexpr std::string_view kBuilt = "built";

std::string NamesKey(std::string_view parent) {
  return "res|names|" + std::string(parent);
}

std::string EntriesOfKey(std::string_view child) {
  return "res|names.of|" + std::string(child);
}

// Length-prefixing makes entries split unambiguously: a child "k1" named "a:b" is stored as
// "3:a:bk1", and no other name's tag is a prefix of it.
std::string NameTag(std::string_view text) {
  std::string out = std::to_string(text.size());
  out += ':';
  out.append(text);
  return out;
}

// Splits NameTag(text) + rest into text and rest; false when `member` does
// not start with a tag.
bool SplitTag(std::string_view member, std::string_view* text, std::string_view* rest) {
  // The first colon always ends the tag, since a decimal length has no colon; "built" has none at
  // all and fails here.
  std::size_t colon = member.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::size_t len = 0;
  auto [end, ec] = std::from_chars(member.data(), member.data() + colon, len);
  // The whole text before the colon must parse as a number, so "x3:ab" is rejected.
  if (ec != std::errc() || end != member.data() + colon) return false;
  // A length that runs past the member's end, as in "9:ab", is rejected instead of reading beyond
  // it.
  if (member.size() - colon - 1 < len) return false;
  *text = member.substr(colon + 1, len);
  *rest = member.substr(colon + 1 + len);
  return true;
}

void PutEntry(Batch& batch, std::string_view parent, std::string_view child,
              std::string_view name) {
  // Forward and reverse entries are always added and removed as a pair; ReindexChildName and
  // NamesUnder find forward entries only through the reverse side.
  batch.SAdd(NamesKey(parent), NameTag(name).append(child));
  batch.SAdd(EntriesOfKey(child), NameTag(parent).append(name));
}

void DropEntry(Batch& batch, std::string_view parent, std::string_view child,
               std::string_view name) {
  batch.SRem(NamesKey(parent), NameTag(name).append(child));
  batch.SRem(EntriesOfKey(child), NameTag(parent).append(name));
}

// The names `child` has entries under in `parent`'s index (one, unless a
// name change is half applied within the batch).
std::pair<std::vector<std::string>, base::Error> NamesUnder(Batch& batch, std::string_view parent,
                                                            std::string_view child) {
  std::string tag = NameTag(parent);
  // The tag includes the parent's length, so "1:a" matches only parent "a"'s entries, never those
  // of parent "ab" (tag "2:ab").
  auto [members, err] = batch.SMembers(EntriesOfKey(child), tag);
  if (err) return {{}, err};
  for (auto& m : members) m.erase(0, tag.size());
  return {std::move(members), base::Error()};
}

// Builds `parent`'s index from its child set when it has none yet, in one
// batch (so it is whole or absent).
base::Error EnsureBuilt(const DB& store, std::string_view parent) {
  auto [built, err] = store.SIsMember(NamesKey(parent), kBuilt);
  // This check runs outside any batch, so it is repeated inside the batch below: another caller
  // may have built the index in between.
  if (err || built) return err;
  return store.Update([&](Batch& batch) -> base::Error {
    auto [now_built, berr] = batch.SIsMember(NamesKey(parent), kBuilt);
    if (berr || now_built) return berr;
    // Entries without the mark are left from nothing this code writes;
    // cleared all the same, so the index starts from the child set alone.
    auto [stale, serr] = batch.SMembers(NamesKey(parent));
    if (serr) return serr;
    for (const auto& member : stale) {
      std::string_view name, child;
      if (SplitTag(member, &name, &child)) {
        // DropEntry also removes the stale entry's reverse half, so no orphan survives in the
        // child's set.
        DropEntry(batch, parent, child, name);
      } else {
        batch.SRem(NamesKey(parent), member);
      }
    }
    auto [children, cerr] = batch.SMembers(SubResourcesKey(parent));
    if (cerr) return cerr;
    for (const auto& child : children) {
      // A child with no stored record reads as "", so it is indexed under the empty name.
      auto [name, nerr] = batch.HGet(ResourceHashKey(child), fields::kName);
      if (nerr) return nerr;
      PutEntry(batch, parent, child, name);
    }
    // The mark goes in the same batch as the entries, so a failed build leaves neither.
    batch.SAdd(NamesKey(parent), kBuilt);
    return {};
  });
}

}  // namespace

base::Error IndexLiveChild(Batch& batch, std::string_view parent, std::string_view child) {
  if (parent.empty() || child.empty()) return {};
  auto [built, err] = batch.SIsMember(NamesKey(parent), kBuilt);
  // Before the build nothing is written; the build later reads the child set itself.
  if (err || !built) return err;
  auto [name, nerr] = batch.HGet(ResourceHashKey(child), fields::kName);
  if (nerr) return nerr;
  auto [had, herr] = NamesUnder(batch, parent, child);
  if (herr) return herr;
  // Old names are dropped, not only the latest, so a child ends with exactly one entry here.
  for (const auto& old : had) {
    if (old != name) DropEntry(batch, parent, child, old);
  }
  PutEntry(batch, parent, child, name);
  return {};
}

base::Error UnindexLiveChild(Batch& batch, std::string_view parent, std::string_view child) {
  if (parent.empty() || child.empty()) return {};
  auto [had, err] = NamesUnder(batch, parent, child);
  if (err) return err;
  for (const auto& old : had) DropEntry(batch, parent, child, old);
  return {};
}

base::Error ReindexChildName(Batch& batch, std::string_view child, std::string_view name) {
  if (child.empty()) return {};
  // Walks every parent the child is indexed under, so one rename updates the entries in all of
  // them.
  auto [entries, err] = batch.SMembers(EntriesOfKey(child));
  if (err) return err;
  for (const auto& member : entries) {
    std::string_view parent, old;
    // Entries already under the new name, and members that do not parse, are left as they are.
    if (!SplitTag(member, &parent, &old) || old == name) continue;
    DropEntry(batch, parent, child, old);
    PutEntry(batch, parent, child, name);
  }
  return {};
}

std::pair<std::vector<std::string>, base::Error> LiveChildrenNamed(const DB& store,
                                                                   std::string_view parent,
                                                                   std::string_view name) {
  if (base::Error err = EnsureBuilt(store, parent)) return {{}, err};
  std::string tag = NameTag(name);
  // Because the tag fixes where the name ends, "2:do" cannot match the entries of a child named
  // "doc".
  auto [members, err] = store.SMembersWithPrefix(NamesKey(parent), tag);
  if (err) return {{}, err};
  for (auto& m : members) m.erase(0, tag.size());
  return {std::move(members), base::Error()};
}

std::pair<std::vector<std::string>, base::Error> LiveChildNames(const DB& store,
                                                                std::string_view parent) {
  if (base::Error err = EnsureBuilt(store, parent)) return {{}, err};
  auto [index, err] = ReadNameIndex(store, parent);
  if (err) return {{}, err};
  std::vector<std::string> names;
  names.reserve(index.entries.size());
  for (auto& e : index.entries) names.push_back(std::move(e.name));
  // Duplicates are kept: two children both named "same" give "same" twice.
  std::sort(names.begin(), names.end());
  return {std::move(names), base::Error()};
}

std::pair<NameIndex, base::Error> ReadNameIndex(const DB& store, std::string_view parent) {
  auto [members, err] = store.SMembers(NamesKey(parent));
  if (err) return {{}, err};
  NameIndex index;
  for (const auto& member : members) {
    std::string_view name, child;
    // The mark is checked first; it can never be read as an entry.
    if (member == kBuilt) {
      index.built = true;
    } else if (SplitTag(member, &name, &child)) {
      index.entries.push_back({std::string(name), std::string(child)});
    }
  }
  return {std::move(index), base::Error()};
}

base::Error VerifyNameIndex(const DB& store, std::string_view parent) {
  auto [index, err] = ReadNameIndex(store, parent);
  if (err) return err;
  if (!index.built) {
    // An index that is not built and has no entries is consistent; stray entries without the mark
    // are reported.
    if (index.entries.empty()) return {};
    return base::Errorf("index of {} has {} entries but is not built", parent,
                        index.entries.size());
  }
  auto [children, cerr] = store.SMembers(SubResourcesKey(parent));
  if (cerr) return cerr;
  std::set<IndexedName> expected;
  for (const auto& child : children) {
    auto [name, nerr] = store.HGet(ResourceHashKey(child), fields::kName);
    if (nerr) return nerr;
    expected.insert({name, child});
  }
  std::set<IndexedName> actual(index.entries.begin(), index.entries.end());
  std::vector<std::string> diffs;
  for (const auto& e : expected) {
    if (!actual.count(e)) diffs.push_back(fmt::format("missing {}:{}", e.name, e.key));
  }
  for (const auto& e : actual) {
    if (!expected.count(e)) diffs.push_back(fmt::format("extra {}:{}", e.name, e.key));
  }
  // Each child's own entries under `parent` name exactly its index entry.
  std::set<std::string> keys(children.begin(), children.end());
  // Keys that appear only in the index are checked too, so extra keys get their reverse side
  // compared as well.
  for (const auto& e : actual) keys.insert(e.key);
  for (const auto& key : keys) {
    auto [members, merr] = store.SMembersWithPrefix(EntriesOfKey(key), NameTag(parent));
    if (merr) return merr;
    std::set<std::string> names;
    for (const auto& m : members) names.insert(m.substr(NameTag(parent).size()));
    std::set<std::string> want;
    for (const auto& e : actual) {
      if (e.key == key) want.insert(e.name);
    }
    // A child indexed as "x" whose reverse set lists "x" and "y" under this parent gives one line
    // here.
    if (names != want) diffs.push_back(fmt::format("entries of {} disagree", key));
  }
  if (diffs.empty()) return {};
  return base::Errorf("index of {}: {}", parent, fmt::join(diffs, "; "));
}

}  // namespace velmor::db
