// Tests of the account flows over a real store, without an overlay (no
// replication): their results, error labels and texts, the password and
// guessing rules, and the Hprose form of the users they answer.
#include "biz/drive.h"
#include "apisvr/accounts/account_flows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "hprose/convert.h"
#include "base/node_clock.h"
#include "base/test_util.h"
#include "biz/accounts.h"
#include "biz/password.h"
#include "biz/resource_owner.h"
#include "biz/user_token.h"
#include "conduct/repair/repair_man.h"
#include "conduct/repair/unit_store.h"
#include "db/test_util.h"
#include "db/user_home.h"
#include "db/user_store.h"
#include "log/log.h"
#include "pubsub/message.h"
#include "pubsub/pubsub.h"

namespace velmor::apisvr {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class AccountFlowsTest : public db::testing::StoreFixture {
 protected:
  // Runs the store fixture's setup first, then builds a fresh Drive over its store and this
  // fixture's config and clock, so every test starts with no users, no codes and no paused keys.
  void SetUp() override {
    StoreFixture::SetUp();
    node_ = std::make_shared<biz::Drive>();
    node_->raw = db_;
    node_->config = &config_;
    // Waits jump ahead at once (lookups of unknown users end without
    // delay); pauses end only when a test moves the clock.
    clock_->SetAutoAdvance(true);
    node_->clock = clock_;
    // The signing key and the issuer "velmor" are the ones the forged tokens below reuse. The
    // wall-clock callback adds unix_ahead_ to system time, so a test can move token times without
    // touching the manual clock.
    node_->accounts = biz::Accounts::New("flow-test-key-0123456789abcdefghij", "velmor", clock_,
                                         [this] { return biz::SystemUnixNow() + unix_ahead_; });
    // The cheapest allowed derivation keeps the many registrations and logins fast. The first test
    // reads this count back from the stored digest.
    node_->accounts->SetPasswordIterations(biz::kMinPasswordIterations);
  }

  // A registered user: (key, plain password).
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  // Read through the accounts' wall-clock callback on every token made or checked. It is atomic
  // because logins may run on several threads at once.
  std::atomic<std::int64_t> unix_ahead_{0};  // seconds the node's wall clock runs ahead

  // AutoRegister is the only flow whose answer carries the plain password. It is kept here because
  // later logins need it.
  std::pair<std::string, std::string> Register() {
    auto [user, err] = AutoRegister(node_, "");
    EXPECT_EQ(err, "");
    return {user->key, user->password};
  }
  // Binds `email` to `key` through the e-mail change.
  void BindEmail(const std::string& key, const std::string& pwd, const std::string& email) {
    // Makes the code the way a send would, but without mail, so that ResetEmail's code check
    // passes.
    std::string code = node_->accounts->UserVeriCode().New({}, email);
    EXPECT_EQ(ResetEmail(node_, key, email, code, pwd), "");
  }
  std::string StoredPassword(const std::string& key) {
    // Reads the stored digest, not the plain password. Tests compare it before and after a refused
    // write to prove nothing was written.
    return HGet(db::UserHashKey(key), "Password");
  }
  std::string TokenOf(const std::string& key, const std::string& pwd) {
    // Yields "" when the login is refused, so tests use "" and non-empty as refused and accepted.
    return std::get<0>(Login(node_, key, pwd, ""));
  }

  // Passed to the node by pointer, so changes a test makes later, as at the sender settings, are
  // seen by the flows.
  env::config config_;
  biz::DrivePtr node_;
};

// "flow has N errors\n" then one line per label, in marking order.
std::string Labels(const std::string& error_text) {
  std::string out;
  std::size_t pos = 0;
  // Finds each marker, skips its 10 characters, and keeps the text up to the next "]:". For
  // example, "---errors[Password mismatch]:<nil> [..]" gives "Password mismatch;". A label that
  // itself ends in ':' keeps it, as in "Validate Verification Code:;". A text with no marker gives
  // "".
  while ((pos = error_text.find("---errors[", pos)) != std::string::npos) {
    pos += 10;
    out += error_text.substr(pos, error_text.find("]:", pos) - pos) + ";";
  }
  return out;
}

TEST_F(AccountFlowsTest, AutoRegisterAnswersThePlainPasswordOnceAndStoresADigest) {
  // The answer carries the plain 8-character password only this once. The store holds a pbkdf2
  // digest, and the first quick entry is the home resource, named "/".
  auto [user, err] = AutoRegister(node_, "push");
  ASSERT_EQ(err, "");
  EXPECT_THAT(user->password, MatchesRegex("[0-9A-Za-z]{8}"));
  EXPECT_EQ(user->quickEntries.size(), 5u);
  EXPECT_EQ(user->name, "varo");
  EXPECT_THAT(StoredPassword(user->key), StartsWith("pbkdf2-sha256$1000$"));
  EXPECT_EQ(HGet("res|" + user->quickEntries[0].fullKey, "Name"), "/");

  // The login's answer blanks the password and carries a set last-login time. Its token parses
  // back to the same key.
  auto [token, users, login_err] = Login(node_, user->key, user->password, "");
  ASSERT_EQ(login_err, "");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].password, "");
  EXPECT_TRUE(users[0].lastLoginTime.has_value());
  EXPECT_EQ(biz::ParseUserToken(*node_, {}, token).first, user->key);
}

TEST_F(AccountFlowsTest, LoginRefusesAWrongPasswordAndPausesAfterFive) {
  auto [key, pwd] = Register();
  // One wrong password gives one label with no cause. The flow does not pause yet.
  auto [token, users, err] = Login(node_, key, "wrong", "");
  EXPECT_EQ(token, "");
  EXPECT_TRUE(users.empty());
  EXPECT_THAT(err,
              MatchesRegex("flow has 1 errors\n---errors\\[Password mismatch\\]:<nil> \\[.*\\]\n"));

  // With the first wrong guess, this brings the count to kMaxWrongPasswords, which starts the
  // pause.
  for (int i = 0; i < biz::kMaxWrongPasswords - 1; i++) Login(node_, key, "wrong", "");
  // Paused: even the right password is refused without being checked.
  auto [t2, u2, paused] = Login(node_, key, pwd, "");
  EXPECT_EQ(t2, "");
  EXPECT_THAT(paused, HasSubstr("---errors[Password mismatch]:too many wrong passwords"));
  // Auto-advance does not end pauses, so the clock is moved by hand. One second short of the first
  // pause is still refused, and the last second ends it.
  clock_->Advance(biz::kFirstLoginPause - std::chrono::seconds(1));
  EXPECT_THAT(std::get<2>(Login(node_, key, pwd, "")), HasSubstr("too many wrong passwords"));
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(std::get<2>(Login(node_, key, pwd, "")), "");
}

TEST_F(AccountFlowsTest, LoginByAddressWithOneOrTwoBoundUsers) {
  auto [k1, p1] = Register();
  BindEmail(k1, p1, "one@b.cc");
  auto [token, users, err] = Login(node_, "one@b.cc", p1, "");
  EXPECT_EQ(err, "");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].key, k1);
  EXPECT_EQ(users[0].email, "one@b.cc");

  auto [k2, p2] = Register();
  BindEmail(k2, p2, "one@b.cc");
  // Two users share the address: no token is made and no password is checked. Both users come
  // back, with blanked passwords, so the client can choose one.
  auto [t2, both, err2] = Login(node_, "one@b.cc", p1, "");
  EXPECT_EQ(t2, "");
  EXPECT_EQ(Labels(err2), "the email reference multiple users;");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].password, "");
  EXPECT_EQ(both[1].password, "");
  // Either user logs in by key.
  EXPECT_NE(TokenOf(k2, p2), "");

  // An address with no bound user comes back labelled as a failed storage query, not as a password
  // mismatch.
  auto [t3, none, err3] = Login(node_, "nobody@b.cc", p1, "");
  EXPECT_EQ(Labels(err3), "query users by email from Local storage failed:;");
}

TEST_F(AccountFlowsTest, GetUserByTokenRefreshesTheTokenAndRefusesBadOnes) {
  auto [key, pwd] = Register();
  std::string token = TokenOf(key, pwd);
  // Tokens carry their issue time in whole seconds. Moving the wall clock one second is what makes
  // the refreshed token differ from the old one.
  unix_ahead_ += 1;  // a second later: a new "iat"
  auto [fresh, user, err] = GetUserByToken(node_, token, "");
  EXPECT_EQ(err, "");
  EXPECT_NE(fresh, token);
  EXPECT_EQ(user->key, key);
  EXPECT_EQ(user->password, "");

  // The token is signed with the node's own key and a correct form, and its exp is one second
  // past. Only the expiry can refuse it, so it fails under the same label as the unsigned text
  // "garbage".
  std::int64_t now = std::time(nullptr);
  std::string expired = biz::SignHS256(
      R"({"alg":"HS256","typ":"JWT"})",
      fmt::format(R"({{"key":"{}","exp":{},"iat":{},"iss":"velmor"}})", key, now - 1, now - 10),
      node_->accounts->SigningKey());
  for (const std::string& bad : {expired, std::string("garbage")}) {
    auto [t, u, bad_err] = GetUserByToken(node_, bad, "");
    EXPECT_EQ(Labels(bad_err), "parse token;");
    EXPECT_FALSE(u.has_value());
  }
}

TEST_F(AccountFlowsTest, EmailRegistrationNeedsTheRightCodeOnce) {
  // No code exists yet for the address, so any code, "0000" included, is wrong.
  auto [none, t0, wrong] = EmailRegister(node_, "new@b.cc", "pw", "0000");
  EXPECT_FALSE(none.has_value());
  EXPECT_THAT(wrong, HasSubstr("---errors[Validate Verification Code:]:验证码错误! ["));

  std::string code = node_->accounts->UserVeriCode().New({}, "new@b.cc");
  auto [user, token, err] = EmailRegister(node_, "new@b.cc", "pw", code);
  ASSERT_EQ(err, "");
  EXPECT_EQ(user->email, "new@b.cc");
  EXPECT_EQ(user->password, "");
  EXPECT_EQ(biz::ParseUserToken(*node_, {}, token).first, user->key);
  // The code was consumed by the successful registration, so the same call now fails.
  EXPECT_EQ(std::get<2>(EmailRegister(node_, "new@b.cc", "pw", code)).empty(), false);
  // The address registered with a password can log in like a user key.
  EXPECT_NE(TokenOf("new@b.cc", "pw"), "");

  struct Case {
    std::string email, password, labels;
  };
  // Each case fails at a format check, and its label is the only one. This is so even though the
  // code is already used up, so these checks come before the code check.
  for (const Case& c : {Case{"", "pw", "ValidateEmailFormat:;"},
                        Case{"not-an-address", "pw", "ValidateEmailFormat:;"},
                        Case{"x@b.cc", "", "ValidatePassword:;"}}) {
    EXPECT_EQ(Labels(std::get<2>(EmailRegister(node_, c.email, c.password, code))), c.labels)
        << c.email;
  }
}

TEST_F(AccountFlowsTest, SendingACodeChecksTheBindingAndKeepsTheCodeWithoutASender) {
  // Without mail settings the send fails, but the code is still made and stored for the address.
  std::string err = SendEmailVeriCode(node_, "free@b.cc", 2);
  EXPECT_EQ(Labels(err), "发送验证码失败;");
  EXPECT_THAT(err, HasSubstr("没有配置发送邮箱\n"));
  auto [code, code_err] = node_->accounts->UserVeriCode().GetVeriCode("free@b.cc");
  ASSERT_FALSE(code_err);
  EXPECT_TRUE(CheckVeriCode(node_, "free@b.cc", code));
  // CheckVeriCode only compares the code; the flows that succeed with a code are the ones that
  // delete it.
  EXPECT_TRUE(CheckVeriCode(node_, "free@b.cc", code));  // not consumed

  auto [key, pwd] = Register();
  BindEmail(key, pwd, "taken@b.cc");
  // With 2 as the third argument an address already bound is refused. With 1 it is not refused for
  // that, and it fails only at sending.
  EXPECT_EQ(Labels(SendEmailVeriCode(node_, "taken@b.cc", 2)), "IsEmailRegistered;");
  EXPECT_EQ(Labels(SendEmailVeriCode(node_, "taken@b.cc", 1)), "发送验证码失败;");
  EXPECT_EQ(Labels(SendEmailVeriCode(node_, "bad", 3)), "ValidateEmailFormat:;");

  // Mail settings present but no sender on the node (its host was refused
  // at start): the send fails with the sender's own text.
  config_.EmailSenderHost = "127.0.0.1:1";
  config_.EmailSenderUser = "drive@b.cc";
  config_.EmailSenderPassword = "x";
  std::string off = SendEmailVeriCode(node_, "other@b.cc", 2);
  EXPECT_EQ(Labels(off), "发送验证码出错:;");
  EXPECT_THAT(off, HasSubstr("email sender is off: EmailSenderHost is empty"));
}

TEST_F(AccountFlowsTest, LoginAndPasswordResetByCode) {
  auto [key, pwd] = Register();
  BindEmail(key, pwd, "me@b.cc");
  std::string code = node_->accounts->UserVeriCode().New({}, "me@b.cc");
  EXPECT_TRUE(CheckVeriCode(node_, "me@b.cc", code));
  // The code logs in the user bound to the address. It yields a token and the same key.
  auto [token, user, err] = GetUserByVeriCode(node_, "me@b.cc", code);
  ASSERT_EQ(err, "");
  EXPECT_EQ(user->key, key);
  EXPECT_NE(token, "");
  // The code was used up.
  EXPECT_EQ(Labels(std::get<2>(GetUserByVeriCode(node_, "me@b.cc", code))),
            "Validate Verification Code:;");

  // A new code is needed because the login above consumed the previous one.
  code = node_->accounts->UserVeriCode().New({}, "me@b.cc");
  auto [t2, u2, reset_err] = ResetPsswordByVeriCode(node_, "me@b.cc", code, "new-pw");
  ASSERT_EQ(reset_err, "");
  EXPECT_EQ(u2->password, "");
  // After the reset the old password is refused and the new one is accepted.
  EXPECT_EQ(TokenOf(key, pwd), "");
  EXPECT_NE(TokenOf(key, "new-pw"), "");
}

TEST_F(AccountFlowsTest, PasswordChangeNeedsTheOldPassword) {
  auto [key, pwd] = Register();
  std::string before = StoredPassword(key);
  // A wrong old password is refused, and the stored digest is left unchanged.
  std::string err = ResetPassword(node_, key, "wrong", "next");
  EXPECT_THAT(err, HasSubstr("---errors[ValidateOldPassword]:wrong old password ["));
  EXPECT_EQ(StoredPassword(key), before);
  EXPECT_EQ(ResetPassword(node_, key, pwd, "next"), "");
  EXPECT_EQ(TokenOf(key, pwd), "");
  EXPECT_NE(TokenOf(key, "next"), "");
}

TEST_F(AccountFlowsTest, EmailChangeMovesTheBinding) {
  auto [key, pwd] = Register();
  BindEmail(key, pwd, "old@b.cc");
  std::string code = node_->accounts->UserVeriCode().New({}, "new@b.cc");
  // The wrong password and the wrong code are refused under different labels. Neither attempt
  // consumes the valid code, which the third call still uses.
  EXPECT_THAT(ResetEmail(node_, key, "new@b.cc", code, "wrong"),
              HasSubstr("---errors[ResetEmail]:wrong password ["));
  EXPECT_THAT(ResetEmail(node_, key, "new@b.cc", "x", pwd),
              HasSubstr("---errors[ValidateVeriCode]:验证码错误!"));
  EXPECT_EQ(ResetEmail(node_, key, "new@b.cc", code, pwd), "");
  // The binding moves: the old address set is emptied, and the new one holds only this key.
  EXPECT_TRUE(Members("user|old@b.cc").empty());
  EXPECT_THAT(Members("user|new@b.cc"), ::testing::ElementsAre(key));
  EXPECT_EQ(TokenOf("old@b.cc", pwd), "");
  EXPECT_NE(TokenOf("new@b.cc", pwd), "");
  // A true error from GetVeriCode shows the code was consumed by the change.
  EXPECT_TRUE(node_->accounts->UserVeriCode().GetVeriCode("new@b.cc").second);  // used up
}

TEST_F(AccountFlowsTest, MutateUserChangesProfileMembersOnly) {
  auto [key, pwd] = Register();
  std::string token = TokenOf(key, pwd);
  // Nested members are stored flattened, as "LastAccessEntry.FullName", next to the plain ones.
  EXPECT_EQ(MutateUser(node_, token,
                       R"({"Name":"Ann","Desc":"d","BirthDate":"2000-01-02T03:04:05Z",)"
                       R"("LastAccessEntry":{"FullName":"/x","FullKey":"h/x"}})"),
            "");
  EXPECT_EQ(HGet(db::UserHashKey(key), "Name"), "Ann");
  EXPECT_EQ(HGet(db::UserHashKey(key), "BirthDate"), "2000-01-02T03:04:05Z");
  EXPECT_EQ(HGet(db::UserHashKey(key), "LastAccessEntry.FullName"), "/x");

  std::string before = StoredPassword(key);
  struct Case {
    std::string json, text;
  };
  // A text naming any refused member is refused whole, with the refused names joined by ", ". The
  // "y" name in the second case is therefore never written, as the check below shows. Texts that
  // are not a JSON object, or that hold a member of the wrong type, fail to parse under their own
  // texts.
  for (const Case& c : {
           Case{R"({"Password":"x"})", "refused to change user member(s) Password"},
           Case{R"({"Name":"y","Email":"e@b.cc"})", "refused to change user member(s) Email"},
           Case{R"({"Key":"k","Level":5,"Trash":2})",
                "refused to change user member(s) Key, Level, Trash"},
           Case{R"({"CreateTime":"2000-01-02T03:04:05Z"})",
                "refused to change user member(s) CreateTime"},
           Case{"not json", "1unmarshal userJson failed:"},
           Case{"[1]", "1unmarshal userJson failed:not a JSON object"},
           Case{R"({"Name":5})", "2 unmarshal userJson failed:"},
       }) {
    std::string err = MutateUser(node_, token, c.json);
    EXPECT_THAT(err, HasSubstr("---errors[ParseUserJson]:" + c.text)) << c.json;
  }
  EXPECT_EQ(StoredPassword(key), before);
  EXPECT_EQ(HGet(db::UserHashKey(key), "Name"), "Ann");
  EXPECT_EQ(Labels(MutateUser(node_, "bad-token", R"({"Name":"z"})")), "parse token;");
}

TEST_F(AccountFlowsTest, LegacyDigestLogsInAndIsReplacedBySaltedForm) {
  db::User user;
  user.Key = "legacy-user";
  user.Password = biz::LegacyDigest("old-secret");
  user.Trash = db::TrashKind::kLive;
  // Saves a user directly with the old unsalted digest and an early time. No flow is involved.
  ASSERT_FALSE(db::SaveUser(ctx_, db_, &user, base::Time::FromUnix(1)).second);
  EXPECT_EQ(TokenOf("legacy-user", "wrong"), "");
  // A wrong password leaves the legacy digest as it was.
  EXPECT_EQ(StoredPassword("legacy-user"), user.Password);
  EXPECT_NE(TokenOf("legacy-user", "old-secret"), "");
  // The right password replaced the legacy digest with the salted form, and the new form keeps
  // accepting it.
  EXPECT_THAT(StoredPassword("legacy-user"), StartsWith("pbkdf2-sha256$"));
  EXPECT_NE(TokenOf("legacy-user", "old-secret"), "");
}

// ---- homes, refused writes, bounds ----

// An LMT five minutes ahead of this node's clock, as a peer may send.
std::string FutureLmt() {
  // Uses system time, not the manual clock. Written as a member's ".lmt", it makes the stored
  // value look newer than any write the flows make now.
  return base::Time::FromUnix(base::Time::Now().sec + 300).Format();
}

TEST_F(AccountFlowsTest, RegistrationRecordsTheHomeSoNoOtherUserCanTakeIt) {
  auto [spoofer, spoofer_pwd] = Register();
  auto [victim_user, verr] = AutoRegister(node_, "");
  ASSERT_EQ(verr, "");
  std::string code = node_->accounts->UserVeriCode().New({}, "v@b.cc");
  auto [by_mail, token, merr] = EmailRegister(node_, "v@b.cc", "pw", code);
  ASSERT_EQ(merr, "");
  // Both registration paths record the user's home as its first quick entry, at the moment the
  // user is made.
  for (const HproseUser& u : {*victim_user, *by_mail}) {
    EXPECT_EQ(db::RecordedUserHome(db_, u.key).first, u.quickEntries[0].fullKey) << u.key;
  }

  // Before the new user acts anywhere, another points its first quick entry
  // at the new user's home: the homes stay as registered.
  const std::string victim_home = victim_user->quickEntries[0].fullKey;
  std::string spoofer_token = TokenOf(spoofer, spoofer_pwd);
  // The change is accepted as a profile change. Yet each user's home still comes from the recorded
  // one, so the spoofer does not get the other user's home.
  ASSERT_EQ(MutateUser(node_, spoofer_token,
                       R"({"QuickEntries":[{"FullName":"/","FullKey":")" + victim_home + R"("}]})"),
            "");
  EXPECT_NE(biz::UserHome(*node_, {}, spoofer).first, victim_home);
  EXPECT_EQ(biz::UserHome(*node_, {}, victim_user->key).first, victim_home);
}

TEST_F(AccountFlowsTest, PasswordWritesRefusedByANewerStoredPasswordFail) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& key, const std::string& pwd)> reset;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ResetPassword",
       [&](const std::string& key, const std::string& pwd) {
         return ResetPassword(node_, key, pwd, "next-pw");
       },
       "---errors[ResetPassword]:write new password failed:a newer password is stored, userKey:"},
      {"ResetPsswordByVeriCode",
       [&](const std::string& key, const std::string&) {
         // Each case's user gets its own address from the first 8 characters of its key. BindEmail
         // below binds the same address.
         std::string email = "reset-" + key.substr(0, 8) + "@b.cc";
         std::string code = node_->accounts->UserVeriCode().New({}, email);
         return std::get<2>(ResetPsswordByVeriCode(node_, email, code, "next-pw"));
       },
       "---errors[ResetPassword]:write new password to store failed:a newer password is stored, "
       "userKey:"},
  };
  for (const Case& c : cases) {
    auto [key, pwd] = Register();
    BindEmail(key, pwd, "reset-" + key.substr(0, 8) + "@b.cc");
    // Makes the stored password newer than the write the flow will make, so the write is refused.
    ASSERT_FALSE(db_.HSet(db::UserHashKey(key), "Password.lmt", FutureLmt()));
    std::string before = StoredPassword(key);
    // The error ends with the refused user's key. The digest is unchanged, the old password still
    // logs in and the new one does not.
    EXPECT_THAT(c.reset(key, pwd), HasSubstr(c.error + key)) << c.name;
    EXPECT_EQ(StoredPassword(key), before) << c.name;
    EXPECT_NE(TokenOf(key, pwd), "") << c.name;
    EXPECT_EQ(TokenOf(key, "next-pw"), "") << c.name;
  }
}

TEST_F(AccountFlowsTest, EmailChangeRefusedByANewerStoredAddressKeepsTheOldBinding) {
  auto [key, pwd] = Register();
  BindEmail(key, pwd, "old@b.cc");
  // A newer stored address refuses the change. The field and both address sets stay as they were,
  // and the old address still logs in.
  ASSERT_FALSE(db_.HSet(db::UserHashKey(key), "Email.lmt", FutureLmt()));
  std::string code = node_->accounts->UserVeriCode().New({}, "new@b.cc");
  EXPECT_THAT(ResetEmail(node_, key, "new@b.cc", code, pwd),
              HasSubstr("---errors[ResetEmail]:write new email failed:a newer email is stored"));
  EXPECT_EQ(HGet(db::UserHashKey(key), "Email"), "old@b.cc");
  EXPECT_THAT(Members("user|old@b.cc"), ::testing::ElementsAre(key));
  EXPECT_TRUE(Members("user|new@b.cc").empty());
  EXPECT_NE(TokenOf("old@b.cc", pwd), "");
}

TEST_F(AccountFlowsTest, MutateUserReportsMembersKeptByANewerStoredValue) {
  auto [key, pwd] = Register();
  std::string token = TokenOf(key, pwd);
  ASSERT_FALSE(db_.HSet(db::UserHashKey(key), "Name.lmt", FutureLmt()));
  // Members are judged one by one: Name is kept by its newer stored value and named in the error,
  // while Gender is still written.
  std::string err = MutateUser(node_, token, R"({"Name":"x","Gender":"g"})");
  EXPECT_THAT(err, HasSubstr("---errors[MutateLocalUser]:a newer value is stored for user "
                             "member(s) Name, userKey:" +
                             key));
  // "varo" is the name AutoRegister gives, as the first test shows.
  EXPECT_EQ(HGet(db::UserHashKey(key), "Name"), "varo");
  EXPECT_EQ(HGet(db::UserHashKey(key), "Gender"), "g");
  // An empty entry list changes nothing by rule and is no failure.
  EXPECT_EQ(MutateUser(node_, token, R"({"QuickEntries":[]})"), "");
}

// A user JSON text with `entries` quick entries whose parts are `part`.
std::string EntriesJson(std::size_t entries, const std::string& part) {
  // Both parts of every entry are `part`, so one long part tests both parts' bounds.
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < entries; i++) list.push_back({{"FullName", part}, {"FullKey", part}});
  return nlohmann::json{{"QuickEntries", list}}.dump();
}

TEST_F(AccountFlowsTest, MutateUserBoundsEachMemberAndTheEntries) {
  auto [key, pwd] = Register();
  std::string token = TokenOf(key, pwd);
  // Builds a one-member text of `bytes` 'a' characters, to hit each member's bound exactly.
  auto member = [](const std::string& name, std::size_t bytes) {
    return nlohmann::json{{name, std::string(bytes, 'a')}}.dump();
  };
  struct Case {
    std::string json, error;  // error "" : accepted
  };
  // Each member is tried at its bound, which is accepted, and one byte past it, which is refused.
  // The last case passes the whole-text bound, and that bound is what the error reports.
  const std::vector<Case> cases = {
      {member("Name", db::kMaxUserNameBytes), ""},
      {member("Name", db::kMaxUserNameBytes + 1), "user member Name is longer than 255 bytes"},
      {member("Gender", db::kMaxUserGenderBytes + 1), "user member Gender is longer than"},
      {member("Address", db::kMaxUserAddressBytes + 1), "user member Address is longer than"},
      {member("Desc", db::kMaxUserDescBytes), ""},
      {member("Desc", db::kMaxUserDescBytes + 1), "user member Desc is longer than 4096 bytes"},
      {member("Avatar", db::kMaxUserAvatarBytes + 1), "user member Avatar is longer than"},
      {R"({"LastAccessEntry":{"FullName":"/","FullKey":")" +
           std::string(db::kMaxQuickEntryPartBytes + 1, 'k') + R"("}})",
       "user member LastAccessEntry is longer than"},
      {EntriesJson(db::kMaxQuickEntries, "/x"), ""},
      {EntriesJson(db::kMaxQuickEntries + 1, "/x"), "user member QuickEntries has more than 64"},
      {EntriesJson(1, std::string(db::kMaxQuickEntryPartBytes + 1, 'x')),
       "user member QuickEntries holds an entry longer than"},
      {member("Desc", kMaxUserJsonBytes), "userJson is longer than"},
  };
  for (const Case& c : cases) {
    std::string err = MutateUser(node_, token, c.json);
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.json.substr(0, 40);
    } else {
      EXPECT_THAT(err, HasSubstr("---errors[ParseUserJson]:" + c.error)) << c.json.substr(0, 40);
    }
  }
  // The Desc written at its exact bound was stored whole, and the 64 entries set the stored list
  // length.
  EXPECT_EQ(HGet(db::UserHashKey(key), "Desc").size(), db::kMaxUserDescBytes);
  EXPECT_EQ(HGet(db::UserHashKey(key), "QuickEntries.len"), "64");
}

TEST_F(AccountFlowsTest, AUserAtEveryBoundStillFitsOneOverlayMessage) {
  // Control characters: the JSON form writes each as six bytes.
  auto text = [](std::size_t n) { return std::string(n, '\x01'); };
  db::User user;
  user.Key = "0e5e2f6a-3d1b-11ef-9a3c-0242ac120002";
  user.Password = std::string(200, 'p');
  user.Name = text(db::kMaxUserNameBytes);
  user.Gender = text(db::kMaxUserGenderBytes);
  user.Address = text(db::kMaxUserAddressBytes);
  user.Email = text(db::kMaxUserEmailBytes);
  user.Desc = text(db::kMaxUserDescBytes);
  user.Avatar = text(db::kMaxUserAvatarBytes);
  user.BirthDate = user.CreateTime = user.LastLoginTime = base::Time::Now();
  user.Level = db::UserLevel::kNormal;
  user.Trash = db::TrashKind::kLive;
  const db::QuickEntry entry{text(db::kMaxQuickEntryPartBytes), text(db::kMaxQuickEntryPartBytes)};
  user.LastAccessEntry = entry;
  user.QuickEntries.assign(db::kMaxQuickEntries, entry);
  // Every member sits exactly at its bound, so CheckUserBounds still accepts the user.
  ASSERT_FALSE(db::CheckUserBounds(user));
  ASSERT_FALSE(db::SaveUser(ctx_, db_, &user, base::Time::Now()).second);

  // Loads the saved user into a repair unit and serialises it, as it would be sent to peers. It
  // must stay below the overlay's message limit.
  repair::Unit unit = repair::NewUserUnit(user.Key);
  auto [found, err] = repair::LoadUserToUnit(ctx_, db_, &unit);
  ASSERT_TRUE(found);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_LT(repair::UnitsToJson({unit}).size(), pubsub::kMaxDataSize);
}

// ---- bounds on what clients start without signing in ----

TEST_F(AccountFlowsTest, KeyDerivationsPastTheBoundAnswerBusy) {
  auto [key, pwd] = Register();
  std::vector<biz::WaitSlot> held;
  // Holds every key-derivation slot, so any flow needing a derivation finds none free.
  for (int i = 0; i < biz::kMaxKeyDerivations; i++) {
    held.push_back(std::move(*node_->accounts->TryKeyDerivation()));
  }
  EXPECT_THAT(std::get<1>(AutoRegister(node_, "")), HasSubstr("server busy, try again later"));
  auto [token, users, err] = Login(node_, key, pwd, "");
  EXPECT_EQ(token, "");
  EXPECT_THAT(err, HasSubstr("server busy, try again later"));
  // Releasing the slots makes derivations possible again.
  held.clear();
  // The refused check counted as no attempt.
  EXPECT_NE(TokenOf(key, pwd), "");
}

TEST_F(AccountFlowsTest, ParallelWrongPasswordsPauseTheKeyOnlyOnce) {
  auto [key, pwd] = Register();
  std::vector<std::thread> guesses;
  // 40 guesses for one key run at once, to race the counting of wrong passwords.
  for (int i = 0; i < 40; i++) {
    guesses.emplace_back([&, i] { Login(node_, key, "guess-" + std::to_string(i), ""); });
  }
  for (auto& g : guesses) g.join();
  // At most kMaxWrongPasswords guesses were checked: the first pause, not
  // one doubled by every further guess.
  EXPECT_THAT(node_->accounts->Logins().Check(key).Text(),
              MatchesRegex(".*refused for (2[0-9]|30) more seconds"));
}

TEST_F(AccountFlowsTest, AutoRegisterPausesAClientAddressAfterABurst) {
  for (int i = 0; i < biz::kAutoRegisterBurst; i++) {
    // The third argument is the client address that each burst is counted for.
    ASSERT_EQ(std::get<1>(AutoRegister(node_, "", "192.0.2.1")), "") << i;
  }
  auto [none, err] = AutoRegister(node_, "", "192.0.2.1");
  EXPECT_FALSE(none.has_value());
  EXPECT_THAT(err, HasSubstr("---errors[save new user]:too many registrations from this client "
                             "address, try again in "));
  // A different client address is not paused by the first one's burst.
  EXPECT_EQ(std::get<1>(AutoRegister(node_, "", "192.0.2.2")), "");
}

TEST_F(AccountFlowsTest, VerificationCodesAreBoundPerAddressAndPerClient) {
  // Without a configured sender every call fails to send, but makes a code.
  for (int i = 0; i < biz::kVeriCodesPerEmailBurst; i++) {
    EXPECT_EQ(Labels(SendEmailVeriCode(node_, "many@b.cc", 3)), "发送验证码失败;") << i;
  }
  EXPECT_THAT(SendEmailVeriCode(node_, "many@b.cc", 3),
              HasSubstr("---errors[NewVeriCode]:too many verification codes for this email"));

  // Each code goes to a new address, so only the per-client count can run out.
  for (int i = 0; i < biz::kVeriCodesPerClientBurst; i++) {
    std::string email = "c" + std::to_string(i) + "@b.cc";
    EXPECT_EQ(Labels(SendEmailVeriCode(node_, email, 3, "192.0.2.1")), "发送验证码失败;") << i;
  }
  EXPECT_THAT(SendEmailVeriCode(node_, "last@b.cc", 3, "192.0.2.1"),
              HasSubstr("---errors[NewVeriCode]:too many verification codes asked from this "
                        "client address"));
  // The same address asked from another client is allowed, so the pause belongs to the client that
  // made the burst.
  EXPECT_EQ(Labels(SendEmailVeriCode(node_, "last@b.cc", 3, "192.0.2.2")), "发送验证码失败;");
}

// ---- watching users ----

// The account flows of a node with its overlay on loopback (no discovery,
// no seeds: it dials its own server) and its replication manager.
class AccountFlowsOverlayTest : public AccountFlowsTest {
 protected:
  void SetUp() override {
    AccountFlowsTest::SetUp();
    // The overlay fixture adds a logging context, a cache on store database 1 and a fixed peer id
    // to the base node.
    node_->ctx = log::NewContext(base::Context());
    node_->cache = store_->Select(1).first;
    node_->peer_id = "flows-overlay-test";
    pubsub::PubsubOptions options;
    options.discoveryEnable = false;
    // Port 0 lets the overlay take any free loopback port. Discovery is off and there are no
    // seeds, so it talks only to itself.
    auto [overlay, err] = pubsub::NewPubsub(node_->peer_id, "127.0.0.1:0", {}, 0, options);
    ASSERT_FALSE(err) << err.Text();
    node_->pubsub = std::move(overlay);
    node_->pubsub->Dial2SelfServer(node_->ctx);
    // Waits until the self-dial has opened a client address, before the repair manager is built on
    // the node.
    ASSERT_TRUE(
        base::testing::Eventually([&] { return !node_->pubsub->OpenClientAddrs().empty(); }));
    repair_ = repair::repairMan::New(node_);
    node_->repair = repair_;
  }
  void TearDown() override {
    // The repair manager is stopped (within five seconds) before the overlay it uses, and the
    // store fixture is torn down last.
    if (repair_) repair_->Stop(std::chrono::seconds(5));
    repair_.reset();
    if (node_->pubsub) node_->pubsub->Stop(node_->ctx);
    AccountFlowsTest::TearDown();
  }
  // A flag is watched while the overlay's server holds the topic "user|" followed by the flag.
  bool Watched(const std::string& flag) { return node_->pubsub->Server().HasTopic("user|" + flag); }

  std::shared_ptr<repair::repairMan> repair_;
};

TEST_F(AccountFlowsOverlayTest, LoginWatchesOnlyWhatCanNameAUserAndDropsWatchesThatFoundNobody) {
  auto [key, pwd] = Register();
  const std::string unknown = "0e5e2f6a-3d1b-11ef-9a3c-0242ac120002";
  // A key shaped like a user key but unknown, a text that is no key, and an unknown address each
  // find nobody. Their watches should be dropped.
  EXPECT_EQ(Labels(std::get<2>(Login(node_, unknown, "pw", ""))), "query user.Key;");
  EXPECT_EQ(Labels(std::get<2>(Login(node_, "not-a-key", "pw", ""))), "query user.Key;");
  EXPECT_EQ(Labels(std::get<2>(Login(node_, "nobody@b.cc", "pw", ""))),
            "query users by email from Local storage failed:;");
  EXPECT_EQ(std::get<2>(Login(node_, key, pwd, "")), "");
  // The server handles the messages of one connection in order: once the
  // known user's subscription has arrived, every earlier change has too.
  ASSERT_TRUE(base::testing::Eventually([&] { return Watched(key); }));
  for (const std::string& flag : {unknown, std::string("not-a-key"), std::string("nobody@b.cc")}) {
    EXPECT_FALSE(Watched(flag)) << flag;
  }
}

// ---- edge cases ----

TEST_F(AccountFlowsTest, AnExpiredTokenChangesNothing) {
  auto [key, pwd] = Register();
  std::int64_t now = std::time(nullptr);
  std::string expired = biz::SignHS256(
      R"({"alg":"HS256","typ":"JWT"})",
      fmt::format(R"({{"key":"{}","exp":{},"iat":{},"iss":"velmor"}})", key, now - 1, now - 10),
      node_->accounts->SigningKey());
  std::string err = MutateUser(node_, expired, R"({"Name":"changed"})");
  EXPECT_EQ(Labels(err), "parse token;");
  EXPECT_THAT(err, HasSubstr("token is expired"));
  EXPECT_EQ(HGet(db::UserHashKey(key), "Name"), "varo");
}

TEST_F(AccountFlowsTest, NoUserIsMadeAfterAWrongCode) {
  std::string code = node_->accounts->UserVeriCode().New({}, "new@b.cc");
  // Chooses a code that differs from the real one, whatever the real one is.
  std::string wrong = code == "0000" ? "1111" : "0000";
  EXPECT_EQ(Labels(std::get<2>(EmailRegister(node_, "new@b.cc", "pw", wrong))),
            "Validate Verification Code:;");
  // No user was saved at all: the user list and the address set stay empty.
  EXPECT_TRUE(Members("AllUsers").empty());
  EXPECT_TRUE(Members("user|new@b.cc").empty());
}

TEST(AccountRecordsTest, UserIsSentAsClassUserWithEveryMember) {
  db::User user;
  user.Key = "k";
  user.Password = "digest";
  user.CreateTime = base::Time::FromUnix(0);
  user.QuickEntries = {{"/", "h"}};
  hprose::Value v = hprose::ToValue(ToHproseUser(user));
  const auto* object = v.AsObject();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->cls->name, "User");
  EXPECT_THAT(object->cls->members,
              ::testing::ElementsAre("key", "name", "password", "gender", "address", "email",
                                     "desc", "avatar", "birthDate", "createTime", "lastLoginTime",
                                     "level", "trash", "lastAccessEntry", "quickEntries"));
  // The password slot is sent as "", even though the record holds a digest.
  EXPECT_EQ(*object->values[2].AsString(), "");  // the digest stays home
  // Slot 8 is birthDate. Left unset, it is sent as null rather than as a date.
  EXPECT_TRUE(object->values[8].IsNull());
  EXPECT_EQ(ToDateTime(base::Time::FromUnix(0)).year, 1970);
  EXPECT_EQ(ToDateTime(base::Time{}).year, 1);
  // One second before the epoch falls on the last second of the previous day.
  EXPECT_EQ(ToDateTime(base::Time::FromUnix(-1)).second, 59);
}

}  // namespace
}  // namespace velmor::apisvr
