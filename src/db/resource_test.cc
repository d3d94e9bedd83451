/*
 * Checks the resource store: how records and their children are saved as hashes with ".lmt"
 * companion fields, how keys are kept in the live and trash child sets, the digest set and the
 * per-root digest index, how single records and whole subtrees are trashed, how ParentKey chains
 * are walked, and the comparison, JSON and text forms of Resource. Tests go through the
 * ResourceStoreTest helpers, which pass the fixture's shared context and database to each store
 * call. They then read raw keys such as "res|<key>", "res|subs|<parent>",
 * "res|subs.trash|<parent>" and "res|hash|<digest>" through HGet and Members. Several tests close
 * the store partway through to pin the exact error text of each call.
 */
#include "db/resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "db/resource_store.h"
#include "db/resource_fixture.h"
#include "db/test_util.h"

namespace velmor::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::StoreFixture;
using ::testing::UnorderedElementsAre;

// One digest shared by many file records, so several files land in the same digest set and counts
// such as ResourceByHashLen can be checked.
constexpr char kDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

using fixture::Dir;
using fixture::T;

// Builds on Dir's record, switches the kind to file and fixes Size at 1234, which the first test
// reads back as the stored text "1234".
Resource File(std::string key, std::string parent, std::string name, std::string digest) {
  Resource r = Dir(std::move(key), std::move(parent), std::move(name));
  r.Kind = ResourceKind::kFile;
  r.Size = 1234;
  r.Hash = std::move(digest);
  return r;
}

class ResourceStoreTest : public StoreFixture {
 protected:
  // The store stamps every field it writes with lmt as that field's companion time; the result is
  // the number of hash fields written.
  std::pair<std::int64_t, base::Error> Save(const Resource& r, OptTime lmt) {
    return SaveResource(ctx_, db_, &r, lmt);
  }
  // A failed load marks the test as failed but still returns whatever r holds, so the caller's own
  // checks keep running.
  Resource Load(std::string_view key) {
    Resource r;
    auto err = LoadResource(ctx_, db_, key, &r);
    EXPECT_FALSE(err) << err.Text();
    return r;
  }
  // Trashes `key` under `parent` at `time`, answering the keys reported.
  std::vector<std::string> Trash(std::string_view parent, std::string_view key, base::Time time) {
    std::vector<std::string> trashed;
    // The hook runs once for each record that is trashed, after its Trash value has been set,
    // which is why it can expect kTrashed.
    auto err = SetResourceAsTrash(ctx_, db_, parent, key, time, [&](const Resource& r) {
      EXPECT_EQ(r.Trash, TrashKind::kTrashed);
      trashed.push_back(r.Key);
    });
    EXPECT_FALSE(err) << err.Text();
    return trashed;
  }
};

// ---- Save and load ----

TEST_F(ResourceStoreTest, SaveThenLoadGivesTheSameResource) {
  Resource f = File("f1", "home", "a.txt", kDigest);
  f.Desc = "notes";
  auto [n, err] = Save(f, T(1000));
  ASSERT_FALSE(err) << err.Text();
  // 9 fields with companions, the live-set and digest-set members, and
  // "LastModifyTime".
  EXPECT_EQ(n, 9 * 2 + 2 + 1);
  Resource back = Load("f1");
  // The loaded record carries the save time as its LastModifyTime, so the expected copy needs the
  // same time before Equal can match.
  f.LastModifyTime = T(1000);
  EXPECT_TRUE(back.Equal(f));
  // Kind is stored as its numeric value: 1 for a file here, and 2 for a directory in the JSON
  // test.
  EXPECT_EQ(HGet("res|f1", "Size"), "1234");
  EXPECT_EQ(HGet("res|f1", "Kind"), "1");
  // LastModifyTime is the one written field without a companion, which is the "+1" in the count of
  // 21 above.
  EXPECT_FALSE(HExists("res|f1", "LastModifyTime.lmt"));
  EXPECT_THAT(Members("res|subs|home"), ElementsAre("f1"));
  EXPECT_THAT(Members(std::string("res|hash|") + kDigest), ElementsAre("f1"));
  EXPECT_EQ(ResourceByHashLen(ctx_, db_, kDigest).first, 1);
}

TEST_F(ResourceStoreTest, RootDirectoryTouchesNoChildSet) {
  // A record with an empty parent key is a root, so the save must not create the child set
  // "res|subs|".
  Resource home = Dir("home", "", "/");
  ASSERT_FALSE(Save(home, T(1)).second);
  EXPECT_THAT(Members("res|subs|"), IsEmpty());
  EXPECT_FALSE(HExists("res|home", "Hash"));  // an empty digest is not written
  EXPECT_EQ(Load("home").Name, "/");
}

TEST_F(ResourceStoreTest, ChildrenAreSavedRecursivelyAndLoaded) {
  Resource home = Dir("home", "", "/");
  Resource docs = Dir("docs", "home", "Docs");
  docs.SubResources = {File("f1", "docs", "a.txt", kDigest), File("f2", "docs", "b.txt", kDigest)};
  // f3 has an empty digest, so only f1 and f2 count toward kDigest, which gives the count of 2
  // checked below.
  home.SubResources = {docs, File("f3", "home", "c.txt", "")};
  ASSERT_FALSE(Save(home, T(1)).second);

  EXPECT_THAT(Members("res|subs|home"), UnorderedElementsAre("docs", "f3"));
  EXPECT_THAT(Members("res|subs|docs"), UnorderedElementsAre("f1", "f2"));
  EXPECT_EQ(ResourceByHashLen(ctx_, db_, kDigest).first, 2);

  auto [subs, err] = LoadSubResources(ctx_, db_, "docs");
  ASSERT_FALSE(err);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_TRUE(subs[0].SubResources.empty());  // one level only
  Resource loaded_docs = Load("docs");
  // The expected tree needs the save time on every level, because the recursive save stamped each
  // child with T(1) as well.
  loaded_docs.SubResources = subs;
  docs.LastModifyTime = T(1);
  for (auto& f : docs.SubResources) f.LastModifyTime = T(1);
  EXPECT_TRUE(loaded_docs.Equal(docs));
}

TEST_F(ResourceStoreTest, ChildThatIsItsOwnParentIsSkipped) {
  LogCapture logs;
  Resource dir = Dir("d", "home", "D");
  // "x" names itself as its parent and is dropped with one log line, while its sibling "f" is
  // still saved.
  dir.SubResources = {File("x", "x", "loop", ""), File("f", "d", "ok", "")};
  ASSERT_FALSE(Save(dir, T(1)).second);
  EXPECT_FALSE(IsExistInHash(db_, "res|x").first);
  EXPECT_THAT(Members("res|subs|d"), ElementsAre("f"));
  EXPECT_EQ(logs.Count("sub resource is the same as parent"), 1);
}

TEST_F(ResourceStoreTest, TrashedResourceIsNeverWrittenAgain) {
  Resource f = File("f1", "home", "a.txt", kDigest);
  ASSERT_FALSE(Save(f, T(1)).second);
  // Trashing stores Trash as "2". From then on the record is frozen: the later save writes 0
  // fields, keeps the old name and does not put f1 back into the live set.
  Trash("home", "f1", T(2));
  LogCapture logs;
  f.Name = "renamed";
  f.Trash = TrashKind::kLive;
  auto [n, err] = Save(f, T(3));
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(HGet("res|f1", "Name"), "a.txt");
  EXPECT_EQ(HGet("res|f1", "Trash"), "2");
  EXPECT_THAT(Members("res|subs|home"), IsEmpty());
  EXPECT_EQ(logs.Count("resource:f1 is marked trash already, can't modify"), 1);
}

TEST_F(ResourceStoreTest, LastModifyTimeIsTheLatestOfTheSevenCompanions) {
  Resource f = File("f1", "home", "a.txt", kDigest);
  ASSERT_FALSE(Save(f, T(200)).second);
  // "Key" and "Kind" do not take part; each of the seven does.
  ASSERT_FALSE(db_.HMset("res|f1", {{"Key.lmt", T(900).Format()}, {"Kind.lmt", T(900).Format()}}));
  std::int64_t next = 300;
  // Each pass raises one more companion 10 above the one before: 310 for ParentKey, up to 370 for
  // Hash. So the newest companion is always the field just set, and LastModifyTime must follow it.
  for (const char* field : {"ParentKey", "Name", "Desc", "Size", "CreateTime", "Trash", "Hash"}) {
    SCOPED_TRACE(field);
    next += 10;
    ASSERT_FALSE(db_.HSet("res|f1", std::string(field) + ".lmt", T(next).Format()));
    // An older save writes no field but still recomputes the time.
    Resource older = f;
    older.Name = "older";
    ASSERT_FALSE(Save(older, T(100)).second);
    EXPECT_EQ(HGet("res|f1", "Name"), "a.txt");
    EXPECT_EQ(HGet("res|f1", "LastModifyTime"), T(next).Format());
  }
}

TEST_F(ResourceStoreTest, LastModifyTimeOfARecordWithoutCompanionsIsTheZeroTime) {
  // The writer is built first and then run with the context. With no companions present, the
  // result is the zero time, written as one field.
  auto [n, err] = WriteResourceTopLMT(db_, "res|new", "LastModifyTime")(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(HGet("res|new", "LastModifyTime"), "0001-01-01T00:00:00Z");
}

TEST_F(ResourceStoreTest, BadCompanionFailsTheSaveOfTheChildAndItsParent) {
  // The unparseable companion sits on f1's Hash, so f1's earlier fields such as Name are still
  // written before the save fails.
  ASSERT_FALSE(db_.HSet("res|f1", "Hash.lmt", "garbage"));
  Resource dir = Dir("d", "home", "D");
  dir.SubResources = {File("f1", "d", "a.txt", "")};
  auto [n, err] = Save(dir, std::nullopt);
  // The message nests the child's failure inside the parent's, and adds the parent key, child key
  // and child name.
  EXPECT_EQ(err.Text(),
            "SaveResource failed:SaveResource sub failed:SaveResource failed:parsing time "
            "\"garbage\": not an RFC 3339 date-time, parent:d, sub:f1, name:a.txt");
  EXPECT_EQ(HGet("res|d", "Name"), "D");  // the parent's own fields stay written
  EXPECT_EQ(HGet("res|f1", "Name"), "a.txt");
}

// ---- Trash ----

TEST_F(ResourceStoreTest, TrashingAFileMovesItBetweenSetsAndOutOfTheDigestSet) {
  ASSERT_FALSE(Save(File("f1", "home", "a.txt", kDigest), T(1)).second);
  ASSERT_FALSE(Save(File("f2", "home", "b.txt", kDigest), T(1)).second);
  // f1 leaves the live set and the digest set, and its Trash companion and LastModifyTime both
  // move to the trash time 50, because 50 is later than the save time 1.
  EXPECT_THAT(Trash("home", "f1", T(50)), ElementsAre("f1"));
  EXPECT_THAT(Members("res|subs|home"), ElementsAre("f2"));
  EXPECT_THAT(Members("res|subs.trash|home"), ElementsAre("f1"));
  EXPECT_THAT(Members(std::string("res|hash|") + kDigest), ElementsAre("f2"));
  EXPECT_EQ(HGet("res|f1", "Trash"), "2");
  EXPECT_EQ(HGet("res|f1", "Trash.lmt"), T(50).Format());
  EXPECT_EQ(HGet("res|f1", "LastModifyTime"), T(50).Format());

  auto [trashed, err] = LoadTrashSubResources(ctx_, db_, "home");
  ASSERT_FALSE(err);
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(trashed[0].Trash, TrashKind::kTrashed);
}

TEST_F(ResourceStoreTest, TrashingADirectoryTakesTheWholeSubtree) {
  Resource dir = Dir("d", "home", "D");
  dir.SubResources = {File("f1", "d", "a", kDigest), File("f2", "d", "b", kDigest),
                      Dir("sub", "d", "Empty")};
  ASSERT_FALSE(Save(dir, T(1)).second);
  // The hook reports the directory and every descendant, including the empty subdirectory.
  EXPECT_THAT(Trash("home", "d", T(9)), UnorderedElementsAre("d", "f1", "f2", "sub"));
  // Only "d" moves between home's sets. Its children move from d's live set to d's trash set.
  EXPECT_THAT(Members("res|subs.trash|home"), ElementsAre("d"));
  EXPECT_THAT(Members("res|subs.trash|d"), UnorderedElementsAre("f1", "f2", "sub"));
  EXPECT_THAT(Members("res|subs|d"), IsEmpty());
  EXPECT_EQ(ResourceByHashLen(ctx_, db_, kDigest).first, 0);

  Resource full;
  // After the trash, a full load of the directory still returns its three children.
  ASSERT_FALSE(LoadFullResource(ctx_, db_, "d", &full));
  EXPECT_EQ(full.SubResources.size(), 3u);
}

TEST_F(ResourceStoreTest, TrashingTwiceReportsAndWritesNothingTheSecondTime) {
  ASSERT_FALSE(Save(File("f1", "home", "a", ""), T(1)).second);
  Trash("home", "f1", T(5));
  // A record that is already trashed is not reported again, and its times stay at the first trash.
  EXPECT_THAT(Trash("home", "f1", T(7)), IsEmpty());
  EXPECT_EQ(HGet("res|f1", "Trash.lmt"), T(5).Format());
  EXPECT_EQ(HGet("res|f1", "LastModifyTime"), T(5).Format());
}

TEST_F(ResourceStoreTest, TrashWithAnOlderTimeKeepsTheCompanion) {
  ASSERT_FALSE(Save(File("f1", "home", "a", ""), T(100)).second);
  // The Trash value is still changed to "2", but its companion keeps 100, because the trash time
  // 50 is older.
  EXPECT_THAT(Trash("home", "f1", T(50)), ElementsAre("f1"));
  EXPECT_EQ(HGet("res|f1", "Trash"), "2");
  EXPECT_EQ(HGet("res|f1", "Trash.lmt"), T(100).Format());
}

// A child key whose record is not stored here is skipped: no stub record
// is written (it would block the real one arriving later), the hook never
// sees an empty record, and the key stays where it was.
TEST_F(ResourceStoreTest, TrashingSkipsAChildWhoseRecordIsNotStored) {
  ASSERT_FALSE(Save(Dir("d", "home", "D"), T(1)).second);
  // The child key is placed in d's live set without any "res|ghost" record behind it.
  ASSERT_FALSE(db_.SAdd("res|subs|d", {"ghost"}).second);
  LogCapture logs;
  EXPECT_THAT(Trash("home", "d", T(2)), ElementsAre("d"));
  EXPECT_EQ(logs.Count("SetResourceAsTrash skip a resource that is not stored"), 1);
  EXPECT_FALSE(IsExistInHash(db_, "res|ghost").first);
  // No record is written under the empty key either.
  EXPECT_FALSE(IsExistInHash(db_, "res|").first);
  EXPECT_THAT(Members("res|subs|d"), ElementsAre("ghost"));
  // The real record, when it arrives, is saved as usual.
  Resource ghost = File("ghost", "d", "g.txt", kDigest);
  auto [n, err] = Save(ghost, T(3));
  ASSERT_FALSE(err);
  EXPECT_GT(n, 0);
  EXPECT_EQ(Load("ghost").Name, "g.txt");
}

// Runs `fn` on a thread with a small stack (256 KiB), as a walk that
// recursed once per level would need far more for a deep tree.
void OnSmallStack(const std::function<void()>& fn) {
  // The attribute sets the thread's 256 KiB stack and is destroyed only after the thread has been
  // joined.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // pthread passes a non-const void*, hence the const_cast. fn stays alive because the join below
  // waits for the thread to finish.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A tree far deeper than any this node lets its users make (one can arrive
// from a peer) is trashed whole, without a stack that grows per level.
TEST_F(ResourceStoreTest, TrashingAVeryDeepTreeTakesEveryLevel) {
  // Builds the chain d0..d1499, each directory the only child of the one before, with d0 under
  // home.
  constexpr int kLevels = 1500;
  std::string parent = "home";
  for (int i = 0; i < kLevels; i++) {
    // The bare fields the trash reads, written directly to keep it quick.
    std::string key = "d" + std::to_string(i);
    ASSERT_FALSE(db_.HMset("res|" + key,
                           {{"Key", key}, {"ParentKey", parent}, {"Kind", "2"}, {"Trash", "1"}}));
    ASSERT_FALSE(db_.SAdd("res|subs|" + parent, {key}).second);
    parent = key;
  }
  // A real save puts the leaf into the digest set, so the check below can show the trash removed
  // it.
  ASSERT_FALSE(Save(File("leaf", parent, "leaf", kDigest), T(1)).second);
  std::size_t reported = 0;
  base::Error err;
  OnSmallStack([&] {
    err = SetResourceAsTrash(ctx_, db_, "home", "d0", T(5), [&](const Resource&) { reported++; });
  });
  ASSERT_FALSE(err) << err.Text();
  // 1500 directories plus the leaf gives 1501 reports.
  EXPECT_EQ(reported, static_cast<std::size_t>(kLevels) + 1);
  EXPECT_EQ(HGet("res|leaf", "Trash"), "2");
  EXPECT_EQ(HGet("res|d1499", "Trash"), "2");
  // The deepest directory is moved into its own parent's trash set, not home's.
  EXPECT_THAT(Members("res|subs.trash|d1498"), ElementsAre("d1499"));
  EXPECT_EQ(ResourceByHashLen(ctx_, db_, kDigest).first, 0);
}

// ---- Walking up a tree ----

// Every walk up the ParentKey chain (roots, ownership, replication
// admission) ends in one of four ways; each must end, whatever the store
// holds.
TEST_F(ResourceStoreTest, WalkUpEndsAtRootMissingKeyStopOrCut) {
  ASSERT_FALSE(Save(Dir("root", "", "/"), T(1)).second);
  ASSERT_FALSE(Save(Dir("a", "root", "A"), T(1)).second);
  ASSERT_FALSE(Save(Dir("b", "a", "B"), T(1)).second);
  ASSERT_FALSE(Save(Dir("orphan", "gone", "O"), T(1)).second);
  // Two records naming each other as parent (from a peer).
  ASSERT_FALSE(Save(Dir("x", "y", "X"), T(1)).second);
  ASSERT_FALSE(Save(Dir("y", "x", "Y"), T(1)).second);
  // A chain one record longer than any tree may be.
  std::string top = "deep0";
  // deep0 plus kMaxTreeDepth descendants makes a chain of kMaxTreeDepth+1 records.
  ASSERT_FALSE(Save(Dir(top, "", "/"), T(1)).second);
  std::string deepest = top;
  for (int i = 1; i <= kMaxTreeDepth; i++) {
    std::string key = "deep" + std::to_string(i);
    ASSERT_FALSE(Save(Dir(key, deepest, "d"), T(1)).second);
    deepest = key;
  }

  // keys lists the records visited in order. at holds the key where the walk stopped for the
  // missing and stopped cases, and is empty otherwise. An empty stop means no predicate.
  struct Case {
    std::string from;
    StopAt stop;
    AncestorWalk::End end;
    std::vector<std::string> keys;
    std::string at;
  } cases[] = {
      {"b", {}, AncestorWalk::kRoot, {"b", "a", "root"}, ""},
      {"orphan", {}, AncestorWalk::kMissing, {"orphan"}, "gone"},
      {"b", [](std::string_view k) { return k == "a"; }, AncestorWalk::kStopped, {"b"}, "a"},
      {"x", {}, AncestorWalk::kCut, {"x", "y"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto [walk, err] = WalkUp(db_, c.from, c.stop);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(walk.end, c.end);
    EXPECT_EQ(walk.keys, c.keys);
    EXPECT_EQ(walk.at, c.at);
  }

  // From the deepest record, the walk is cut after exactly kMaxTreeDepth keys. Starting one level
  // higher, the chain of kMaxTreeDepth records reaches its root.
  auto [deep, err] = WalkUp(db_, deepest);
  ASSERT_FALSE(err);
  EXPECT_EQ(deep.end, AncestorWalk::kCut);
  EXPECT_EQ(deep.keys.size(), static_cast<std::size_t>(kMaxTreeDepth));
  auto [fits, ferr] = WalkUp(db_, "deep" + std::to_string(kMaxTreeDepth - 1));
  ASSERT_FALSE(ferr);
  EXPECT_EQ(fits.end, AncestorWalk::kRoot);
}

// ---- The digest holder index ----

class DigestIndexTest : public ResourceStoreTest {
 protected:
  void SetUp() override {
    ResourceStoreTest::SetUp();
    // Every DigestIndexTest starts with a root "/" and a directory "d" under it.
    ASSERT_FALSE(Save(Dir("root", "", "/"), T(1)).second);
    ASSERT_FALSE(Save(Dir("d", "root", "D"), T(1)).second);
  }
  std::vector<std::string> UnderRoot(std::string_view digest = kDigest) {
    auto [keys, err] = DigestHoldersUnderRoot(db_, digest, "root");
    EXPECT_FALSE(err);
    return keys;
  }
  std::vector<std::string> Unrooted(std::string_view digest = kDigest) {
    auto [keys, err] = UnrootedDigestHolders(db_, digest);
    EXPECT_FALSE(err);
    return keys;
  }
};

TEST_F(DigestIndexTest, SavedFilesAreFiledUnderTheirRootUntilTrashed) {
  ASSERT_FALSE(Save(File("f1", "d", "a", kDigest), T(1)).second);
  ASSERT_FALSE(Save(File("f2", "root", "b", kDigest), T(1)).second);
  EXPECT_THAT(UnderRoot(), ElementsAre("f1", "f2"));
  EXPECT_EQ(ResourceRoot(ctx_, db_, "f1").first, "root");
  // Trashing "d" takes f1 out of the index through the subtree, while f2 under the root stays.
  Trash("root", "d", T(5));
  EXPECT_THAT(UnderRoot(), ElementsAre("f2"));
  Trash("root", "f2", T(5));
  EXPECT_THAT(UnderRoot(), IsEmpty());
  EXPECT_THAT(Unrooted(), IsEmpty());
}

TEST_F(DigestIndexTest, ReplicatedDigestWritesAreFiled) {
  Resource f = File("f", "d", "a", "");
  ASSERT_FALSE(Save(f, T(1)).second);
  // Writes the digest field directly, as a replicated write would. The writer then files the
  // holder under its root.
  auto [n, err] = WriteResourceHash(db_, "res|f", "Hash", "f", kDigest, T(2))(ctx_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(UnderRoot(), ElementsAre("f"));
}

// A file that arrives before its parent is filed as unrooted, and filed
// under its root once the chain is whole and it is filed again.
TEST_F(DigestIndexTest, AFileSavedBeforeItsParentIsFiledWhenTheTreeIsWhole) {
  // The parent "late" does not exist yet, so f is filed as unrooted.
  ASSERT_FALSE(Save(File("f", "late", "a", kDigest), T(1)).second);
  EXPECT_THAT(Unrooted(), ElementsAre("f"));
  EXPECT_THAT(UnderRoot(), IsEmpty());
  ASSERT_FALSE(Save(Dir("late", "d", "Late"), T(1)).second);
  // Filing again once the chain reaches the root moves f from the unrooted list to the root's
  // list.
  ASSERT_FALSE(FileDigestHolder(ctx_, db_, "f", kDigest));
  EXPECT_THAT(UnderRoot(), ElementsAre("f"));
  EXPECT_THAT(Unrooted(), IsEmpty());
}

TEST_F(DigestIndexTest, TrashedFilesAndMalformedDigestsAreNotFiled) {
  Resource trashed = File("t", "d", "a", kDigest);
  trashed.Trash = TrashKind::kTrashed;
  ASSERT_FALSE(Save(trashed, T(1)).second);
  // A digest containing "|" is treated as malformed and is not filed under any index key,
  // including one that reads like kDigest's entry for "root".
  std::string odd = std::string(kDigest) + "|root";
  ASSERT_FALSE(Save(File("odd", "d", "b", odd), T(1)).second);
  EXPECT_THAT(UnderRoot(), IsEmpty());
  EXPECT_THAT(Unrooted(odd), IsEmpty());
  EXPECT_THAT(Members("res|hash.root|" + odd + "|root"), IsEmpty());
}

// ---- Relations ----

TEST_F(ResourceStoreTest, DelResourceRelateLeavesBothSets) {
  ASSERT_FALSE(db_.SAdd("res|subs|p", {"k"}).second);
  ASSERT_FALSE(db_.SAdd("res|subs.trash|p", {"k"}).second);
  // k is in both sets, so 2 removals. An empty parent key removes nothing. Once the store is
  // closed, the error names the live set.
  auto [n, err] = DelResourceRelate(ctx_, db_, "p", "k");
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(DelResourceRelate(ctx_, db_, "", "k").first, 0);
  store_->Close();
  EXPECT_EQ(DelResourceRelate(ctx_, db_, "p", "k").second.Text(),
            "DelResourceRelate failed:store is closed, parentKey:p, resKey:k, setKey:res|subs|p");
}

TEST_F(ResourceStoreTest, SetResourceRelateLogsFailuresWithoutReturningThem) {
  LogCapture logs;
  store_->Close();
  // Both set changes fail on the closed store, but the call logs each failure and still reports no
  // error.
  auto [n, err] = SetResourceRelate(ctx_, db_, "p", "k", TrashKind::kTrashed);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(logs.Count("remove resource from set failed"), 1);
  EXPECT_EQ(logs.Count("add resource from set failed"), 1);
}

// ---- Load failures ----

TEST_F(ResourceStoreTest, LoadFailuresGiveTheirTexts) {
  // A null output is refused, while a missing key is not an error and leaves the given record
  // unchanged.
  EXPECT_EQ(LoadResource(ctx_, db_, "k", nullptr).Text(), "outRes must not be nil");
  Resource untouched = Dir("keep", "", "/");
  EXPECT_FALSE(LoadResource(ctx_, db_, "missing", &untouched));
  EXPECT_EQ(untouched.Key, "keep");

  // A non-numeric Size breaks the load of k. The sub load then fails at index 0 and returns no
  // children at all.
  ASSERT_FALSE(db_.HSet("res|k", "Size", "big"));
  ASSERT_FALSE(db_.SAdd("res|subs|p", {"k"}).second);
  Resource r;
  EXPECT_EQ(LoadResource(ctx_, db_, "k", &r).Text(),
            "QueryResource failed:read key:res|k, field:Size parse to int failed:parsing "
            "\"big\": invalid syntax");
  auto [subs, err] = LoadSubResources(ctx_, db_, "p");
  EXPECT_THAT(subs, IsEmpty());
  EXPECT_EQ(err.Text(),
            "QuerySubResources get sub[0]:k failed:QueryResource failed:read key:res|k, "
            "field:Size parse to int failed:parsing \"big\": invalid syntax");

  store_->Close();
  EXPECT_EQ(LoadResource(ctx_, db_, "k", &r).Text(), "QueryResource: res|k failed:store is closed");
  EXPECT_EQ(LoadSubResourceKeys(ctx_, db_, "p", true).second.Text(),
            "QuerySubResources get sub keys failed:store is closed");
  // The trash fails at the first record query, before the null hook could be called.
  EXPECT_EQ(SetResourceAsTrash(ctx_, db_, "p", "k", T(1), nullptr).Text(),
            "query resource:k failed:QueryResource: res|k failed:store is closed");
}

TEST_F(ResourceStoreTest, MemberWithoutRecordLoadsAsEmptyRecord) {
  // A set member with no record loads as an empty record here, unlike the trash, which skips such
  // keys.
  ASSERT_FALSE(db_.SAdd("res|subs|p", {"ghost"}).second);
  auto [subs, err] = LoadSubResources(ctx_, db_, "p");
  ASSERT_FALSE(err);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].Key, "");
}

// ---- Comparisons ----

TEST(ResourceEqualTest, ComparesFieldsThenChildrenInAnyOrder) {
  LogCapture logs;
  Resource a = Dir("d", "home", "D");
  a.SubResources = {File("f1", "d", "a", ""), File("f2", "d", "b", "")};
  Resource b = a;
  std::reverse(b.SubResources.begin(), b.SubResources.end());
  // Dir's record has a CreateTime, since it is dereferenced here. Equal compares instants, so a
  // different zone offset still matches.
  b.CreateTime->offset = 7200;  // the same instant written in another zone
  EXPECT_TRUE(a.Equal(b));
  EXPECT_TRUE(logs.Lines().empty());

  // A changed child logs once for the child's Name and once for the parent's SubResourcesEqual.
  b.SubResources[0].Name = "changed";
  EXPECT_FALSE(a.Equal(b));
  EXPECT_EQ(logs.Count("res equal false by Name"), 1);
  EXPECT_EQ(logs.Count("res equal false by SubResourcesEqual"), 1);

  // A difference in length alone returns false without a log, so the count stays at 1.
  b.SubResources.pop_back();
  EXPECT_FALSE(SubResourcesEqual(a.SubResources, b.SubResources));
  EXPECT_EQ(logs.Count("res equal false by SubResourcesEqual"), 1);  // no log for lengths

  Resource c = a;
  // LastModifyTime takes part in Equal.
  c.LastModifyTime = T(1);
  EXPECT_FALSE(a.Equal(c));
  EXPECT_EQ(logs.Count("res equal false by LastModifyTime"), 1);
}

// ---- JSON and text forms ----

TEST(ResourceJsonTest, EmptyFieldsAreLeftOutAndChildrenNested) {
  Resource dir;
  dir.Key = "d";
  dir.Kind = ResourceKind::kDir;
  Resource f;
  f.Key = "f";
  f.Size = 3;
  f.CreateTime = T(0);
  dir.SubResources = {f};
  // Empty fields are left out, Kind is a number, and children are nested under "SubResources".
  EXPECT_EQ(dir.String(), R"({"Key":"d","Kind":2,"SubResources":[{"Key":"f","Size":3,)"
                          R"("CreateTime":"1970-01-01T00:00:00Z"}]})");
  auto [back, err] = ResourceFromJson(dir.String());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(back.Equal(dir));
  // A Kind given as a string, or a child's Size given as a string, each makes parsing fail.
  EXPECT_TRUE(ResourceFromJson(R"({"Kind":"dir"})").second);
  EXPECT_TRUE(ResourceFromJson(R"({"SubResources":[{"Size":"big"}]})").second);
}

TEST(ResourceFormatTest, PlusVNamesTheFieldsInRecordOrder) {
  Resource r;
  r.Key = "k";
  r.Kind = ResourceKind::kFile;
  // The "+" form names every field in record order and prints absent times as <nil>.
  EXPECT_EQ(fmt::format("{:+}", r),
            "{Key:k ParentKey: Name: Desc: Size:0 Hash: CreateTime:<nil> Kind:1 Trash:0 "
            "LastModifyTime:<nil> SubResources:[]}");
}

}  // namespace
}  // namespace velmor::db
