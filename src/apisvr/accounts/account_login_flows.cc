// Logging in: by password (user key or e-mail address), by token, by
// e-mail code.
#include "biz/drive.h"
#include "apisvr/accounts/account_flow_frame.h"
#include "apisvr/accounts/account_flow_util.h"
#include "apisvr/accounts/account_flows.h"
#include "biz/account_service.h"
#include "biz/accounts.h"
#include "biz/replication.h"
#include "biz/user_token.h"

namespace velmor::apisvr {

namespace {

// The user without its digest, for log lines.
std::string Printable(const std::optional<db::User>& user) {
  return user ? user->String() : "<nil>";
}

// Login steps share this state and run in order through Waterfall. After the first marked error
// each later step returns at once. Of the two lookups, only the one matching isEmailKey does any
// work. `users` ends with the one confirmed user, or with every user of an address that names
// several.
struct loginFlow : accountFlow {
  std::string key;
  std::string pwd;
  std::string pushid;
  bool isEmailKey = false;
  std::string signToken;
  std::vector<db::User> users;
  bool watched = false;  // the key's topic is watched for the lookup's answer
  bool found = false;    // a user was found for the key

  // Chooses the lookup: an address goes through GetUserByEmail, and anything else is treated as a
  // user key.
  void EvaluateKey(const base::Context&) { isEmailKey = db::IsEmailAddress(key); }
  void WatchUser(const base::Context& ctx) {
    if (HasError()) return;
    // Answers to the lookup arrive on the key's topic; only a key that can
    // name a user is watched (see EndWatch).
    if (!key.empty()) watched = biz::BeginLookupWatch(*node, ctx, key);
  }
  void GetUserByEmail(const base::Context& ctx) {
    if (HasError() || !isEmailKey) return;
    auto [found_users, err] = biz::GetUsersByEmail(*node, ctx, key);
    log::C(ctx, {{"error", err}}).Infof("login get users by email from Local storage done");
    // Set before the error check. EndWatch keeps the watch only when this is true.
    found = !found_users.empty();
    if (err) {
      MarkError("query users by email from Local storage failed:", err);
      return;
    }
    // Several users share the address: all are kept for the answer, and no password is checked.
    // The mark stops the flow before any token is made.
    if (found_users.size() > 1) {
      users = std::move(found_users);
      MarkError("the email reference multiple users", base::Error());
      return;
    }
    ConfirmPassword(ctx, std::move(found_users.front()));
  }
  void GetUserByUserKey(const base::Context& ctx) {
    if (HasError() || isEmailKey) return;
    // A paused key is refused before any lookup or password check.
    if (auto paused = node->accounts->Logins().Check(key)) {
      MarkError("Password mismatch", paused);
      return;
    }
    auto [user, user_found, err] = biz::GetUserByKey(*node, ctx, key);
    log::C(ctx, {{"error", err}, {"found", user_found}, {"user", Printable(user)}})
        .Infof("login get user done");
    found = user_found;
    // A user that is not found, with no error, is still marked under "query user.Key", with its
    // empty error.
    if (user_found && !err) {
      ConfirmPassword(ctx, std::move(*user));
    } else {
      MarkError("query user.Key", err);
    }
  }
  void ConfirmUser(const base::Context& ctx) {
    if (HasError()) return;
    if (users.empty()) {
      MarkError("login failed", base::Error("can't get the match user"));
      return;
    }
    // Updates the confirmed user in `users`, the same value the answer is built from.
    UpdateLastLoginTime(*node, ctx, &users.front());
  }
  void WatchUserKeyAndEmail(const base::Context& ctx) {
    if (HasError() || key.empty()) return;
    // Watches the found user's key, and its address when it has one.
    biz::WatchUser(*node, ctx, users.front().Key);
    if (!users.front().Email.empty()) biz::WatchUser(*node, ctx, users.front().Email);
  }
  void MakeToken(const base::Context& ctx) {
    if (HasError()) return;
    auto [token, err] = biz::MakeUserToken(*node, ctx, users.front().Key);
    if (err) {
      MarkError("make token", err);
      return;
    }
    signToken = std::move(token);
    log::C(ctx).Infof("make token");
  }
  // Ends the watch of WatchUser: one that found nobody is dropped.
  void EndWatch(const base::Context& ctx) {
    // Runs once per Login call. Clearing `watched` makes a second call do nothing.
    if (watched) biz::EndLookupWatch(*node, ctx, key, found);
    watched = false;
  }

 private:
  // Keeps `user` when `pwd` is its password; else marks "Password
  // mismatch" (with the pause error while its logins are paused).
  void ConfirmPassword(const base::Context& ctx, db::User user) {
    // `paused` carries the pause error when the key's logins are paused. It is empty for a plain
    // mismatch.
    auto [ok, paused] = CheckPassword(*node, ctx, user.Key, user.Password, pwd);
    if (ok) {
      users.push_back(std::move(user));
    } else {
      MarkError("Password mismatch", paused);
    }
  }
};

// Checks a token, loads its user, records the login and signs a new token for the same key.
struct getUserByTokenFlow : accountFlow {
  std::string signToken;
  std::string pushid;
  std::string key;
  std::string newToken;
  std::optional<db::User> user;

  void ParseToken(const base::Context& ctx) {
    auto [parsed, err] = biz::ParseUserToken(*node, ctx, signToken);
    // A token that parses to an empty key is refused like one that fails to parse.
    if (err || parsed.empty()) {
      MarkError("parse token", err);
      return;
    }
    key = std::move(parsed);
    log::C(ctx, {{"key", key}}).Infof("parse token");
  }
  void GetUserByKey(const base::Context& ctx) {
    if (HasError()) return;
    auto [found_user, found, err] = biz::GetUserByKey(*node, ctx, key);
    if (err) {
      MarkError("query user.Key", err);
      return;
    }
    // A user that is not found leaves `user` empty and marks nothing. ConfirmUser then marks the
    // failure, so the steps after it never read an empty `user`.
    if (found) user = std::move(found_user);
  }
  void ConfirmUser(const base::Context& ctx) {
    if (HasError()) return;
    if (!user) {
      MarkError("login failed", base::Error("can't get user by token"));
      return;
    }
    UpdateLastLoginTime(*node, ctx, &*user);
  }
  void WatchUserKeyAndEmail(const base::Context& ctx) {
    if (HasError()) return;
    biz::WatchUser(*node, ctx, user->Key);
    if (!user->Email.empty()) biz::WatchUser(*node, ctx, user->Email);
  }
  void UpdateToken(const base::Context& ctx) {
    if (HasError()) return;
    // A new token is made on every call. It differs from the old one once the issue second has
    // changed.
    auto [token, err] = biz::MakeUserToken(*node, ctx, user->Key);
    if (err) {
      MarkError("update token", err);
      return;
    }
    newToken = std::move(token);
    log::C(ctx).Infof("update token");
  }
};

// The steps shared by the login by code and the password reset by code.
struct veriCodeLoginFlow : accountFlow {
  std::string email;
  std::string code;
  std::string token;
  std::optional<db::User> user;

  // Runs first and always, with no error check. A matching code is deleted at once, so it works
  // only once, even if a later step fails.
  void ValidateVeriCode(const base::Context&) {
    auto& codes = node->accounts->UserVeriCode();
    if (codes.Match(email, code)) {
      codes.Delete(email);
    } else {
      MarkError("Validate Verification Code:", base::Error(std::string(kWrongCode)));
    }
  }
  void GetUserByEmail(const base::Context& ctx) {
    if (HasError()) return;
    auto [found, err] = biz::GetUsersByEmail(*node, ctx, email);
    if (err) {
      MarkError("query user failed:", err);
      return;
    }
    // Keeps only the first user of the address. With none, `user` stays empty, and each subclass's
    // confirm or reset step must mark that before MakeToken or WatchUser reads `user`.
    if (!found.empty()) user = std::move(found.front());
  }
  void MakeToken(const base::Context& ctx) {
    if (HasError()) return;
    auto [made, err] = biz::MakeUserToken(*node, ctx, user->Key);
    if (err) {
      MarkError("make token", err);
      return;
    }
    token = std::move(made);
    log::C(ctx).Infof("make token");
  }
  void WatchUser(const base::Context& ctx) {
    if (HasError()) return;
    biz::WatchUser(*node, ctx, user->Key);
    if (!user->Email.empty()) biz::WatchUser(*node, ctx, user->Email);
  }
};

struct getUserByVeriCodeFlow : veriCodeLoginFlow {
  // Records the login of the user the code found, or marks the failure when no user is bound to
  // the address.
  void ConfirmUser(const base::Context& ctx) {
    if (HasError()) return;
    if (!user) {
      MarkError("login failed", base::Error("can't get the match user"));
      return;
    }
    UpdateLastLoginTime(*node, ctx, &*user);
  }
};

struct resetPsswordByVeriCodeFlow : veriCodeLoginFlow {
  std::string password;

  // Writes the new password for the user bound to the address. The write is refused when a newer
  // password is already stored.
  void ResetPassword(const base::Context& ctx) {
    if (HasError()) return;
    if (!user) {
      MarkError("resetPsswordByVeriCodeFlow failed", base::Error("can't get the match user"));
      return;
    }
    auto [digest, err] =
        WritePassword(*node, ctx, user->Key, password, "write new password to store failed:");
    if (err) {
      MarkError("ResetPassword", err);
      return;
    }
    // Keeps the new digest on the user for the answer. The Hprose form blanks it anyway.
    user->Password = digest;
    // A new password ends any pause of the key's logins.
    node->accounts->Logins().Reset(user->Key);
  }
};

// A step running a method that flow F inherits from `Base`.
#define BASE_STEP(self, Base, Method) \
  ::velmor::flow::Bind(static_cast<Base*>((self).get()), &Base::Method, #Method)

// Builds the answer of both code flows. On no error, `user` was set, because their confirm or
// reset step marks an error when it is empty.
template <typename F>
std::tuple<std::string, OptUser, std::string> TokenAndUser(const F& f) {
  if (f.HasError()) return {"", std::nullopt, f.ErrorString()};
  return {f.token, ToHproseUser(*f.user), ""};
}

}  // namespace

std::tuple<std::string, std::vector<HproseUser>, std::string> Login(const biz::DrivePtr& node,
                                                                    const std::string& key,
                                                                    const std::string& pwd,
                                                                    const std::string& pushid,
                                                                    const std::string& client) {
  // NewAccountFlow yields the flow and the context its steps log to. The client address is passed
  // with them.
  auto [f, ctx] = NewAccountFlow<loginFlow>(node, "Login begin...", client);
  f->key = key;
  f->pwd = pwd;
  f->pushid = pushid;
  // EvaluateKey must come first, because both lookups depend on its choice. The watch starts
  // before the lookups, so answers on the key's topic can arrive while they run.
  f->Waterfall(ctx, "Login",
               {FLOW_STEP(f, EvaluateKey), FLOW_STEP(f, WatchUser), FLOW_STEP(f, GetUserByEmail),
                FLOW_STEP(f, GetUserByUserKey), FLOW_STEP(f, ConfirmUser),
                FLOW_STEP(f, WatchUserKeyAndEmail), FLOW_STEP(f, MakeToken)});
  // Also after a step that threw: the watch must not outlive the call.
  f->EndWatch(ctx);
  f->PrintErrors(ctx);
  // The users are converted even on error, so the several users of a shared address reach the
  // client.
  std::vector<HproseUser> users = ToHproseUsers(f->users);
  if (f->HasError()) return {"", std::move(users), f->ErrorString()};
  return {f->signToken, std::move(users), ""};
}

std::tuple<std::string, OptUser, std::string> GetUserByToken(const biz::DrivePtr& node,
                                                             const std::string& sign_token,
                                                             const std::string& pushid,
                                                             const std::string& client) {
  auto [f, ctx] = NewAccountFlow<getUserByTokenFlow>(node, "GetUserByToken begin...", client);
  f->signToken = sign_token;
  f->pushid = pushid;
  // The parsed key feeds the lookup, and the found user feeds the new token. The order cannot
  // change.
  f->Waterfall(ctx, "GetUserByToken",
               {FLOW_STEP(f, ParseToken), FLOW_STEP(f, GetUserByKey), FLOW_STEP(f, ConfirmUser),
                FLOW_STEP(f, WatchUserKeyAndEmail), FLOW_STEP(f, UpdateToken)});
  f->PrintErrors(ctx);
  if (f->HasError()) return {"", std::nullopt, f->ErrorString()};
  return {f->newToken, ToHproseUser(*f->user), ""};
}

std::tuple<std::string, OptUser, std::string> GetUserByVeriCode(const biz::DrivePtr& node,
                                                                const std::string& email,
                                                                const std::string& code,
                                                                const std::string& client) {
  auto [f, ctx] =
      NewAccountFlow<getUserByVeriCodeFlow>(node, "GetUserByVeriCode begin...", client);
  f->email = email;
  f->code = code;
  // The code is checked and consumed before the user is looked up. The token is made before the
  // user's key and address are watched.
  f->Waterfall(ctx, "GetUserByVeriCode",
               {BASE_STEP(f, veriCodeLoginFlow, ValidateVeriCode),
                BASE_STEP(f, veriCodeLoginFlow, GetUserByEmail), FLOW_STEP(f, ConfirmUser),
                BASE_STEP(f, veriCodeLoginFlow, MakeToken),
                BASE_STEP(f, veriCodeLoginFlow, WatchUser)});
  f->PrintErrors(ctx);
  return TokenAndUser(*f);
}

std::tuple<std::string, OptUser, std::string> ResetPsswordByVeriCode(const biz::DrivePtr& node,
                                                                     const std::string& email,
                                                                     const std::string& code,
                                                                     const std::string& password,
                                                                     const std::string& client) {
  auto [f, ctx] = NewAccountFlow<resetPsswordByVeriCodeFlow>(
      node, "ResetPsswordByVeriCode begin...", client);
  f->email = email;
  f->code = code;
  f->password = password;
  // Same order as the code login, but the password reset replaces the login record. It must come
  // before the token, which only a successful reset allows.
  f->Waterfall(ctx, "resetPsswordByVeriCodeFlow",
               {BASE_STEP(f, veriCodeLoginFlow, ValidateVeriCode),
                BASE_STEP(f, veriCodeLoginFlow, GetUserByEmail), FLOW_STEP(f, ResetPassword),
                BASE_STEP(f, veriCodeLoginFlow, MakeToken),
                BASE_STEP(f, veriCodeLoginFlow, WatchUser)});
  f->PrintErrors(ctx);
  return TokenAndUser(*f);
}

}  // namespace velmor::apisvr
