// Operations the account flows share: the e-mail address test, saving a
// new user, the last-login update, password checks and writes, and the
// single-field replication units.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "biz/accounts.h"
#include "conduct/repair/unit.h"
#include "db/resource.h"
#include "db/user.h"
#include "biz/drive.h"

namespace velmor::apisvr {

// The answer to a wrong verification code.
inline constexpr std::string_view kWrongCode = "验证码错误!";

// (true, none) for an address (db::IsEmailAddress); (false, "email is
// null") for an empty text; (false, "invalid email: <email>\n") otherwise.
std::pair<bool, base::Error> isValidEmail(std::string_view email);

// Takes one turn of the calling client address (biz::ClientAddressOf) from
// `limit`. No error without a client address or when the turn is free; else
// "too many <what> from this client address, try again in N seconds".
base::Error TakeClientTurn(biz::BurstLimit& limit, const base::Context& ctx,
                           std::string_view what);

// Saves a new user and its home directory: the password is replaced by its
// salted digest for the store and put back in `*user` afterwards; the home
// is recorded as the user's (biz::BindUserHome) before either is saved and
// is saved with its folders. Failures: "save new user failed:<cause>" (the
// cause may be biz::kServerBusy or a refused home binding), "save new user
// root res failed:<cause>".
base::Error saveNewUser(const biz::Drive& node, const base::Context& ctx, db::User* user,
                        const db::Resource& home);

// Sets `user->LastLoginTime` to now and writes it with now as LMT; a
// failure, or a newer stored time that keeps the write from happening, is
// only logged ("update user LastLoginTime failed:%v, user:%+v").
void UpdateLastLoginTime(const biz::Drive& node, const base::Context& ctx, db::User* user);

// The unit {Name "User", Key user_key, Fields [{field, value, lmt}]}.
repair::Unit SingleFieldUnit(std::string_view user_key, std::string field, std::string value,
                             const base::Time& lmt);

// Checks `password` against `user_key`'s stored digest `stored`, under the
// login guessing limits of node.accounts: the attempt is counted before the
// key derivation (LoginGuard::Begin); while logins of the key are paused,
// or too many attempts are under way, answers that error without checking;
// a wrong password counts, a right one resets the count. When
// biz::kMaxKeyDerivations already run it answers biz::kServerBusy. A right
// password whose digest is an old form is stored again in the salted form
// and announced. Answers (matches, refusal error).
std::pair<bool, base::Error> CheckPassword(const biz::Drive& node, const base::Context& ctx,
                                           std::string_view user_key, std::string_view stored,
                                           std::string_view password);

// Stores the salted digest of `password` as user `user_key`'s "Password"
// with now as LMT and announces that one field. Answers the digest; a
// failure says `what` + "<cause>, userKey:<key>" and never names the
// password or its digest. A stored password with a later LMT (from a peer
// whose clock runs ahead) is not replaced: the cause is then "a newer
// password is stored". When biz::kMaxKeyDerivations already run, the cause
// is biz::kServerBusy.
std::pair<std::string, base::Error> WritePassword(const biz::Drive& node, const base::Context& ctx,
                                                  std::string_view user_key,
                                                  std::string_view password,
                                                  std::string_view what);

}  // namespace velmor::apisvr
