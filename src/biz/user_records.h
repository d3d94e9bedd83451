// The stored user records as the account flows change them: single fields
// under the LMT rule, the e-mail bindings, whole new users and profile
// units. The flows call these instead of the store.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "biz/drive.h"
#include "conduct/repair/unit.h"
#include "db/field.h"
#include "db/resource.h"
#include "db/user.h"

namespace velmor::biz {

// The stored text field `field` of user `user_key` ("" when there is none).
std::pair<std::string, base::Error> ReadUserField(const Drive& node, std::string_view user_key,
                                                  std::string_view field);

// Writes field `field` of user `user_key` with `lmt` as its LMT. Answers
// (false, none) when the stored field carries a later LMT and stays;
// (false, "write key:K, field:F, failed:E") when the store fails.
std::pair<bool, base::Error> WriteUserText(const Drive& node, const base::Context& ctx,
                                           std::string_view user_key, std::string_view field,
                                           std::string_view value, const base::Time& lmt);
std::pair<bool, base::Error> WriteUserTime(const Drive& node, const base::Context& ctx,
                                           std::string_view user_key, std::string_view field,
                                           const base::Time& value, const base::Time& lmt);

// Binds `user_key` to `new_email` and, when `old_email` is another
// non-empty address, unbinds it from that one (a failure there is logged
// "ResetEmail del old email bind user failed" and the binding stays).
void MoveEmailBinding(const Drive& node, const base::Context& ctx, const std::string& user_key,
                      const std::string& old_email, const std::string& new_email);

// The keys of the users bound to `email`.
std::pair<std::vector<std::string>, base::Error> EmailUsers(const Drive& node,
                                                            std::string_view email);

// Saves a new user (db::SaveUser), then its home directory
// (db::SaveResource), both with `lmt`. Answers the user's error, else the
// home's; the home is not saved after a failed user.
struct SavedUser {
  base::Error user_err;
  base::Error home_err;
};
SavedUser SaveUserWithHome(const Drive& node, const base::Context& ctx, const db::User& user,
                           const db::Resource& home, const base::Time& lmt);

// Saves a unit of user fields under the LMT rule (repair::SaveUnit):
// answers the fields written.
std::pair<std::optional<repair::Unit>, base::Error> SaveUserUnit(const Drive& node,
                                                                 const base::Context& ctx,
                                                                 const repair::Unit& unit);

}  // namespace velmor::biz
