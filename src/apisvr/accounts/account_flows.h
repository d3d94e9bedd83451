// The account flows behind the account methods of the RPC surface:
// registration (automatic and by e-mail), logging in (password, token,
// e-mail code), verification codes, password and e-mail changes, profile
// changes.
//
// Each function logs its begin line where it has one, runs its flow's steps
// in order under the flow's name (each step doing nothing after an earlier
// failure unless it must always run), logs the marked errors and answers
// the method's results. The last result is the error text: "" on success,
// else the flow's error string ("flow has N errors\n" and one
// "---errors[label]:text [position]\n" line per marked error). Users are
// sent without their password digest; only AutoRegister sends the plain
// generated password.
//
// The flows use node.accounts for tokens, codes and guessing limits, the
// user records through biz (biz/user_records.h, biz/account_service.h),
// node.mail for the codes' mails, and announce and watch through the
// replication. `client`
// is the caller's address (without port): what a client may start without
// signing in (registrations, codes, lookups that wait for other nodes) is
// bound per address as well as in all. An empty `client` is bound by the
// totals only.
//
// Thread-safety: every function may run concurrently with any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apisvr/accounts/account_records.h"
#include "biz/drive.h"

namespace velmor::apisvr {

// What SendEmailVeriCode is asked a code for.
enum class SendEmailVeriCodeConfirmType : std::int8_t {
  kRetrievePassword = 1,  // the address's users are not checked
  kRegister = 2,          // refused for an address bound to a user
  kOther = 3,             // no check of the address's binding
};

using OptUser = std::optional<HproseUser>;

// The longest user JSON text MutateUser decodes.
inline constexpr std::size_t kMaxUserJsonBytes = 1024 * 1024;

// (new user with its plain password, error text).
std::tuple<OptUser, std::string> AutoRegister(const biz::DrivePtr& node, const std::string& pushid,
                                              const std::string& client = {});
// (user, token, error text).
std::tuple<OptUser, std::string, std::string> EmailRegister(const biz::DrivePtr& node,
                                                            const std::string& email,
                                                            const std::string& password,
                                                            const std::string& code);
// (token, users, error text); `key` is a user key or an e-mail address. The
// users are sent on failure too (an address bound to several users).
std::tuple<std::string, std::vector<HproseUser>, std::string> Login(const biz::DrivePtr& node,
                                                                    const std::string& key,
                                                                    const std::string& pwd,
                                                                    const std::string& pushid,
                                                                    const std::string& client = {});
// (new token, user, error text).
std::tuple<std::string, OptUser, std::string> GetUserByToken(const biz::DrivePtr& node,
                                                             const std::string& sign_token,
                                                             const std::string& pushid,
                                                             const std::string& client = {});
// Error text.
std::string SendEmailVeriCode(const biz::DrivePtr& node, const std::string& email,
                              int confirm_type, const std::string& client = {});
// Whether `code` is the address's code (it stays stored; a wrong one counts
// as a guess).
bool CheckVeriCode(const biz::DrivePtr& node, const std::string& email, const std::string& code);
// (token, user, error text).
std::tuple<std::string, OptUser, std::string> GetUserByVeriCode(const biz::DrivePtr& node,
                                                                const std::string& email,
                                                                const std::string& code,
                                                                const std::string& client = {});
// (token, user, error text).
std::tuple<std::string, OptUser, std::string> ResetPsswordByVeriCode(const biz::DrivePtr& node,
                                                                     const std::string& email,
                                                                     const std::string& code,
                                                                     const std::string& password,
                                                                     const std::string& client = {});
// Error text.
std::string ResetEmail(const biz::DrivePtr& node, const std::string& user_key,
                       const std::string& email, const std::string& code, const std::string& pwd);
// Error text.
std::string ResetPassword(const biz::DrivePtr& node, const std::string& user_key,
                          const std::string& old_password, const std::string& new_password);
// Error text. Only the profile members may change: Name, Gender, Address,
// Desc, Avatar, BirthDate, LastAccessEntry, QuickEntries, each within its
// bound (db::CheckUserBounds; the JSON text within kMaxUserJsonBytes). A
// member whose stored value carries a later LMT is not changed, and the
// answer says so.
std::string MutateUser(const biz::DrivePtr& node, const std::string& sign_token,
                       const std::string& user_json);

}  // namespace velmor::apisvr
