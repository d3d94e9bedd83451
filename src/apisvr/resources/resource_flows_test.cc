// The resource flows in process, against a real store in a scratch folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "apisvr/resources/resource_change.h"
#include "apisvr/resources/resource_mkdir.h"
#include "apisvr/resources/resource_paste.h"
#include "apisvr/resources/resource_query.h"
#include "apisvr/resources/resource_upload.h"
#include "biz/resource_edit.h"
#include "biz/resource_service.h"
#include "biz/resource_test_util.h"
#include "biz/user_token.h"
#include "conduct/repair/repair_flows.h"
#include "conduct/repair/unit_store.h"
#include "db/field.h"
#include "db/field_names.h"
#include "db/resource_names.h"
#include "db/resource_store.h"
#include "db/user_store.h"

namespace velmor::apisvr {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using biz::testing::Digest;

// Adds helpers over NodeFixture that mint a user's token, list a directory's live child names, and
// read a user's quick entries, so each test can check the store after a flow has run.
class ResourceFlowsTest : public biz::testing::NodeFixture {
 protected:
  // A token error fails the test through EXPECT_FALSE, but the function still returns whatever
  // token came back, so the test keeps running and later checks show the effect.
  std::string Token(const biz::testing::TestUser& u) {
    auto [token, err] = biz::MakeUserToken(N(), ctx_, u.user.Key);
    EXPECT_FALSE(err) << err.Text();
    return token;
  }
  // The names are sorted so that comparisons do not depend on store order; the trashed "gone" in
  // the paste test is not listed, so only live children appear here.
  std::vector<std::string> ChildNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& sub : db::LoadSubResources(ctx_, N().raw, dir).first) names.push_back(sub.Name);
    std::sort(names.begin(), names.end());
    return names;
  }
  // A failed user load fails the test, and the entries of the default-built user are returned.
  std::vector<db::QuickEntry> Entries(const std::string& user_key) {
    db::User u;
    EXPECT_FALSE(db::LoadUser(ctx_, N().raw, user_key, &u));
    return u.QuickEntries;
  }
};

// Three unnamed directories take the bare default name, then (2) and (3), so the fourth unnamed
// one comes out as (4); kind 2 is the wire kind the flow gives a directory.
TEST_F(ResourceFlowsTest, MkdirNamesDefaultsAndRefusesClashesAndBadNames) {
  auto u = MakeUser();
  std::string t = Token(u);
  for (int i = 0; i < 3; i++) ASSERT_EQ(std::get<1>(Mkdir(N(), t, u.home, "")), "");
  auto [dir, err] = Mkdir(N(), t, u.home, "");
  ASSERT_EQ(err, "");
  EXPECT_EQ(dir->name, "新建文件夹(4)");
  EXPECT_EQ(dir->parentKey, u.home);
  EXPECT_EQ(dir->kind, 2);
  EXPECT_THAT(ChildNames(u.home), ::testing::Contains("新建文件夹(3)"));

  // The clash is with a file, so the name check covers every child name and not just directories.
  SaveFile(u.home, "notes", Digest('a'), 1);
  auto [none, clash] = Mkdir(N(), t, u.home, "notes");
  EXPECT_FALSE(none);
  EXPECT_THAT(clash, HasSubstr("---errors[Invalid dir name:]:notes already exist"));

  // The bad names are a slash, the two dot names, and a name of 256 characters, which is over the
  // length the validator accepts.
  for (std::string bad : std::vector<std::string>{"a/b", "..", ".", std::string(256, 'x')}) {
    EXPECT_THAT(std::get<1>(Mkdir(N(), t, u.home, bad)), HasSubstr("invalid name:")) << bad;
  }
  // A bad token fails in the ParseToken step, before any directory is looked up.
  EXPECT_THAT(std::get<1>(Mkdir(N(), "not a token", u.home, "x")), HasSubstr("[parse token]"));
}

TEST_F(ResourceFlowsTest, MkdirAllWalksExistingPartsAndMakesTheRest) {
  auto u = MakeUser();
  std::string t = Token(u);
  std::string a = SaveDir(u.home, "a");
  // The path is trimmed of spaces and then of slashes, so " /a/b/c/ " splits into a, b and c; "a"
  // already exists, so first_new is false and only b and c are made.
  auto [keys, first, first_new, err] = MkdirAll(N(), t, u.home, " /a/b/c/ ");
  ASSERT_EQ(err, "");
  std::vector<std::string> parts = SplitText(keys, '/');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], a);
  EXPECT_EQ(first->key, a);
  EXPECT_FALSE(first_new);
  EXPECT_EQ(Load(parts[1]).Name, "b");
  EXPECT_EQ(Load(parts[1]).ParentKey, a);
  EXPECT_EQ(Load(parts[2]).ParentKey, parts[1]);

  // When every part already exists, the same key path comes back and nothing new is created.
  auto again = MkdirAll(N(), t, u.home, "a/b/c");
  EXPECT_EQ(std::get<0>(again), keys);
  // "/" trims to an empty path, which SplitSubPath refuses.
  EXPECT_THAT(std::get<3>(MkdirAll(N(), t, u.home, "/")), HasSubstr("no sub part"));
  // Both parts are new here, so the first directory is itself new.
  auto [k2, f2, new2, e2] = MkdirAll(N(), t, u.home, "x/y");
  EXPECT_TRUE(new2);
  EXPECT_EQ(f2->name, "x");
}

TEST_F(ResourceFlowsTest, PasteMovesCopiesAndRefusesCycles) {
  auto u = MakeUser();
  std::string t = Token(u);
  std::string a = SaveDir(u.home, "a");
  std::string b = SaveDir(a, "b");
  std::string file = SaveFile(a, "f", Digest('b'), 3);
  std::string gone = SaveFile(a, "gone", Digest('c'), 4);
  // The file "gone" is trashed under a before any paste, so the copy below has a trashed child to
  // carry along.
  ASSERT_FALSE(db::SetResourceAsTrash(ctx_, N().raw, a, gone, base::Time::Now(), nullptr));

  // A move into the directory it already lives in keeps the stored name.
  auto [same, serr] = PasteResources(N(), t, false, a, a, {file});
  ASSERT_EQ(serr, "");
  EXPECT_EQ(same[0].name, "f(2)");
  EXPECT_EQ(Load(file).Name, "f");

  // Into itself or below itself: refused, nothing moves.
  for (const auto& dst : {a, b}) {
    auto [list, err] = PasteResources(N(), t, false, u.home, dst, {a});
    EXPECT_THAT(err, HasSubstr("into itself or below it")) << dst;
    // The copy path makes the same cycle check as the move path.
    EXPECT_THAT(std::get<1>(PasteResources(N(), t, true, u.home, dst, {a})),
                HasSubstr("into itself or below it"));
  }
  // After the refused attempts, a still hangs under home.
  EXPECT_EQ(Load(a).ParentKey, u.home);
  // The home directory is refused as a source whatever source directory is given.
  EXPECT_THAT(std::get<1>(PasteResources(N(), t, false, "", u.folders[0], {u.home})),
              HasSubstr("can't paste the home directory"));

  // A copy takes the trashed file along as trashed.
  auto [copies, cerr] = PasteResources(N(), t, true, u.home, u.folders[0], {a});
  ASSERT_EQ(cerr, "");
  ASSERT_EQ(copies.size(), 1u);
  std::string copy = copies[0].key;
  EXPECT_NE(copy, a);
  EXPECT_EQ(Load(copy).ParentKey, u.folders[0]);
  auto trashed = db::LoadTrashSubResources(ctx_, N().raw, copy).first;
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(trashed[0].Name, "gone");
  EXPECT_EQ(trashed[0].Trash, db::TrashKind::kTrashed);
  EXPECT_THAT(Members("res|hash|" + Digest('c')), IsEmpty());  // a trashed copy holds no content
  // The live children of the copy are b and f; the trashed "gone" is listed only by
  // LoadTrashSubResources.
  EXPECT_EQ(ChildNames(copy), (std::vector<std::string>{"b", "f"}));

  // A move elsewhere.
  auto [moved, merr] = PasteResources(N(), t, false, a, u.folders[1], {file});
  ASSERT_EQ(merr, "");
  EXPECT_EQ(Load(file).ParentKey, u.folders[1]);
  // After the move, a keeps only b.
  EXPECT_EQ(ChildNames(a), (std::vector<std::string>{"b"}));
}

TEST_F(ResourceFlowsTest, PasteRefusesATreeThatWouldPassTheDepthLimit) {
  auto u = MakeUser();
  std::string t = Token(u);
  // home (1) + 200 levels: room for 55 more below the bottom.
  std::vector<std::string> deep;
  std::string parent = u.home;
  // Each pass goes one level deeper, so deep.back() sits at level 201, counting home as level 1.
  for (int i = 0; i < 200; i++) deep.push_back(parent = SaveDir(parent, "a"));
  auto chain_of = [&](int levels) {
    std::vector<std::string> keys;
    std::string p = u.folders[0];
    for (int i = 0; i < levels; i++) keys.push_back(p = SaveDir(p, "b"));
    return keys;
  };
  // Pasting tall[0] carries its whole chain of 56 levels, which would end at 201 + 56 = 257 and
  // pass the limit; fits would end at 201 + 55 = 256.
  std::vector<std::string> tall = chain_of(56);
  std::vector<std::string> fits = chain_of(55);

  // The move and the copy are both refused before anything is written.
  for (bool copy : {false, true}) {
    auto [list, err] = PasteResources(N(), t, copy, u.folders[0], deep.back(), {tall[0]});
    EXPECT_THAT(err, HasSubstr("the folder tree would be deeper than 256 levels")) << copy;
  }
  // Nothing moved and nothing was made under the bottom directory.
  EXPECT_EQ(Load(tall[0]).ParentKey, u.folders[0]);
  EXPECT_THAT(ChildNames(deep.back()), IsEmpty());
  // A chain of 55 fits exactly, so this move succeeds.
  EXPECT_EQ(std::get<1>(PasteResources(N(), t, false, u.folders[0], deep.back(), {fits[0]})), "");
  EXPECT_EQ(Load(fits[0]).ParentKey, deep.back());

  // Nothing can be made below the limit either.
  EXPECT_THAT(std::get<1>(Mkdir(N(), t, fits.back(), "x")), HasSubstr("at most 256 levels deep"));
  // fits[50] sits at level 202 + 50 = 252, and six more parts would reach 258, so MkdirAll refuses
  // in FindBaseDir.
  EXPECT_THAT(std::get<3>(MkdirAll(N(), t, fits[50], "x/y/z/w/v/u")),
              HasSubstr("at most 256 levels deep"));
}

TEST_F(ResourceFlowsTest, PasteCopiesEachListedTreeOnce) {
  auto u = MakeUser();
  std::string t = Token(u);
  std::string a = SaveDir(u.home, "a");
  std::string b = SaveDir(a, "b");
  std::string f = SaveFile(b, "f", Digest('f'), 1);
  std::string g = SaveFile(u.home, "g", Digest('9'), 1);

  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::vector<std::string> want;  // names pasted, in order
  } cases[] = {
      {"a key listed many times", {a, a, g, a, g}, {"a", "g"}},
      {"keys listed with an ancestor", {f, a, b}, {"a"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own fresh destination, so names pasted in one case cannot clash with
    // another's.
    std::string dst = SaveDir(u.folders[2], c.name);
    auto [pasted, err] = PasteResources(N(), t, true, u.home, dst, c.keys);
    ASSERT_EQ(err, "") << c.name;
    std::vector<std::string> names;
    for (const auto& r : pasted) names.push_back(r.name);
    EXPECT_EQ(names, c.want) << c.name;
    EXPECT_EQ(ChildNames(dst), c.want) << c.name;
    auto [total, terr] = biz::GetDirTotalSize(N(), ctx_, dst);
    // The count includes dst itself: the ancestor case gives dst, a, b and f, which is 4, and the
    // repeated-key case adds g, which is 5.
    EXPECT_EQ(total.dirs + total.files, c.want.size() == 1 ? 4 : 5) << c.name;
  }
}

TEST_F(ResourceFlowsTest, ACopyMakesABoundedNumberOfResources) {
  auto u = MakeUser();
  std::string t = Token(u);
  std::string big = SaveDir(u.home, "big");
  std::vector<std::string> members;
  // The sub set of "big" gets kMaxPasteItems member keys written straight into the store, so the
  // paste sees that many children without any of them being real records.
  for (std::size_t i = 0; i < kMaxPasteItems; i++) members.push_back("m" + std::to_string(i));
  // The second element of the pair is the store error.
  ASSERT_FALSE(N().raw.SAdd("res|subs|" + big, members).second);
  auto [pasted, err] = PasteResources(N(), t, true, u.home, u.folders[0], {big});
  EXPECT_THAT(err, HasSubstr("a paste may create at most 10000 resources"));
  // The refused copy leaves nothing in the destination.
  EXPECT_THAT(ChildNames(u.folders[0]), IsEmpty());

  // The copy itself stops at its bound whatever the store holds.
  std::string dir = SaveDir(u.home, "three");
  for (const char* name : {"x", "y", "z"}) SaveFile(dir, name, Digest('7'), 1);
  db::Resource res = Load(dir);
  // Copying the directory and its three files would make 4 records; with a bound of 2, the copy
  // stops after two and answers them along with the bound error.
  auto [made, cerr] = doCopyResource(N(), ctx_, res, u.folders[1], base::Time::Now(), 2);
  EXPECT_EQ(made.size(), 2u);
  EXPECT_THAT(cerr.Text(), HasSubstr("a paste may create at most 2 resources"));
}

TEST_F(ResourceFlowsTest, TotalSizeWithABadTokenAnswersZerosAndTheTokenError) {
  auto u = MakeUser();
  SaveFile(u.home, "f", Digest('5'), 100);
  auto [size, dirs, files, err] = GetResourcesTotalSize(N(), "not a token", {u.home});
  EXPECT_EQ(size, 0);
  EXPECT_EQ(dirs, 0);
  EXPECT_EQ(files, 0);
  // Only the token error is counted, so none of the later steps added an error of its own.
  EXPECT_THAT(err, ::testing::StartsWith("flow has 1 errors\n---errors[parse token]:"));
}

TEST_F(ResourceFlowsTest, RenameRevisesTheQuickEntryOnItsPath) {
  auto u = MakeUser();
  std::string t = Token(u);
  // The third entry is /图片 (index 2); put a deeper shortcut below it too.
  auto [new_quick, new_last, err] = RenameResource(N(), t, u.home, u.folders[1], "Photos");
  ASSERT_EQ(err, "");
  EXPECT_EQ(new_quick, "/Photos");
  EXPECT_EQ(new_last, "");
  EXPECT_EQ(Load(u.folders[1]).Name, "Photos");
  EXPECT_EQ(Entries(u.user.Key)[2].FullName, "/Photos");

  // A clash with a sibling gets a unique name.
  RenameResource(N(), t, u.home, u.folders[2], "Photos");
  EXPECT_EQ(Load(u.folders[2]).Name, "Photos(2)");
  // A name with a slash is refused under the RenameResource label.
  EXPECT_THAT(std::get<2>(RenameResource(N(), t, u.home, u.folders[2], "a/b")),
              HasSubstr("[RenameResource]:invalid name:"));
}

// A peer whose clock runs ahead may leave a field with a later time than
// this node's; a change the store then refuses must not answer success.
TEST_F(ResourceFlowsTest, ChangesRefusedByANewerStoredFieldFail) {
  auto u = MakeUser();
  std::string t = Token(u);
  std::string a = SaveDir(u.home, "a");
  base::Time ahead = base::Time::Now();
  ahead.sec += 3600;
  for (const char* field : {"Name", "ParentKey"}) {
    // The values written are the ones already stored (name "a" and parent home); only the field
    // times move an hour ahead.
    std::string value = field == std::string("Name") ? "a" : u.home;
    auto [n, err] = db::WriteToHash(N().raw, db::ResourceHashKey(a), field, value,
                                    db::OptTime(ahead))(ctx_);
    ASSERT_FALSE(err) << err.Text();
    // A count above zero confirms the store took the write with the later time.
    ASSERT_GT(n, 0) << field;
  }

  // The rename is stamped with the current time, which is older than the stored name field, so the
  // store refuses it and the flow must report an error.
  EXPECT_THAT(std::get<2>(RenameResource(N(), t, u.home, a, "b")),
              HasSubstr("a newer name is stored"));
  EXPECT_EQ(Load(a).Name, "a");

  // The move fails the same way on the ParentKey field.
  EXPECT_THAT(std::get<1>(PasteResources(N(), t, false, u.home, u.folders[0], {a})),
              HasSubstr("a newer parent is stored"));
  EXPECT_EQ(Load(a).ParentKey, u.home);
  // Both child indexes are unchanged, so the refused move left no half-done state.
  EXPECT_THAT(ChildNames(u.home), ::testing::Contains("a"));
  EXPECT_THAT(ChildNames(u.folders[0]), ::testing::Not(::testing::Contains("a")));
}

TEST_F(ResourceFlowsTest, DeleteTrashesLiveChildrenOnlyAndDropsTheirShortcuts) {
  auto u = MakeUser();
  std::string t = Token(u);
  std::string stray = SaveDir(u.folders[0], "stray");
  // stray lives under folders[0] and Key() is not a child of home, so the call answers success and
  // stray stays live.
  EXPECT_EQ(DeleteResources(N(), t, u.home, {stray, Key()}), "");
  EXPECT_EQ(Load(stray).Trash, db::TrashKind::kLive);

  std::string d = Digest('d');
  PutContent(d);
  std::string f = SaveFile(u.folders[3], "movie", d, 7);
  // dir_full_key is a path of keys joined by '/', and the last key names the directory whose
  // children are deleted.
  EXPECT_EQ(DeleteResources(N(), t, u.home + "/" + u.folders[3], {f}), "");
  EXPECT_EQ(Load(f).Trash, db::TrashKind::kTrashed);
  // Trashing the only file that holds the digest removes its content.
  EXPECT_FALSE(HasContent(d));

  // Deleting folders[1] drops every quick entry whose key path passes through it; four entries
  // remain, the first being the root "/".
  EXPECT_EQ(DeleteResources(N(), t, u.home, {u.folders[1]}), "");
  auto entries = Entries(u.user.Key);
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) EXPECT_EQ(e.FullKey.find(u.folders[1]), std::string::npos);
  EXPECT_EQ(entries[0].FullName, "/");
}

TEST_F(ResourceFlowsTest, EveryFlowRefusesAnotherUsersResource) {
  auto me = MakeUser();
  auto other = MakeUser();
  std::string t = Token(me);
  std::string theirs = SaveDir(other.home, "private");
  std::string their_file = SaveFile(theirs, "secret", Digest('e'), 2);
  const std::string refused = "doesn't belong to user:";

  EXPECT_THAT(std::get<1>(Mkdir(N(), t, theirs, "x")), HasSubstr(refused));
  EXPECT_THAT(std::get<3>(MkdirAll(N(), t, theirs, "x/y")), HasSubstr(refused));
  EXPECT_THAT(std::get<1>(GetResourceByKeyMethod(N(), t, "", theirs)), HasSubstr(refused));
  EXPECT_THAT(std::get<3>(GetResourcesTotalSize(N(), t, {theirs})), HasSubstr(refused));
  auto [pasted, perr] = PasteResources(N(), t, true, theirs, me.home, {their_file});
  EXPECT_THAT(perr, HasSubstr(refused));
  EXPECT_THAT(pasted, IsEmpty());
  EXPECT_THAT(std::get<1>(PasteResources(N(), t, false, me.home, theirs, {me.folders[0]})),
              HasSubstr(refused));
  EXPECT_THAT(std::get<2>(RenameResource(N(), t, theirs, their_file, "mine")), HasSubstr(refused));
  EXPECT_THAT(DeleteResources(N(), t, theirs, {their_file}), HasSubstr(refused));
  EXPECT_THAT(std::get<1>(MakeResourceForUploadFile(N(), t, theirs, "n", 0, 1, 4)),
              HasSubstr("GetUploadingFile"));  // no upload of mine named so
  // None of the refused calls changed the other user's records.
  EXPECT_EQ(Load(their_file).Name, "secret");
  EXPECT_EQ(Load(their_file).Trash, db::TrashKind::kLive);
  EXPECT_EQ(Load(theirs).ParentKey, other.home);
}

TEST_F(ResourceFlowsTest, MakeResourceForUploadFileNeedsEveryChunkAndEndsTheUpload) {
  auto u = MakeUser();
  std::string t = Token(u);
  // A size of 10 with a chunk size of 4 means chunks 0, 1 and 2, where chunk 2 holds only "89".
  biz::UpFileMeta meta{u.user.Key, "a.txt", 17, 10, 4};
  auto [up, err] = N().uploads->Must(ctx_, meta);
  ASSERT_FALSE(err);
  // Chunk 1 is never saved, so the hash cannot be computed yet.
  ASSERT_FALSE(up->SaveChunk(ctx_, 2, std::string_view("89")));
  ASSERT_FALSE(up->SaveChunk(ctx_, 0, std::string_view("0123")));

  auto [none, early] = MakeResourceForUploadFile(N(), t, u.home, "a.txt", 10, 17, 4);
  EXPECT_FALSE(none);
  EXPECT_THAT(early, HasSubstr("not all chunks are uploaded for calc hash"));
  // Even a failed make ends the upload: its record is gone and its temporary file is removed.
  EXPECT_EQ(N().uploads->GetFile(meta), nullptr);
  EXPECT_FALSE(std::filesystem::exists(up->TmpPath()));

  auto [again, aerr] = N().uploads->Must(ctx_, meta);
  ASSERT_FALSE(aerr);
  // The chunks are saved in reverse order, to show that order does not matter; substr clamps, so i
  // = 2 gives "89".
  for (std::uint32_t i : {2u, 1u, 0u}) {
    std::string data = std::string("0123456789").substr(i * 4, 4);
    ASSERT_FALSE(again->SaveChunk(ctx_, i, std::string_view(data)));
  }
  // The parent is the last key of the path, folders[0].
  auto [file, ferr] = MakeResourceForUploadFile(N(), t, u.home + "/" + u.folders[0], "a.txt", 10,
                                                17, 4);
  ASSERT_EQ(ferr, "");
  EXPECT_EQ(file->hash, "87acec17cd9dcd20a716cc2cf67417b71c8a7016");  // SHA-1 of "0123456789"
  EXPECT_EQ(file->parentKey, u.folders[0]);
  EXPECT_EQ(file->size, 10);
  EXPECT_TRUE(HasContent(file->hash));
  // A successful make also ends the upload.
  EXPECT_EQ(N().uploads->GetFile(meta), nullptr);

  // With no upload left, cancelling still answers success; only the token is checked.
  EXPECT_EQ(CancelChunkUpload(N(), t, "", "a.txt", 10, 17, 4), "");
  EXPECT_THAT(CancelChunkUpload(N(), "bad", "", "a.txt", 10, 17, 4), HasSubstr("parse token"));
}

// The child-name index of every directory stays equal to its live child
// set through each kind of change: the flows, repair from a peer, a move
// cut short by a crash, and a store written before the index existed.
TEST_F(ResourceFlowsTest, ChildNameIndexStaysEqualToTheChildSets) {
  auto u = MakeUser();
  std::string t = Token(u);
  // Every directory listed here is compared against its index after each step, and the steps below
  // add more.
  std::vector<std::string> dirs = {u.home, u.folders[0]};
  // The key is recorded even when empty after a failure, so a failed Mkdir still shows up in the
  // index check.
  auto mkdir = [&](const std::string& parent, const std::string& name) {
    auto [dir, err] = Mkdir(N(), t, parent, name);
    EXPECT_EQ(err, "");
    std::string key = dir ? dir->key : "";
    dirs.push_back(key);
    return key;
  };
  // Closing and reopening the store from disk acts as a restart; raw must be selected again from
  // the new store, because the old handle belongs to the closed one.
  auto reopen = [&] {
    ASSERT_FALSE(N().store->Close());
    auto [store, err] = db::Store::Open(dir_ + "/db");
    ASSERT_FALSE(err) << err.Text();
    N().store = std::shared_ptr<db::Store>(std::move(store));
    N().raw = N().store->Select(0).first;
  };
  // One lock table is shared by every repair call in the test.
  repair::RecordLocks locks;
  auto repair_unit = [&](const repair::Unit& unit) {
    repair::RepairScope scope{u.user.Key, "peer-b", &locks};
    auto [answer, err] = repair::doForRepairResource(ctx_, N().raw, unit, nullptr, scope);
    EXPECT_FALSE(err) << err.Text();
    // An empty waiting list means the repair applied the unit at once and left nothing pending.
    EXPECT_THAT(scope.waiting, IsEmpty());
  };
  // A record as a peer holds it, in a database of its own.
  db::DB peer = N().store->Select(5).first;
  // The record is saved only in the peer database and then read back as a repair unit.
  auto peer_unit = [&](const db::Resource& r) {
    EXPECT_FALSE(db::SaveResource(ctx_, peer, &r, base::Time::Now()).second);
    repair::Unit unit = repair::NewResourceUnit(r.Key);
    EXPECT_TRUE(repair::LoadToUnit(ctx_, peer, &unit).first);
    return unit;
  };

  // The steps fill these keys in order, and later steps rely on the keys set by earlier ones.
  std::string a, b, x, y, copy, early;
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"Mkdir",
       [&] {
         a = mkdir(u.home, "a");
         b = mkdir(u.home, "b");
         x = mkdir(a, "x");
         // An empty name takes the default directory name.
         y = mkdir(a, "");
         EXPECT_EQ(Load(y).Name, "新建文件夹");
         EXPECT_THAT(std::get<1>(Mkdir(N(), t, a, "x")), HasSubstr("x already exist"));
       }},
      {"rename, and a rename onto a sibling's name",
       [&] {
         EXPECT_EQ(std::get<2>(RenameResource(N(), t, a, x, "z")), "");
         // y is renamed onto x's new name "z", so it becomes "z(2)".
         EXPECT_EQ(std::get<2>(RenameResource(N(), t, a, y, "z")), "");
         EXPECT_EQ(Load(y).Name, "z(2)");
         EXPECT_THAT(std::get<1>(Mkdir(N(), t, a, "z")), HasSubstr("z already exist"));
         // b has no "z" yet, so the same name is free there.
         EXPECT_EQ(std::get<1>(Mkdir(N(), t, b, "z")), "");
       }},
      {"move",
       [&] {
         auto [moved, err] = PasteResources(N(), t, false, a, b, {x});
         EXPECT_EQ(err, "");
         EXPECT_EQ(moved[0].name, "z(2)");  // b holds a "z" already
         // The stored name of x stays "z" even though the answer reported "z(2)".
         EXPECT_EQ(Load(x).Name, "z");
       }},
      {"copy",
       [&] {
         // a no longer holds a "z" once x has moved out (y is "z(2)"), so the copy keeps the name
         // "z".
         auto [copies, err] = PasteResources(N(), t, true, b, a, {x});
         EXPECT_EQ(err, "");
         copy = copies.empty() ? "" : copies[0].key;
         EXPECT_EQ(Load(copy).Name, "z");
         // The copy is a directory too, so its index is checked from now on.
         dirs.push_back(copy);
       }},
      {"delete",
       [&] {
         EXPECT_EQ(DeleteResources(N(), t, u.home + "/" + a, {copy, x}), "");
         EXPECT_EQ(Load(copy).Trash, db::TrashKind::kTrashed);
         EXPECT_EQ(Load(x).Trash, db::TrashKind::kLive);  // not a child of a
         // With the copy trashed, "z" is free in a again.
         EXPECT_EQ(std::get<1>(Mkdir(N(), t, a, "z")), "");
       }},
      {"repair renames and moves a resource",
       [&] {
         repair::Unit unit = repair::NewResourceUnit(y);
         ASSERT_TRUE(repair::LoadToUnit(ctx_, N().raw, &unit).first);
         // One second later than now, so the unit's fields are newer than the stored ones and win.
         base::Time later = base::Time::FromUnix(base::Time::Now().sec + 1);
         *repair::FindField(unit.Fields, db::fields::kName) = {"Name", std::string("peer"), later};
         *repair::FindField(unit.Fields, db::fields::kParentKey) = {"ParentKey", b, later};
         repair_unit(unit);
         EXPECT_EQ(Load(y).ParentKey, b);
         // The repair updated b's index, so "peer" is now taken there.
         EXPECT_THAT(std::get<1>(Mkdir(N(), t, b, "peer")), HasSubstr("peer already exist"));
       }},
      {"repair brings a new child and trashes another",
       [&] {
         // The child record is built but not saved locally; it reaches the node only through the
         // repair of b.
         db::Resource child = NewDir(b, "from-peer");
         early = child.Key;
         repair::Unit dir = repair::NewResourceUnit(b);
         ASSERT_TRUE(repair::LoadToUnit(ctx_, N().raw, &dir).first);
         dir.Subs = std::vector<repair::Unit>{peer_unit(child)};
         repair_unit(dir);
         EXPECT_EQ(Load(early).ParentKey, b);

         repair::Unit gone = repair::NewResourceUnit(y);
         ASSERT_TRUE(repair::LoadToUnit(ctx_, N().raw, &gone).first);
         *repair::FindField(gone.Fields, db::fields::kTrash) = {
             "Trash", db::TrashKind::kTrashed, base::Time::FromUnix(base::Time::Now().sec + 2)};
         repair_unit(gone);
         EXPECT_EQ(Load(y).Trash, db::TrashKind::kTrashed);
         // Trashing y frees "peer" in b, while "from-peer", brought in by the repair, stays taken.
         EXPECT_EQ(std::get<1>(Mkdir(N(), t, b, "peer")), "");
         EXPECT_THAT(std::get<1>(Mkdir(N(), t, b, "from-peer")), HasSubstr("already exist"));
       }},
      {"a move cut short by a crash, then made again",
       [&] {
         // early is taken out of b's child set without being filed anywhere else, as if a move had
         // stopped partway; the reopen then shows the index on disk matching that state.
         ASSERT_FALSE(biz::UnfileResource(N(), ctx_, b, early));
         reopen();
         // The name index no longer counts the unfiled child, so "from-peer" can be made in b
         // again.
         EXPECT_EQ(std::get<1>(Mkdir(N(), t, b, "from-peer")), "");
         auto [moved, err] = PasteResources(N(), t, false, b, a, {early});
         EXPECT_EQ(err, "");
         EXPECT_THAT(std::get<1>(Mkdir(N(), t, a, "from-peer")), HasSubstr("already exist"));
       }},
      {"a store written before the index",
       [&] {
         // Clearing each child's name set and a's index imitates a store written before the index
         // existed.
         for (const auto& key : db::LoadSubResourceKeys(ctx_, N().raw, a, false).first) {
           N().raw.SClear("res|names.of|" + key);
         }
         N().raw.SClear("res|names|" + a);
         // The index is rebuilt from the child records, so "from-peer" is still taken.
         EXPECT_THAT(std::get<1>(Mkdir(N(), t, a, "from-peer")), HasSubstr("already exist"));
         EXPECT_EQ(std::get<1>(Mkdir(N(), t, a, "fresh")), "");
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The step runs first, then every known directory is checked.
    step.run();
    for (const auto& dir : dirs) {
      // Built if it is not yet, so every directory's index is compared.
      ASSERT_FALSE(db::LiveChildNames(N().raw, dir).second);
      base::Error diff = db::VerifyNameIndex(N().raw, dir);
      EXPECT_FALSE(diff) << diff.Text();
    }
  }
}

}  // namespace
}  // namespace velmor::apisvr
