// Tests of the account state: user tokens, verification codes, the login
// guessing limits, password digests and the token key file.
#include "biz/drive.h"
#include "biz/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/node_clock.h"
#include "base/test_util.h"
#include "biz/password.h"
#include "biz/user_token.h"
#include "db/test_util.h"

namespace velmor::biz {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Tokens that SignHS256 signs with this key must verify against the fixture's node, and tokens
// signed with any other key must fail.
constexpr std::string_view kKey = "signing-key-for-tests-0123456789abcdef";
// MakeUserToken must encode exactly this header text, with its keys in this order.
constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// ordered_json keeps insertion order, so the claims come out as key, exp, iat, iss. Because `key`
// is a json value, a case can pass "" or a number to reach the claim checks instead of the
// signature checks.
std::string Claims(std::int64_t exp, std::int64_t iat, const nlohmann::json& key = "u1") {
  nlohmann::ordered_json c;
  c["key"] = key;
  c["exp"] = exp;
  c["iat"] = iat;
  c["iss"] = "velmor";
  return c.dump();
}

class TokenTest : public ::testing::Test {
 protected:
  // Each test gets a node whose accounts sign with kKey and issuer "velmor". A default-constructed
  // Drive has no accounts, which is the node the no-key test uses.
  TokenTest() { node_.accounts = Accounts::New(std::string(kKey), "velmor"); }
  biz::Drive node_;
  base::Context ctx_;
};

TEST_F(TokenTest, MadeTokenParsesBackWithTheDocumentedForm) {
  auto [token, err] = MakeUserToken(node_, ctx_, "user-1");
  ASSERT_FALSE(err) << err.Text();
  auto [key, parse_err] = ParseUserToken(node_, ctx_, token);
  ASSERT_FALSE(parse_err) << parse_err.Text();
  EXPECT_EQ(key, "user-1");

  // The token splits at its first two dots into header, claims and signature. The header and the
  // claims are base64url text.
  auto dot1 = token.find('.');
  auto dot2 = token.find('.', dot1 + 1);
  EXPECT_EQ(Base64UrlDecode(token.substr(0, dot1)).first, kHs256);
  std::string claims = Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1)).first;
  // The claims text must hold the user key, both times and the issuer in exactly this order.
  EXPECT_THAT(claims,
              MatchesRegex(R"(\{"key":"user-1","exp":[0-9]+,"iat":[0-9]+,"iss":"velmor"\})"));
  auto json = nlohmann::json::parse(claims);
  // The token lifetime is exp minus iat and must equal kUserTokenLifetimeSec.
  EXPECT_EQ(json["exp"].get<std::int64_t>() - json["iat"].get<std::int64_t>(),
            kUserTokenLifetimeSec);
  // No part carries '=' padding.
  EXPECT_EQ(token.find('='), std::string::npos);
}

TEST_F(TokenTest, RefusesWhatIsNotAValidTokenOfThisKey) {
  // Every case is built from this one reading of the clock. SystemUnixNow is the same clock the
  // fixture's Accounts read by default.
  const std::int64_t now = SystemUnixNow();
  // This is a valid token. The truncated, unsigned and two-part cases are cut from it.
  const std::string good = SignHS256(kHs256, Claims(now + 100, now), kKey);
  struct Case {
    std::string name;
    std::string token;
    std::string error;
  };
  // Failures in the JWT layer share this prefix, with no space after the colon. Failures in the
  // claim layer ("can't get user key") come without it.
  const std::string jwt_failed = "parse sign token by jwt failed:";
  // Only an HS256 header is accepted, even when the signature itself is valid: the HS512 and RS256
  // headers are signed by SignHS256 with the right key and are still refused.
  std::vector<Case> cases = {
      {"expired", SignHS256(kHs256, Claims(now - 1, now - 604801), kKey),
       jwt_failed + "token is expired"},
      {"issued in the future", SignHS256(kHs256, Claims(now + 1000, now + 100), kKey),
       jwt_failed + "token used before issued"},
      {"alg none", SignHS256(R"({"alg":"none","typ":"JWT"})", Claims(now + 100, now), ""),
       jwt_failed + "Unexpected signing method: none"},
      {"alg none unsigned",
       Base64UrlEncode(R"({"alg":"none"})") + "." + Base64UrlEncode(Claims(now + 100, now)) + ".",
       jwt_failed + "Unexpected signing method: none"},
      {"alg RS256", SignHS256(R"({"alg":"RS256","typ":"JWT"})", Claims(now + 100, now), kKey),
       jwt_failed + "Unexpected signing method: RS256"},
      {"alg HS512", SignHS256(R"({"alg":"HS512","typ":"JWT"})", Claims(now + 100, now), kKey),
       jwt_failed + "Unexpected signing method: HS512"},
      {"another key", SignHS256(kHs256, Claims(now + 100, now), "another-key-0123456789abcdefghij"),
       jwt_failed + "signature is invalid"},
      {"truncated signature", good.substr(0, good.size() - 1), jwt_failed + "signature is invalid"},
      {"no signature", good.substr(0, good.rfind('.') + 1), jwt_failed + "signature is invalid"},
      {"two parts", good.substr(0, good.rfind('.')),
       jwt_failed + "token contains an invalid number of segments"},
      {"not a token", "hello", jwt_failed + "token contains an invalid number of segments"},
      {"no expiry", SignHS256(kHs256, R"({"key":"u1","iat":1})", kKey),
       jwt_failed + "token has no expiry"},
      {"empty key claim", SignHS256(kHs256, Claims(now + 100, now, ""), kKey),
       "can't get user key from token claims"},
      {"numeric key claim", SignHS256(kHs256, Claims(now + 100, now, 42), kKey),
       "can't get user key from token claims"},
  };
  // Each case must fail with exactly its text and must give back an empty user key.
  for (const auto& c : cases) {
    auto [key, err] = ParseUserToken(node_, ctx_, c.token);
    EXPECT_EQ(err.Text(), c.error) << c.name;
    EXPECT_EQ(key, "") << c.name;
  }
}

// The token comes from the fixture's node. The bare Drive has no Accounts, so it can neither make
// nor parse tokens, and its parse error is checked only by prefix.
TEST_F(TokenTest, ANodeWithoutSigningKeyNeitherMakesNorAccepts) {
  auto [token, err] = MakeUserToken(node_, ctx_, "u1");
  biz::Drive bare;
  EXPECT_EQ(MakeUserToken(bare, ctx_, "u1").second.Text(), "MakeToken failed:no token signing key");
  EXPECT_THAT(ParseUserToken(bare, ctx_, token).second.Text(), StartsWith("parse sign token"));
}

TEST(Base64UrlTest, RoundTripsEveryLengthAndRefusesStrangers) {
  std::string bytes;
  // Lengths 0 to 39 cover every remainder modulo 3. The bytes i*37, cast to char, go past 127, so
  // bytes outside ASCII are round-tripped too.
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(bytes)).first, bytes);
    bytes.push_back(static_cast<char>(i * 37));
  }
  // A true .second is an error. '+' is not in the URL-safe alphabet, '=' padding is refused, and a
  // single character cannot encode a whole byte.
  EXPECT_TRUE(Base64UrlDecode("ab+c").second);
  EXPECT_TRUE(Base64UrlDecode("abc=").second);
  EXPECT_TRUE(Base64UrlDecode("a").second);
}

// ---- verification codes ----

TEST(VeriCodeTest, MatchKeepsTheCodeUntilDeletedAndNewReplacesIt) {
  UserVeriCodeCtrl codes;
  base::Context ctx;
  std::string first = codes.New(ctx, "a@b.cc");
  EXPECT_THAT(first, MatchesRegex("[0-9]{4}"));
  // Matching twice shows that Match leaves a right code in place.
  EXPECT_TRUE(codes.Match("a@b.cc", first));
  EXPECT_TRUE(codes.Match("a@b.cc", first));
  EXPECT_FALSE(codes.Match("other@b.cc", first));

  std::string second = codes.New(ctx, "a@b.cc");
  // New may draw the same four digits again, so the old code is checked only when the two differ.
  if (second != first) {
    EXPECT_FALSE(codes.Match("a@b.cc", first));
  }
  EXPECT_TRUE(codes.Match("a@b.cc", second));
  EXPECT_EQ(codes.GetVeriCode("a@b.cc").first, second);

  codes.Delete("a@b.cc");
  EXPECT_FALSE(codes.Match("a@b.cc", second));
  // The error text ends with a newline.
  EXPECT_EQ(codes.GetVeriCode("a@b.cc").second.Text(), "no verification code for a@b.cc\n");
}

TEST(VeriCodeTest, ExpiresAfterItsLifetime) {
  UserVeriCodeCtrl codes;
  std::string code = codes.New({}, "a@b.cc");
  // This leaves 1 second of lifetime, so the code still matches.
  codes.Tick(DefaultVeriCodeExpireSec - 1);
  EXPECT_TRUE(codes.Match("a@b.cc", code));
  // Its time reaches exactly 0, which removes the code. Size shows it is gone, not merely
  // mismatched.
  codes.Tick(1);
  EXPECT_FALSE(codes.Match("a@b.cc", code));
  EXPECT_EQ(codes.Size(), 0u);
}

TEST(VeriCodeTest, FifthWrongGuessDropsTheCodeAndARightOneResetsTheCount) {
  UserVeriCodeCtrl codes;
  std::string code = codes.New({}, "a@b.cc");
  // This guess is always different from the real code.
  std::string wrong = code == "0000" ? "1111" : "0000";
  // Four wrong guesses in a row stay below kMaxWrongCodes.
  for (int i = 0; i < kMaxWrongCodes - 1; i++) EXPECT_FALSE(codes.Match("a@b.cc", wrong));
  EXPECT_TRUE(codes.Match("a@b.cc", code));  // resets the count
  for (int i = 0; i < kMaxWrongCodes - 1; i++) EXPECT_FALSE(codes.Match("a@b.cc", wrong));
  EXPECT_TRUE(codes.Match("a@b.cc", code));
  // The fifth wrong guess in a row removes the code, so even the right code fails afterwards and
  // GetVeriCode reports an error.
  for (int i = 0; i < kMaxWrongCodes; i++) EXPECT_FALSE(codes.Match("a@b.cc", wrong));
  EXPECT_FALSE(codes.Match("a@b.cc", code));
  EXPECT_TRUE(codes.GetVeriCode("a@b.cc").second);
}

TEST(VeriCodeTest, MaintainerRemovesExpiredCodesAndStopsWithTheContext) {
  // Time only moves when the test advances it. Waiting() counts the sleepers blocked on the clock.
  auto clock = std::make_shared<base::ManualClock>();
  auto accounts = Accounts::New("k", "i", clock);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  accounts->StartMaintainer(ctx);
  accounts->UserVeriCode().New({}, "a@b.cc");
  // One maintainer step per period; it waits again once its step is done.
  auto step = [&] {
    // The clock is advanced only once the maintainer sleeps again, so that no period goes unseen.
    ASSERT_TRUE(base::testing::Eventually([&] { return clock->Waiting() == 1; }));
    clock->Advance(std::chrono::seconds(kVeriCodeTickSec));
  };
  // The loop runs while more than one period is left: left takes the values 1800, 1797, …, 6,
  // which is 599 steps. That is 1797 seconds ticked, leaving 3.
  for (std::int64_t left = DefaultVeriCodeExpireSec; left > kVeriCodeTickSec; left -= kVeriCodeTickSec) {
    step();
  }
  // Waiting for the sleeper here makes sure the 599th Tick has finished before Size is read.
  ASSERT_TRUE(base::testing::Eventually([&] { return clock->Waiting() == 1; }));
  EXPECT_EQ(accounts->UserVeriCode().Size(), 1u);  // one period left
  // The 600th step brings the remaining time to 0, and Tick removes the code.
  step();
  EXPECT_TRUE(base::testing::Eventually([&] { return accounts->UserVeriCode().Size() == 0; }));
  // Cancelling ends the maintainer, after which nothing sleeps on the clock.
  cancel();
  EXPECT_TRUE(base::testing::Eventually([&] { return clock->Waiting() == 0; }));
}

// ---- login guessing limits ----

TEST(LoginGuardTest, PausesAfterFiveWrongPasswordsForAGrowingTime) {
  base::ManualClock clock;
  LoginGuard guard(clock.Func());
  // Failed works without a Begin here. Four wrong passwords stay below the limit.
  for (int i = 0; i < kMaxWrongPasswords - 1; i++) guard.Failed("k");
  EXPECT_FALSE(guard.Check("k"));
  // The fifth wrong password pauses logins for 30 s, and only for "k".
  guard.Failed("k");
  EXPECT_THAT(guard.Check("k").Text(), HasSubstr("too many wrong passwords"));
  EXPECT_FALSE(guard.Check("other"));

  // After 29 s the pause still holds; at 30 s it has ended.
  clock.Advance(kFirstLoginPause - std::chrono::seconds(1));
  EXPECT_TRUE(guard.Check("k"));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(guard.Check("k"));
  // This sixth wrong password pauses for 60 s. Starting at 30 s, the pause runs to 90 s, so at 89
  // s it still holds.
  guard.Failed("k");  // the next wrong one pauses again, twice as long
  clock.Advance(2 * kFirstLoginPause - std::chrono::seconds(1));
  EXPECT_TRUE(guard.Check("k"));

  // A success ends the pause at once and resets the count, so one later wrong password pauses
  // nothing.
  guard.Succeeded("k");
  EXPECT_FALSE(guard.Check("k"));
  guard.Failed("k");
  EXPECT_FALSE(guard.Check("k"));
}

TEST(LoginGuardTest, AttemptsCountBeforeTheirCheckSoParallelGuessesStopAtTheLimit) {
  LoginGuard guard;
  // The limit's worth of attempts may be under way at once; the next is
  // refused before its password would be derived.
  for (int i = 0; i < kMaxWrongPasswords; i++) ASSERT_FALSE(guard.Begin("k")) << i;
  EXPECT_THAT(guard.Begin("k").Text(), HasSubstr("too many password attempts"));
  // Every key has its own entry. Abandoned gives back "other"'s attempt.
  EXPECT_FALSE(guard.Begin("other"));
  guard.Abandoned("other");
  // All of them wrong: the first pause (30 s), not one grown by refused guesses.
  for (int i = 0; i < kMaxWrongPasswords; i++) guard.Failed("k");
  EXPECT_THAT(guard.Check("k").Text(), HasSubstr("refused for 30 more seconds"));
  // Begin now fails because logins are paused, not because of the attempt count.
  EXPECT_THAT(guard.Begin("k").Text(), HasSubstr("too many wrong passwords"));

  // A wrong attempt leaves room for as many more as the count allows; an
  // abandoned one gives its room back; a right one starts the count again.
  LoginGuard g2;
  // After three wrong passwords there are 3 wrong and 0 under way.
  for (int i = 0; i < kMaxWrongPasswords - 2; i++) {
    ASSERT_FALSE(g2.Begin("k"));
    g2.Failed("k");
  }
  // 3 wrong plus 2 under way reaches 5, so the third Begin is refused.
  ASSERT_FALSE(g2.Begin("k"));
  ASSERT_FALSE(g2.Begin("k"));
  EXPECT_TRUE(g2.Begin("k"));
  // Abandoning leaves 1 under way, which makes room for another Begin.
  g2.Abandoned("k");
  ASSERT_FALSE(g2.Begin("k"));
  // Two successes end both attempts and clear the wrong count, so five Begins fit again.
  g2.Succeeded("k");
  g2.Succeeded("k");
  for (int i = 0; i < kMaxWrongPasswords; i++) EXPECT_FALSE(g2.Begin("k")) << i;

  // A new password ends a pause but not the attempts under way.
  LoginGuard g3;
  for (int i = 0; i < kMaxWrongPasswords; i++) g3.Failed("k");
  ASSERT_TRUE(g3.Check("k"));
  // Reset clears the 5 wrong passwords and the pause.
  g3.Reset("k");
  EXPECT_FALSE(g3.Check("k"));
  for (int i = 0; i < kMaxWrongPasswords; i++) EXPECT_FALSE(g3.Begin("k")) << i;
  // Reset keeps the 5 attempts under way, so the next Begin is refused.
  g3.Reset("k");
  EXPECT_TRUE(g3.Begin("k"));
}

TEST(LoginGuardTest, AfterAPauseOneAttemptAtATime) {
  base::ManualClock clock;
  LoginGuard guard(clock.Func());
  for (int i = 0; i < kMaxWrongPasswords; i++) guard.Failed("k");
  EXPECT_TRUE(guard.Check("k"));
  // After the pause has run out the count still stands, so only one attempt may be under way at a
  // time: the second Begin is refused until the first ends.
  clock.Advance(kFirstLoginPause);
  EXPECT_FALSE(guard.Check("k"));
  EXPECT_FALSE(guard.Begin("k"));
  EXPECT_TRUE(guard.Begin("k"));
  guard.Succeeded("k");
  EXPECT_FALSE(guard.Check("k"));
}

// ---- bounds on what clients start ----

TEST(BurstLimitTest, ABurstThenOnePerInterval) {
  base::ManualClock clock;
  // The bucket holds 3 events and refills one every 60 s of the manual clock.
  BurstLimit limit(3, std::chrono::seconds(60), clock.Func());
  for (int i = 0; i < 3; i++) EXPECT_EQ(limit.Take("a"), 0) << i;
  // The fourth event is refused with a wait of 1 to 60 whole seconds, and it counts nothing.
  std::int64_t wait = limit.Take("a");
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 60);
  EXPECT_EQ(limit.Take("b"), 0);  // each key has its own bucket

  // After 30 s half a token has come back, which is not enough for an event. At 60 s one whole
  // token is back, so one event passes and the next is refused.
  clock.Advance(std::chrono::seconds(30));
  EXPECT_GT(limit.Take("a"), 0);  // half an interval refills no event
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(limit.Take("a"), 0);
  EXPECT_GT(limit.Take("a"), 0);  // and only one
}

TEST(AccountsTest, KeyDerivationsAreBoundAndSlotsComeBack) {
  auto accounts = Accounts::New("k", "i");
  std::vector<WaitSlot> held;
  for (int i = 0; i < kMaxKeyDerivations; i++) {
    auto slot = accounts->TryKeyDerivation();
    ASSERT_TRUE(slot.has_value()) << i;
    // Moving each slot into `held` keeps it taken. The WaitSlot move constructor leaves the
    // optional's copy empty.
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(accounts->TryKeyDerivation().has_value());
  // Destroying one held slot runs its release, which frees one derivation.
  held.pop_back();
  EXPECT_TRUE(accounts->TryKeyDerivation().has_value());
}

TEST(AccountsTest, LookupWatchesEndWithTheLastLookup) {
  auto accounts = Accounts::New("k", "i");
  // Two lookups watch "f". The first to end sees the other still running and gets false; the last
  // gets true.
  accounts->BeginLookupWatch("f");
  accounts->BeginLookupWatch("f");
  EXPECT_FALSE(accounts->EndLookupWatch("f"));
  EXPECT_TRUE(accounts->EndLookupWatch("f"));
  // The client address round-trips through the context. An empty context carries "".
  EXPECT_EQ(ClientAddressOf(WithClientAddress({}, "192.0.2.9")), "192.0.2.9");
  EXPECT_EQ(ClientAddressOf({}), "");
}

// ---- password digests ----

TEST(PasswordTest, SaltedFormVerifiesOnlyItsPassword) {
  // The digest has the form scheme$iterations$salt$hash: here 1000 iterations, then 24 and 44
  // characters of standard base64.
  auto [digest, err] = HashPassword("s3cret", kMinPasswordIterations);
  ASSERT_FALSE(err);
  EXPECT_THAT(digest,
              MatchesRegex(R"(pbkdf2-sha256\$1000\$[A-Za-z0-9+/=]{24}\$[A-Za-z0-9+/=]{44})"));
  // Each digest gets its own salt, so the same password never repeats a digest here.
  EXPECT_NE(HashPassword("s3cret", kMinPasswordIterations).first, digest);  // salted

  PasswordCheck ok = VerifyPassword("s3cret", digest, kMinPasswordIterations);
  EXPECT_TRUE(ok.ok);
  EXPECT_FALSE(ok.needs_upgrade);
  // Only the exact password verifies: a trailing space or an empty password fails.
  EXPECT_FALSE(VerifyPassword("s3cret ", digest, kMinPasswordIterations).ok);
  EXPECT_FALSE(VerifyPassword("", digest, kMinPasswordIterations).ok);
  // A higher setting asks for the digest to be made again.
  EXPECT_TRUE(VerifyPassword("s3cret", digest, 2000).needs_upgrade);
}

TEST(PasswordTest, LegacySha1DigestVerifiesAndAsksForAnUpgrade) {
  const std::string legacy = LegacyDigest("abc");
  EXPECT_EQ(legacy, "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The legacy form verifies the right password but flags it for an upgrade.
  PasswordCheck check = VerifyPassword("abc", legacy, kDefaultPasswordIterations);
  EXPECT_TRUE(check.ok);
  EXPECT_TRUE(check.needs_upgrade);
  EXPECT_FALSE(VerifyPassword("abd", legacy, kDefaultPasswordIterations).ok);
  // Upper-case hex is not the stored form.
  std::string upper = legacy;
  // The comparison is on exact text, so an upper-cased copy of the same digest is refused.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(VerifyPassword("abc", upper, kDefaultPasswordIterations).ok);
}

TEST(PasswordTest, MalformedOrOutOfBoundsStoredFormsNeverVerify) {
  auto [digest, err] = HashPassword("pw", kMinPasswordIterations);
  // "pbkdf2-sha256" has 13 characters, so the first '$' sits at index 13. Searching from 14 finds
  // the second '$', which leaves "$salt$hash".
  std::string rest = digest.substr(digest.find('$', 14));  // "$salt$hash"
  // The refused forms are: empty, a bare password, too few or too many iterations, another scheme,
  // an empty salt, an extra field and a hash cut short by 4 characters.
  for (const std::string& stored : {std::string(), std::string("pw"), "pbkdf2-sha256$999" + rest,
                                    "pbkdf2-sha256$20000000" + rest, "pbkdf2-sha1$1000" + rest,
                                    "pbkdf2-sha256$1000$$" + digest.substr(digest.rfind('$') + 1),
                                    digest + "$x", digest.substr(0, digest.size() - 4)}) {
    EXPECT_FALSE(VerifyPassword("pw", stored, kMinPasswordIterations).ok) << stored;
  }
}

// ---- token key file ----

TEST(TokenKeyFileTest, MadeOnceWithOwnerOnlyPermissionsThenReadBack) {
  std::string dir = db::testing::MakeTempDir();
  std::string path = dir + "/token_signing_key";
  // The file is missing, so a 64-character key is made and written.
  auto [key, err] = LoadOrCreateTokenKey(path);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(key.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the new file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call reads the same key back instead of making a new one.
  EXPECT_EQ(LoadOrCreateTokenKey(path).first, key);

  // A file holding fewer than 32 characters is an error, and the key given back is empty.
  std::ofstream(dir + "/short") << "tooshort\n";
  auto [short_key, short_err] = LoadOrCreateTokenKey(dir + "/short");
  EXPECT_THAT(short_err.Text(), HasSubstr("fewer than 32"));
  EXPECT_EQ(short_key, "");
  // The test removes its temporary directory with the key files.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::biz
