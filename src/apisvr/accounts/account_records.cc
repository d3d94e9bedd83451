/*
 * Both conversions delegate to the schema-driven ToWireForm and ToWireForms templates, keyed on
 * HproseUser.
 */
#include "apisvr/accounts/account_records.h"

namespace velmor::apisvr {

HproseUser ToHproseUser(const db::User& user) {
  return ToWireForm<HproseUser>(user);
}

std::vector<HproseUser> ToHproseUsers(const std::vector<db::User>& users) {
  return ToWireForms<HproseUser>(users);
}

}  // namespace velmor::apisvr
