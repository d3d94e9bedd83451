#include "apisvr/resources/resource_flow.h"

#include <fmt/format.h>

#include <set>

#include "base/text.h"
#include "biz/resource_service.h"
#include "biz/user_token.h"

namespace velmor::apisvr {

void resourceFlowBase::ParseToken(const flow::Context& ctx) {
  auto [key, err] = biz::ParseUserToken(*node, ctx, signToken);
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
  auto [found, err] = biz::GetResourceByKey(*node, ctx, userKey, key, false);
  if (err) MarkError(label, err);
  return found;
}

std::optional<db::Resource> resourceFlowBase::OwnedDir(const flow::Context& ctx,
                                                       const std::string& label,
                                                       const std::string& key,
                                                       std::string_view what) {
  auto dir = OwnedResource(ctx, label, key);
  if (HasError()) return std::nullopt;
  if (!dir || dir->Kind != db::ResourceKind::kDir) {
    MarkError(label, base::Errorf("invalid {} dir:{}", what, key));
    return std::nullopt;
  }
  return dir;
}

std::pair<std::string, base::Error> newUniqueName(std::string_view base, const db::Resource& dir) {
  std::set<std::string, std::less<>> names;
  for (const auto& sub : dir.SubResources) names.insert(sub.Name);
  if (!names.count(base)) return {std::string(base), {}};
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
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string LastKeyOf(std::string_view key_path) {
  std::size_t slash = key_path.rfind('/');
  return std::string(slash == std::string_view::npos ? key_path : key_path.substr(slash + 1));
}

std::string ResultError(const flow::Context& ctx, const flow::Flow& f) {
  if (!f.HasError()) return "";
  f.PrintErrors(ctx);
  return f.ErrorString();
}

}  // namespace velmor::apisvr
