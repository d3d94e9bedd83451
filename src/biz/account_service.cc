#include "biz/drive.h"
#include "biz/account_service.h"

#include <chrono>
#include <functional>
#include <optional>

#include "base/retry.h"
#include "biz/accounts.h"
#include "biz/replication.h"
#include "db/field.h"
#include "db/user_store.h"
#include "env/random.h"
#include "log/log.h"

namespace velmor::biz {

namespace {

// The default folders under a new user's home, in order.
constexpr std::string_view kDefaultFolders[] = {"文档", "图片", "音乐", "电影"};

// The waits between the store tests of a lookup: 1, 2, 4, 8, 16 s.
constexpr int kLookupWaits = 5;
constexpr auto kFirstLookupWait = std::chrono::seconds(1);

// Runs `test` now and then after each wait of the lookup back-off, until
// it sets *done (found, or an error that ends the waiting). `test` answers
// an error whenever it is not done. A lookup that must wait takes a slot of
// the node's accounts first (bound in all and per client address of
// `ctx`). Answers the last error of `test`, or kTooManyWaitingLookups.
base::Error WaitFor(const biz::Drive& node, const base::Context& ctx,
                    const std::function<base::Error(bool* done)>& test) {
  bool done = false;
  base::Error err = test(&done);
  if (done) return err;
  std::optional<WaitSlot> slot = node.accounts
                                     ? node.accounts->TryWaitSlot(ClientAddressOf(ctx))
                                     : std::optional<WaitSlot>();
  if (node.accounts && !slot) return base::Error(std::string(kTooManyWaitingLookups));
  // The first test has run: the back-off goes on with the wait after it.
  if (!node.clock->SleepFor(ctx, kFirstLookupWait)) return err;
  auto backoff = base::Backoff::Exponential(kLookupWaits, 2 * kFirstLookupWait);
  base::Retry(
      ctx, backoff,
      [&]() -> base::Error {
        err = test(&done);
        return done ? base::Error() : err;
      },
      *node.clock);
  return err;
}

}  // namespace

void Init(const biz::Drive& node) {
  const base::Context& ctx = node.ctx;
  if (node.accounts) node.accounts->StartMaintainer(node.ctx);
  auto [keys, err] = db::ListAllUsers(node.raw);
  if (err) {
    log::C(ctx, {{"error", err}}).Warnf("watch all users when list failed");
    return;
  }
  // Every key and address is collected first and subscribed in the
  // overlay's batches: one at a time, each waiting for its acknowledgements,
  // a node with many users would take seconds to start.
  std::vector<std::string> flags;
  flags.reserve(2 * keys.size());
  for (auto& key : keys) {
    auto [email, read_err] = node.raw.HGet(db::UserHashKey(key), "Email");
    if (read_err) {
      log::C(ctx, {{"error", read_err}}).Warnf("load user email failed");
      continue;
    }
    flags.push_back(std::move(key));
    if (!email.empty()) flags.push_back(std::move(email));
  }
  WatchUsers(node, ctx, flags);
}

std::tuple<db::User, db::Resource, base::Error> NewUser() {
  auto fail = [](base::Error err) { return std::make_tuple(db::User{}, db::Resource{}, err); };
  base::Time now = base::Time::Now();
  auto [home_key, home_err] = env::NewKey();
  if (home_err) return fail(base::Errorf("assign key:{}", home_err));

  db::Resource home;
  home.Key = home_key;
  home.Name = "/";
  home.Kind = db::ResourceKind::kDir;
  home.Trash = db::TrashKind::kLive;
  home.CreateTime = now;
  home.LastModifyTime = now;

  db::User user;
  user.QuickEntries.push_back(db::QuickEntry{"/", home_key});
  for (std::string_view name : kDefaultFolders) {
    auto [key, err] = env::NewKey();
    if (err) return fail(base::Errorf("assign key:{}", err));
    db::Resource folder;
    folder.Key = key;
    folder.ParentKey = home_key;
    folder.Name = std::string(name);
    folder.Kind = db::ResourceKind::kDir;
    folder.Trash = db::TrashKind::kLive;
    folder.CreateTime = now;
    folder.LastModifyTime = now;
    home.SubResources.push_back(folder);
    user.QuickEntries.push_back(db::QuickEntry{"/" + std::string(name), home_key + "/" + key});
  }

  auto [user_key, key_err] = env::NewKey();
  if (key_err) return fail(base::Errorf("assign key:{}", key_err));
  auto [password, pw_err] = env::GetRandomString(8);
  if (pw_err) return fail(base::Errorf("generate password:{}", pw_err));
  user.Key = user_key;
  user.Name = "varo";
  user.Password = password;
  user.Desc = "我来自檀朵丛林";
  user.CreateTime = now;
  user.Level = db::UserLevel::kNormal;
  user.Trash = db::TrashKind::kLive;
  user.LastAccessEntry = db::QuickEntry{"/", home_key};
  return {std::move(user), std::move(home), {}};
}

std::tuple<std::optional<db::User>, bool, base::Error> GetUserByKey(const biz::Drive& node,
                                                                    const base::Context& ctx,
                                                                    std::string_view user_key) {
  // Only a key of the form every node makes can exist on another node:
  // any other text is looked up here once, without asking or waiting.
  const bool may_wait = db::IsWellFormedKey(user_key);
  if (may_wait) AnnounceUser(node, ctx, user_key);
  const std::string hash_key = db::UserHashKey(user_key);
  bool found = false;
  base::Error err = WaitFor(node, ctx, [&](bool* done) -> base::Error {
    auto [exists, e] = node.raw.HKeyExists(hash_key);
    // A store error ends the waiting at once.
    *done = exists || e || !may_wait;
    found = exists && !e;
    if (e || exists) return e;
    return base::Errorf("can not find user, which key is:{}", user_key);
  });
  if (!found) return {std::nullopt, false, err};
  db::User user;
  base::Error load_err = db::LoadUser(ctx, node.raw, user_key, &user);
  return {std::move(user), true, load_err};
}

std::pair<std::vector<db::User>, base::Error> GetUsersByEmail(const biz::Drive& node,
                                                              const base::Context& ctx,
                                                              std::string_view email) {
  // Only an address a user may bind can be bound on another node.
  const bool may_wait = db::IsEmailAddress(email);
  if (may_wait) AnnounceEmail(node, ctx, email);
  std::vector<std::string> keys;
  base::Error err = WaitFor(node, ctx, [&](bool* done) -> base::Error {
    *done = !may_wait;
    auto [bound, e] = db::ListEmailBindUsers(node.raw, email);
    // Store errors are retried like an empty binding.
    if (e) return e;
    if (bound.empty()) return base::Errorf("not any user bind to email:{}", email);
    keys = std::move(bound);
    *done = true;
    return {};
  });
  if (keys.empty()) return {{}, err};
  std::vector<db::User> users;
  for (const auto& key : keys) {
    db::User user;
    if (auto load_err = db::LoadUser(ctx, node.raw, key, &user)) {
      return {std::move(users),
              base::Errorf("load user data failed:{}, userKey:{}", load_err, key)};
    }
    users.push_back(std::move(user));
  }
  return {std::move(users), {}};
}

}  // namespace velmor::biz
