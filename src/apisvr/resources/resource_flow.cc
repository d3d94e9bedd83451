/*
 * Supplies the steps and helpers shared by the resource flows. ParseToken fills userKey, which
 * Owned binds into a per-flow OwnerCheck. OwnedResource and OwnedDir build on Owned, so each
 * lookup marks the caller's step label on a refusal. The remaining helpers are plain text and
 * naming functions used by the flows.
 */
#include "apisvr/resources/resource_flow.h"

#include <fmt/format.h>

#include <set>

#include "base/text.h"
#include "biz/resource_names.h"
#include "biz/resource_service.h"
#include "biz/user_token.h"

namespace velmor::apisvr {

void resourceFlowBase::ParseToken(const flow::Context& ctx) {
  auto [key, err] = biz::ParseUserToken(*node, ctx, signToken);
  // A token that parses but carries no user key counts as a failure, so later steps never run with
  // an empty userKey.
  if (!err && key.empty()) err = base::Error("can't get user key from token claims");
  if (err) {
    MarkError("parse token", err);
    return;
  }
  userKey = key;
  log::C(ctx, {{"userKey", userKey}}).Infof("parse token");
}

bool resourceFlowBase::Owned(const flow::Context& ctx, const std::string& label,
                             std::string_view key) {
  // The checker is made on first use with the userKey of that moment and reused afterwards, so
  // Owned must run after ParseToken.
  if (!owner_) owner_ = std::make_unique<biz::OwnerCheck>(*node, userKey);
  if (base::Error err = owner_->Check(ctx, key)) {
    MarkError(label, err);
    return false;
  }
  return true;
}

std::optional<db::Resource> resourceFlowBase::OwnedResource(const flow::Context& ctx,
                                                            const std::string& label,
                                                            const std::string& key) {
  if (!Owned(ctx, label, key)) return std::nullopt;
  auto [found, err] = biz::GetResourceRecord(*node, ctx, key);
  if (err) {
    MarkError(label, err);
    return std::nullopt;
  }
  return found;
}

std::optional<db::Resource> resourceFlowBase::OwnedDir(const flow::Context& ctx,
                                                       const std::string& label,
                                                       const std::string& key,
                                                       std::string_view what) {
  auto dir = OwnedResource(ctx, label, key);
  // Any mark, including one made before this call, makes the lookup answer absent.
  if (HasError()) return std::nullopt;
  if (!dir || dir->Kind != db::ResourceKind::kDir) {
    MarkError(label, base::Errorf("invalid {} dir:{}", what, key));
    return std::nullopt;
  }
  return dir;
}

std::pair<std::string, base::Error> newUniqueName(const biz::Drive& node, std::string_view base,
                                                  std::string_view dir_key) {
  // One look-up answers the common case; every name is read only when the
  // base is taken.
  auto [taken, err] = biz::ChildNameTaken(node, dir_key, base);
  if (err) return {"", err};
  if (!taken) return {std::string(base), {}};
  auto [listed, lerr] = biz::ChildNames(node, dir_key);
  if (lerr) return {"", lerr};
  // A sorted set with transparent comparison turns each candidate test into a logarithmic lookup
  // instead of a scan of the list.
  std::set<std::string, std::less<>> names(listed.begin(), listed.end());
  // Counting starts at 2, so with "x" taken and "x(2)" free the answer is "x(2)"; the bound only
  // ends a search that would otherwise be unbounded.
  for (long long i = 2; i < 2147483646; i++) {
    std::string name = fmt::format("{}({})", base, i);
    if (!names.count(name)) return {name, {}};
  }
  return {"", base::Error("too many default new folder!")};
}

std::vector<std::string> SplitText(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(text, sep)) out.emplace_back(piece);
  return out;
}

std::string JoinText(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); i++) {
    // The separator goes only between parts: {"a","b"} joined with "/" gives "a/b", and an empty
    // list gives "".
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string LastKeyOf(std::string_view key_path) {
  std::size_t slash = key_path.rfind('/');
  // Without a slash the whole path is the key; a trailing slash, as in "a/", gives "".
  return std::string(slash == std::string_view::npos ? key_path : key_path.substr(slash + 1));
}

std::string ResultError(const flow::Context& ctx, const flow::Flow& f) {
  if (!f.HasError()) return "";
  f.PrintErrors(ctx);
  return f.ErrorString();
}

}  // namespace velmor::apisvr
