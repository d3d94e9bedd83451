// Resources in the store: the record's hash, the parent/child sets, the
// content-digest index and the trash operation, and the field writers the
// replication also uses.
//
// Hash "res|" + Key: "Key", "ParentKey", "Name", "Desc", "Hash" (text;
// "Hash" only when not empty), "Size", "Kind", "Trash" (decimal),
// "CreateTime" (time text, not written while absent), each with the LMT
// companion F + ".lmt"; "LastModifyTime" (time text, no companion) is the
// latest companion of ParentKey, Name, Desc, Size, CreateTime, Trash and
// Hash, recomputed on every save.
//
// Sets: "res|subs|" + parent key (live children), "res|subs.trash|" +
// parent key (trashed children), "res|hash|" + digest (resources whose
// content has that digest).
//
// Child-name index (local to this node, never replicated; see
// resource_names.h): "res|names|" + parent key (set: the name and key of
// each live child, and "built") and "res|names.of|" + child key (set: the
// parent key and name of each entry the child has). Every write that
// changes a live child set or a resource's "Name" changes the index in the
// same write batch.
//
// Digest holders by tree (local to this node, never replicated), so a
// download can tell whether a user holds a digest without looking at every
// resource that shares the content:
//
//   "res|hash.root|" + digest + "|" + root key -> set of file keys below
//                                                that root with that digest
//   "res|hash.unrooted|" + digest              -> set of file keys whose
//                                                root was unknown when filed
//   "res|hash.filed|" + resource key           -> the root it is filed under
//
// A tree's root is the home directory of one user, so a user holds a digest
// when a live file filed under the user's home has it. The index is keyed
// by root rather than by user because a home's user may be recorded here
// after its resources arrive; a root is known as soon as the ParentKey
// chain is complete. Filing happens wherever a resource gets its digest
// (SaveResource, WriteResourceHash, so replicated writes too) and only for
// live resources with a well-formed digest (40 lower-case hexadecimal
// characters); trashing takes a resource out again. A file saved before
// its ParentKey chain reaches a root (parents still on their way from a
// peer) is filed as unrooted; readers re-file such keys with
// FileDigestHolder once the chain is whole. Entries are hints: a reader
// checks each one (live file, same digest, owner) before trusting it, so
// an entry left stale by a later move or digest change grants nothing.
//
// Thread-safety: as the field toolkit (field.h): any thread, no lock of its
// own. Each field's value and companion are written in one atomic step and
// "LastModifyTime" is recomputed atomically from the companions, so
// concurrent saves of one resource interleave field by field, the newer LMT
// winning each field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/field.h"
#include "db/resource.h"
#include "db/store.h"

namespace velmor::db {

// Deepest resource tree: the longest ParentKey chain, counting the resource
// and its root. Flows refuse to make a tree deeper than this; the walks
// down a tree (trash, sizes, copies) use work lists and follow any depth.
inline constexpr int kMaxTreeDepth = 256;

// Most resources one walk down a tree (trash, sizes) visits. A walk that
// reaches it stops and logs the cut; it keeps a hostile store (sets that
// loop or fan out without end) from holding the walk or its memory.
inline constexpr std::size_t kMaxWalkNodes = std::size_t{1} << 20;

// The hash key of a resource: "res|" + key.
std::string ResourceHashKey(std::string_view res_key);

// The set keys of a parent's live ("res|subs|" + key) and trashed
// ("res|subs.trash|" + key) children.
std::string SubResourcesKey(std::string_view parent_key);
std::string TrashSubResourcesKey(std::string_view parent_key);

// The keys in "res|hash|" + digest: the resources that refer to the content.
std::pair<std::vector<std::string>, base::Error> ResourcesWithDigest(const DB& store,
                                                                     std::string_view digest);

// Takes `res_key` out of "res|hash|" + digest (a trashed copy does not
// hold its content); answers how many members left.
std::pair<std::int64_t, base::Error> DropDigestReference(const DB& store, std::string_view digest,
                                                         std::string_view res_key);

// Writes every field of `res` with `lmt` (each under the LMT rule) and
// files it in its parent's set (as SetResourceRelate), in one atomic step;
// then files it in its digest's set and the digest holder index,
// recomputes "LastModifyTime" and saves SubResources recursively (each
// under its own ParentKey). A null record, or one whose stored "Trash" is
// 2 (logged as "resource:K is marked trash already, can't modify"), writes
// nothing: (0, no error). A failure gives "SaveResource failed:E", the
// steps before it staying written.
std::pair<std::int64_t, base::Error> SaveResource(const base::Context& ctx, const DB& store,
                                                  const Resource* res, const OptTime& lmt);

// A writer of the parent key field (under the LMT rule) whose set moves
// follow that decision, all in one atomic step: when the field is written,
// `res_key` leaves the sets of the parent it replaced (as
// DelResourceRelate) and is filed in the new parent's live or trashed set
// by `trash` (as SetResourceRelate); when the LMT refuses the write, it is
// filed (again) under the parent the field still names, by the stored
// trash state when that is 2, and `parent_key`'s sets are not touched.
// Counts the field and companion written plus the members added. A store
// failure writes nothing: (0, "write key:K, field:F, failed:E").
LedisWriter WriteResourceParentKey(DB store, std::string hash_key, std::string field,
                                   std::string parent_key, std::string res_key, TrashKind trash,
                                   OptTime lmt);

// A writer of the "Name" field of `res_key` (under the LMT rule) that moves
// the resource's child-name index entries to the new name in the same
// atomic step. Counts the value and companion written (0 when the LMT
// refused). A store failure writes nothing: (0, "write key:K, field:Name,
// failed:E"). Every write of a resource's name goes through here or
// SaveResource.
LedisWriter WriteResourceName(DB store, std::string res_key, std::string name, OptTime lmt);

// A writer of the digest field (under the LMT rule) that then, written or
// not, adds `res_key` to "res|hash|" + digest and files it in the digest
// holder index (FileDigestHolder). An empty digest gives a writer that
// does nothing.
LedisWriter WriteResourceHash(DB store, std::string hash_key, std::string field,
                              std::string res_key, std::string digest, OptTime lmt);

// A writer setting `field` (without LMT) to the latest of the companions of
// ParentKey, Name, Desc, Size, CreateTime, Trash and Hash (a missing one is
// the zero time). A companion read or parse error gives (0, that error).
LedisWriter WriteResourceTopLMT(DB store, std::string hash_key, std::string field);

// A writer saving `children` from the last to the first with SaveResource.
// A child whose Key equals its ParentKey is skipped (error log "sub resource
// is the same as parent"). A failure stops with "SaveResource sub failed:E,
// parent:P, sub:K, name:N". An empty list gives a writer that does nothing.
LedisWriter WriteSubResources(DB store, std::vector<Resource> children, OptTime lmt);

// Files `res_key` under `parent_key` in one atomic step: trashed (2) moves
// it from the live to the trashed set, anything else adds it to the live
// set. Set failures are logged, never returned. Either key empty: nothing.
// Answers the number of members changed.
std::pair<std::int64_t, base::Error> SetResourceRelate(const base::Context& ctx, const DB& store,
                                                       std::string_view parent_key,
                                                       std::string_view res_key, TrashKind trash);

// Removes `res_key` from both child sets of `parent_key` (when a resource
// moves), in one atomic step. Either key empty: nothing. Failure, removing
// nothing: "DelResourceRelate failed:E, parentKey:P, resKey:K, setKey:S"
// (S the live set).
std::pair<std::int64_t, base::Error> DelResourceRelate(const base::Context& ctx, const DB& store,
                                                       std::string_view parent_key,
                                                       std::string_view res_key);

// Puts `res_key` and, for a directory, all its live descendants into the
// trash: takes each out of its digest's set and the digest holder index,
// sets "Trash" = 2 (with `time` as LMT when newer than the stored one) and
// recomputes "LastModifyTime", calls `on_trashed` (when set) once per
// resource it trashed, and moves each to its parent's trashed set. The
// tree is walked with a work list, parents before children, at any depth;
// a key met twice is walked once, and past kMaxWalkNodes resources the walk
// stops with the error log "SetResourceAsTrash stopped after N resources,
// resKey:K". A resource already trashed is not written
// and not reported, but its sets are corrected and its children walked. A
// key whose record is not stored here (no "Key" field) is skipped with a
// warning: nothing is written for it and the hook is not called.
// Failures: "query resource:K failed:E", "SetResourceAsTrash write
// resource:K trash to ledis failed:E", "SetResourceAsTrash query
// resource:K subs failed:E", "SetAsTrash for sub failed:E, parent:P,
// sub:K".
base::Error SetResourceAsTrash(const base::Context& ctx, const DB& store,
                               std::string_view parent_key, std::string_view res_key,
                               const base::Time& time, const OnTrashedFunc& on_trashed);

// Fills `*res` from hash "res|" + key (no LMTs, no children). A missing hash
// leaves it untouched and answers no error. Failures: "outRes must not be
// nil", "QueryResource: H failed:E", "QueryResource failed:E".
base::Error LoadResource(const base::Context& ctx, const DB& store, std::string_view key,
                         Resource* res);

// Fills `*res` from the fields of hash "res|" + key as read (HGetAll); no
// fields leave it untouched. Failure: "QueryResource failed:E".
base::Error DecodeResource(const base::Context& ctx, std::string_view key,
                           const std::vector<FieldValue>& fields, Resource* res);

// The fields of the hashes of `keys` (same order), read in one pass of the
// store.
std::pair<std::vector<std::vector<FieldValue>>, base::Error> ReadResourceHashes(
    const DB& store, const std::vector<std::string>& keys);

// LoadResource, then appends the live and then the trashed children to
// SubResources (unchanged when either load fails; the error is returned).
base::Error LoadFullResource(const base::Context& ctx, const DB& store, std::string_view key,
                             Resource* res);

// The live (trashed) children of `key`, in the store's order; a member whose
// hash no longer exists gives an empty record. Failures: "QuerySubResources
// get sub keys failed:E", "QuerySubResources get sub[I]:K failed:E".
std::pair<std::vector<Resource>, base::Error> LoadSubResources(const base::Context& ctx,
                                                               const DB& store,
                                                               std::string_view key);
std::pair<std::vector<Resource>, base::Error> LoadTrashSubResources(const base::Context& ctx,
                                                                    const DB& store,
                                                                    std::string_view key);

// The keys of the trashed (in_trash) or live children of `key`. Failure:
// "QuerySubResources get sub keys failed:E".
std::pair<std::vector<std::string>, base::Error> LoadSubResourceKeys(const base::Context& ctx,
                                                                     const DB& store,
                                                                     std::string_view key,
                                                                     bool in_trash);

// How a walk up the ParentKey chain (WalkUp) ended.
struct AncestorWalk {
  enum End {
    kRoot,     // at a record whose ParentKey is empty (the last of `keys`)
    kStopped,  // at `at`, where the caller's stop test said so (not loaded)
    kMissing,  // at `at`, a key without record
    kCut,      // the chain loops or is longer than kMaxTreeDepth
  };
  End end = kCut;
  std::vector<std::string> keys;  // the keys loaded, the first first
  std::string at;                 // kStopped, kMissing: where the walk ended
};

// Tells a walk up to stop at a key before loading it.
using StopAt = std::function<bool(std::string_view key)>;

// The one walk up a tree: from `from`, reads Key and ParentKey of each
// record and follows ParentKey, at most kMaxTreeDepth records and never a
// key twice. Before each read the walk is cut when either bound is passed,
// then asks `stop` (when set). A store failure ends it with that error.
std::pair<AncestorWalk, base::Error> WalkUp(const DB& store, std::string_view from,
                                            const StopAt& stop = {});

// Roots found while walking many resources (key -> root, "" when the chain
// breaks at a key without record), so resources that share ancestors walk
// them once. Belongs to one caller.
using RootMemo = std::unordered_map<std::string, std::string>;

// The root of `res_key`'s tree: the key reached by following ParentKey up
// to a record whose ParentKey is empty ("" when the chain breaks at a key
// without record, loops, or is longer than kMaxTreeDepth). With `memo`,
// answers found there are used and the keys walked are added.
std::pair<std::string, base::Error> ResourceRoot(const base::Context& ctx, const DB& store,
                                                 std::string_view res_key,
                                                 RootMemo* memo = nullptr);

// Files `res_key` in the digest holder index (see the top of this file)
// when its stored record is a live resource with digest `digest`: under its
// root, or as unrooted when the root is not known yet. A key that no longer
// has that digest or is trashed is only taken out of the unrooted set.
// `memo` as for ResourceRoot.
base::Error FileDigestHolder(const base::Context& ctx, const DB& store, std::string_view res_key,
                             std::string_view digest, RootMemo* memo = nullptr);

// The keys filed under `root` for `digest`, and the keys filed as unrooted
// for `digest` (hints to check, see the top of this file).
std::pair<std::vector<std::string>, base::Error> DigestHoldersUnderRoot(const DB& store,
                                                                        std::string_view digest,
                                                                        std::string_view root);
std::pair<std::vector<std::string>, base::Error> UnrootedDigestHolders(const DB& store,
                                                                       std::string_view digest);

// How many resources refer to the content with `digest`.
std::pair<std::int64_t, base::Error> ResourceByHashLen(const base::Context& ctx, const DB& store,
                                                       std::string_view digest);

}  // namespace velmor::db
