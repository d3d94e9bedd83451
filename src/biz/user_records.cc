/*
 * Thin wrappers that apply the account flows' user-record changes to the node's raw store: field
 * reads and LMT-guarded field writes into the user's hash, e-mail binding moves, saving a new user
 * with its home resource, and saving repair units. Each wrapper passes straight to a db or repair
 * function and reshapes its answer. Only MoveEmailBinding logs, and only SaveUserWithHome orders
 * two writes.
 */
#include "biz/user_records.h"

#include "conduct/repair/unit_store.h"
#include "db/resource_store.h"
#include "db/user_store.h"
#include "log/log.h"

namespace velmor::biz {

namespace {

template <typename T>
std::pair<bool, base::Error> WriteUserField(const Drive& node, const base::Context& ctx,
                                            std::string_view user_key, std::string_view field,
                                            const T& value, const base::Time& lmt) {
  // The store call returns a callable that runs under ctx. A count of zero with no error means the
  // stored field's LMT won and nothing was written, which the caller sees as (false, none).
  auto [count, err] = db::WriteToHash(node.raw, db::UserHashKey(user_key), std::string(field),
                                      value, db::OptTime(lmt))(ctx);
  return {!err && count > 0, err};
}

}  // namespace

std::pair<std::string, base::Error> ReadUserField(const Drive& node, std::string_view user_key,
                                                  std::string_view field) {
  return node.raw.HGet(db::UserHashKey(user_key), field);
}

std::pair<bool, base::Error> WriteUserText(const Drive& node, const base::Context& ctx,
                                           std::string_view user_key, std::string_view field,
                                           std::string_view value, const base::Time& lmt) {
  // The view is copied into a std::string so the shared template writes the same value type as for
  // any text field.
  return WriteUserField(node, ctx, user_key, field, std::string(value), lmt);
}

std::pair<bool, base::Error> WriteUserTime(const Drive& node, const base::Context& ctx,
                                           std::string_view user_key, std::string_view field,
                                           const base::Time& value, const base::Time& lmt) {
  return WriteUserField(node, ctx, user_key, field, db::OptTime(value), lmt);
}

void MoveEmailBinding(const Drive& node, const base::Context& ctx, const std::string& user_key,
                      const std::string& old_email, const std::string& new_email) {
  // The new binding is made before the old one is dropped, and BindEmail's result is not
  // inspected; only the unbind's error is logged.
  db::BindEmail(ctx, node.raw, user_key, new_email);
  if (old_email.empty() || old_email == new_email) return;
  if (auto [n, err] = db::DelEmailBindUser(node.raw, old_email, user_key); err) {
    log::C(ctx, {{"error", err}, {"userKey", user_key}, {"oldEmail", old_email}})
        .Warnf("ResetEmail del old email bind user failed");
  }
}

std::pair<std::vector<std::string>, base::Error> EmailUsers(const Drive& node,
                                                            std::string_view email) {
  return db::ListEmailBindUsers(node.raw, email);
}

SavedUser SaveUserWithHome(const Drive& node, const base::Context& ctx, const db::User& user,
                           const db::Resource& home, const base::Time& lmt) {
  db::OptTime at = lmt;
  // The early return on the user's error keeps the home from being saved for a user that was not
  // stored.
  if (auto [count, err] = db::SaveUser(ctx, node.raw, &user, at); err) return {err, {}};
  auto [count, err] = db::SaveResource(ctx, node.raw, &home, at);
  // Here the user save succeeded, so user_err stays empty and the answer carries only the home's
  // error.
  return {{}, err};
}

std::pair<std::optional<repair::Unit>, base::Error> SaveUserUnit(const Drive& node,
                                                                 const base::Context& ctx,
                                                                 const repair::Unit& unit) {
  return repair::SaveUnit(ctx, node.raw, unit);
}

}  // namespace velmor::biz
