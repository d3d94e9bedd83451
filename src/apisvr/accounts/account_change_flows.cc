// Changes of an account: e-mail address, password, profile.
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "biz/drive.h"
#include "apisvr/accounts/account_flow_frame.h"
#include "apisvr/accounts/account_flow_util.h"
#include "apisvr/accounts/account_flows.h"
#include "biz/accounts.h"
#include "biz/replication.h"
#include "biz/user_records.h"
#include "biz/user_token.h"
#include "db/field_names.h"
#include "db/record_schema.h"

namespace velmor::apisvr {

namespace {

// Calls fn(def) for the profile field of a user named `name`; answers
// whether there is one. A profile change carries only these; the other
// members (Key, Password, Email, Level, Trash, the times) change only
// through their own verified flows, or never.
template <typename Fn>
bool WithProfileField(std::string_view name, Fn&& fn) {
  bool found = false;
  db::schema::ForEachField<db::User>([&](const auto& def) {
    if (found || !def.profile || def.name != name) return;
    found = true;
    fn(def);
  });
  return found;
}

// "Name, Gender, ... and QuickEntries": the profile fields for the refusal.
std::string ProfileFieldList() {
  std::vector<std::string_view> names;
  db::schema::ForEachField<db::User>([&](const auto& def) {
    if (def.profile) names.push_back(def.name);
  });
  std::string list;
  for (std::size_t i = 0; i < names.size(); i++) {
    if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
    list += names[i];
  }
  return list;
}

// The unit value of a user member: an absent time or entry as its zero.
template <typename T>
repair::UnitValue UnitValueOf(const T& member) {
  if constexpr (base::IsOptional<T>::value) {
    return member.value_or(typename T::value_type{});
  } else {
    return member;
  }
}

// The stored "Password" of `user_key` ("" when there is none).
std::pair<std::string, base::Error> ReadStoredPassword(const biz::Drive& node,
                                                       std::string_view user_key) {
  return biz::ReadUserField(node, user_key, db::fields::kPassword);
}

struct resetEmailFlow : accountFlow {
  std::string userKey;
  std::string pwd;
  std::string email;
  std::string code;

  void ValidateEmailFormat(const base::Context&) {
    if (HasError()) return;
    if (auto [ok, err] = isValidEmail(email); !ok) MarkError("ValidateEmailFormat", err);
  }
  void ValidateVeriCode(const base::Context&) {
    if (HasError()) return;
    if (!node->accounts->UserVeriCode().Match(email, code)) {
      MarkError("ValidateVeriCode", base::Error(std::string(kWrongCode)));
    }
  }
  void ResetEmail(const base::Context& ctx) {
    if (HasError()) return;
    auto [stored, read_pw_err] = ReadStoredPassword(*node, userKey);
    if (read_pw_err) {
      MarkError("ResetEmail",
                base::Errorf("read password failed:{}, userKey:{}", read_pw_err, userKey));
      return;
    }
    auto [ok, paused] = CheckPassword(*node, ctx, userKey, stored, pwd);
    if (!ok) {
      MarkError("ResetEmail", paused ? paused : base::Error("wrong password"));
      return;
    }
    auto [old_email, read_err] = biz::ReadUserField(*node, userKey, db::fields::kEmail);
    if (read_err) {
      MarkError("ResetEmail",
                base::Errorf("read old email failed:{}, userKey:{}", read_err, userKey));
      return;
    }
    // The new address is written first: while it is refused (a stored
    // address with a later LMT) the user keeps the old one and its binding.
    base::Time now = base::Time::Now();
    auto [written, err] = biz::WriteUserText(*node, ctx, userKey, db::fields::kEmail, email, now);
    if (!err && !written) err = base::Error("a newer email is stored");
    if (err) {
      MarkError("ResetEmail", base::Errorf("write new email failed:{}, userKey:{}, email:{}", err,
                                           userKey, email));
      return;
    }
    biz::MoveEmailBinding(*node, ctx, userKey, old_email, email);
    biz::Announce(*node, ctx, userKey,
                  {SingleFieldUnit(userKey, std::string(db::fields::kEmail), email, now)});
  }
};

struct resetPasswordFlow : accountFlow {
  std::string userKey;
  std::string oldPassword;
  std::string newPassword;

  void ValidateOldPassword(const base::Context& ctx) {
    if (HasError()) return;
    auto [stored, err] = ReadStoredPassword(*node, userKey);
    if (err) {
      MarkError("ValidateOldPassword",
                base::Errorf("read old password failed:{}, userKey:{}", err, userKey));
      return;
    }
    auto [ok, paused] = CheckPassword(*node, ctx, userKey, stored, oldPassword);
    if (!ok) MarkError("ValidateOldPassword", paused ? paused : base::Error("wrong old password"));
  }
  void ResetPassword(const base::Context& ctx) {
    if (HasError()) return;
    auto [digest, err] =
        WritePassword(*node, ctx, userKey, newPassword, "write new password failed:");
    if (err) MarkError("ResetPassword", err);
  }
};

struct mutateUserFlow : accountFlow {
  std::string signToken;
  std::string userJson;
  std::string userKey;
  repair::Unit userUnit;

  void ParseToken(const base::Context& ctx) {
    auto [key, err] = biz::ParseUserToken(*node, ctx, signToken);
    if (err) {
      MarkError("parse token", err);
      return;
    }
    userKey = std::move(key);
    log::C(ctx, {{"userKey", userKey}}).Infof("parse token");
  }
  void ParseUserJson(const base::Context&) {
    if (HasError()) return;
    if (userJson.size() > kMaxUserJsonBytes) {
      MarkError("ParseUserJson",
                base::Errorf("userJson is longer than {} bytes", kMaxUserJsonBytes));
      return;
    }
    nlohmann::json object;
    try {
      object = nlohmann::json::parse(userJson);
    } catch (const nlohmann::json::exception& e) {
      MarkError("ParseUserJson",
                base::Errorf("1unmarshal userJson failed:{}, data:{}", e.what(), userJson));
      return;
    }
    if (!object.is_object()) {
      MarkError("ParseUserJson", base::Errorf("1unmarshal userJson failed:{}, data:{}",
                                              "not a JSON object", userJson));
      return;
    }
    std::vector<std::string> refused;
    for (const auto& [name, value] : object.items()) {
      if (!WithProfileField(name, [](const auto&) {})) refused.push_back(name);
    }
    if (!refused.empty()) {
      MarkError("ParseUserJson",
                base::Errorf("refused to change user member(s) {}: only {} may change here",
                             fmt::join(refused, ", "), ProfileFieldList()));
      return;
    }
    auto [user, err] = db::UserFromJson(userJson);
    if (err) {
      MarkError("ParseUserJson",
                base::Errorf("2 unmarshal userJson failed:{}, data:{}", err, userJson));
    } else if (base::Error too_big = db::CheckUserBounds(user)) {
      // A record past the bounds would be too large to answer quickly or to
      // replicate at all.
      MarkError("ParseUserJson", too_big);
      return;
    }
    // Each member's value typed from the decoded record (still built after
    // a decode failure; the following steps skip then).
    base::Time now = base::Time::Now();
    userUnit.Name = std::string(repair::kUserKind);
    userUnit.Key = userKey;
    for (const auto& [name, value] : object.items()) {
      repair::UnitField field{name, {}, now};
      WithProfileField(name, [&](const auto& def) { field.Value = UnitValueOf(user.*def.member); });
      userUnit.Fields.push_back(std::move(field));
    }
  }
  void MutateLocalUser(const base::Context& ctx) {
    if (HasError()) return;
    auto [saved, err] = biz::SaveUserUnit(*node, ctx, userUnit);
    if (err) {
      MarkError("MutateLocalUser",
                base::Errorf("save user unit failed:{}, unit:{}", err, repair::String(userUnit)));
      return;
    }
    // A member the store kept carries a later LMT (a peer's clock ahead of
    // this node's): the change did not happen. An empty quick-entry list
    // changes nothing by rule and is no failure.
    std::vector<std::string> kept;
    for (const auto& field : userUnit.Fields) {
      bool written = saved && repair::FindField(saved->Fields, field.Name) != nullptr;
      const auto* entries = std::get_if<std::vector<db::QuickEntry>>(&field.Value);
      if (!written && !(entries && entries->empty())) kept.push_back(field.Name);
    }
    if (!kept.empty()) {
      MarkError("MutateLocalUser",
                base::Errorf("a newer value is stored for user member(s) {}, userKey:{}",
                             fmt::join(kept, ", "), userKey));
    }
  }
  void Announce(const base::Context& ctx) {
    if (HasError()) return;
    // A change of the last access entry alone stays on this node.
    if (userUnit.Fields.size() == 1 &&
        userUnit.Fields.front().Name == db::fields::kLastAccessEntry) {
      return;
    }
    biz::Announce(*node, ctx, userKey, {userUnit});
  }
};

}  // namespace

std::string ResetEmail(const biz::DrivePtr& node, const std::string& user_key,
                       const std::string& email, const std::string& code, const std::string& pwd) {
  auto [f, ctx] = NewAccountFlow<resetEmailFlow>(node, "ResetEmail begin...");
  f->userKey = user_key;
  f->email = email;
  f->code = code;
  f->pwd = pwd;
  f->Waterfall(ctx, "resetEmailFlow",
               {FLOW_STEP(f, ValidateEmailFormat), FLOW_STEP(f, ValidateVeriCode),
                FLOW_STEP(f, ResetEmail)});
  f->PrintErrors(ctx);
  if (f->HasError()) return f->ErrorString();
  node->accounts->UserVeriCode().Delete(email);
  return "";
}

std::string ResetPassword(const biz::DrivePtr& node, const std::string& user_key,
                          const std::string& old_password, const std::string& new_password) {
  auto [f, ctx] = NewAccountFlow<resetPasswordFlow>(node, "ResetPassword begin...");
  f->userKey = user_key;
  f->oldPassword = old_password;
  f->newPassword = new_password;
  f->Waterfall(ctx, "resetPasswordFlow",
               {FLOW_STEP(f, ValidateOldPassword), FLOW_STEP(f, ResetPassword)});
  f->PrintErrors(ctx);
  return f->ErrorString();
}

std::string MutateUser(const biz::DrivePtr& node, const std::string& sign_token,
                       const std::string& user_json) {
  auto [f, ctx] = NewAccountFlow<mutateUserFlow>(node, "");
  f->signToken = sign_token;
  f->userJson = user_json;
  f->Waterfall(ctx, "MutateUser",
               {FLOW_STEP(f, ParseToken), FLOW_STEP(f, ParseUserJson), FLOW_STEP(f, MutateLocalUser),
                FLOW_STEP(f, Announce)});
  f->PrintErrors(ctx);
  return f->ErrorString();
}

}  // namespace velmor::apisvr
