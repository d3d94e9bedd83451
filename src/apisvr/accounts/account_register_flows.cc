// Registration (automatic and by e-mail) and the e-mail verification codes.
#include <fmt/format.h>

#include "biz/drive.h"
#include "apisvr/accounts/account_flow_frame.h"
#include "apisvr/accounts/account_flow_util.h"
#include "apisvr/accounts/account_flows.h"
#include "biz/account_service.h"
#include "biz/accounts.h"
#include "biz/replication.h"
#include "biz/user_records.h"
#include "biz/user_token.h"
#include "env/config.h"
#include "env/email.h"

namespace velmor::apisvr {

namespace {

// Creates an account with generated credentials. Waterfall runs the steps in order, and each step
// returns early once an earlier one has marked an error. newUser carries the generated user from
// SaveNewUser to WatchUser and then back to AutoRegister for the reply.
struct autoRegisterFlow : accountFlow {
  std::string pushid;
  db::User newUser;

  void SaveNewUser(const base::Context& ctx) {
    if (HasError()) return;
    // Each registration costs a key derivation and a stored tree: a client
    // address gets a burst of them, then one a minute.
    if (base::Error err = TakeClientTurn(node->accounts->AutoRegisters(), ctx, "registrations")) {
      MarkError("save new user", err);
      return;
    }
    // NewUser yields the user, its home tree and an error together; the user is kept only when err
    // is empty.
    auto [user, home, err] = biz::NewUser();
    if (err) {
      MarkError("generate new user", err);
      return;
    }
    newUser = std::move(user);
    if (auto save_err = saveNewUser(*node, ctx, &newUser, home)) {
      MarkError("save new user", save_err);
    }
  }
  void WatchUser(const base::Context& ctx) {
    if (HasError()) return;
    biz::WatchUser(*node, ctx, newUser.Key);
  }
};

// Registers by e-mail in this order: check the address format, check that the password is
// non-empty, consume the code, save the user, watch it, then make a sign token for the reply. Any
// failure stops every later step.
struct emailRegisterFlow : accountFlow {
  std::string email;
  std::string password;
  std::string code;
  db::User newUser;
  std::string signToken;

  void ValidateEmail(const base::Context&) {
    if (HasError()) return;
    if (auto [ok, err] = isValidEmail(email); !ok) MarkError("ValidateEmailFormat:", err);
  }
  void ValidatePassword(const base::Context&) {
    if (HasError()) return;
    if (password.empty()) MarkError("ValidatePassword:", base::Error("password is null"));
  }
  void ValidateVeriCode(const base::Context&) {
    if (HasError()) return;
    auto& codes = node->accounts->UserVeriCode();
    // A matching code is deleted at once, so one code registers at most one account. A wrong code
    // leaves the stored code in place.
    if (codes.Match(email, code)) {
      codes.Delete(email);
    } else {
      MarkError("Validate Verification Code:", base::Error(std::string(kWrongCode)));
    }
  }
  void SaveNewUser(const base::Context& ctx) {
    if (HasError()) return;
    auto [user, home, err] = biz::NewUser();
    if (err) {
      MarkError("generate new user", err);
      return;
    }
    newUser = std::move(user);
    // Unlike the automatic registration, the generated password and e-mail are replaced by the
    // client's values before the save.
    newUser.Password = password;
    newUser.Email = email;
    if (auto save_err = saveNewUser(*node, ctx, &newUser, home)) {
      MarkError("save new user", save_err);
    }
  }
  void WatchUser(const base::Context& ctx) {
    if (HasError()) return;
    biz::WatchUser(*node, ctx, newUser.Key);
    // WatchUser is called for the e-mail as well as the key; neither call's outcome is checked.
    biz::WatchUser(*node, ctx, email);
  }
  void MakeToken(const base::Context& ctx) {
    if (HasError()) return;
    auto [token, err] = biz::MakeUserToken(*node, ctx, newUser.Key);
    if (err) {
      MarkError("update token", err);
      return;
    }
    signToken = std::move(token);
    log::C(ctx).Infof("update token");
  }
};

// Sends a verification code in this order: format check, a bound-users check that depends on
// confirmType, both rate limits, code creation, choice of mail text, then the send. `code` and
// `emailTips` carry data from the middle steps to SendVeriCode.
struct sendEmailVeriCodeFlow : accountFlow {
  std::string email;
  int confirmType = 0;
  std::string code;
  std::string emailTips;

  void ValidateEmailFormat(const base::Context&) {
    if (HasError()) return;
    if (auto [ok, err] = isValidEmail(email); !ok) MarkError("ValidateEmailFormat:", err);
  }
  void ConfirmEmail(const base::Context&) {
    if (HasError()) return;
    // kOther skips the bound-users lookup entirely. For every other type the lookup runs, but only
    // kRegister fails, and only when at least one user is already bound. For example,
    // kRetrievePassword with no bound user still gets a code.
    if (confirmType == static_cast<int>(SendEmailVeriCodeConfirmType::kOther)) return;
    auto [keys, err] = biz::EmailUsers(*node, email);
    if (err) {
      MarkError("ConfirmEmail:",
                base::Errorf("list email bind users failed:{}, email:{}", err, email));
      return;
    }
    if (confirmType == static_cast<int>(SendEmailVeriCodeConfirmType::kRegister) &&
        !keys.empty()) {
      MarkError("IsEmailRegistered", base::Error("the email is already register"));
    }
  }
  void NewVeriCode(const base::Context& ctx) {
    if (HasError()) return;
    // Every code is a mail: bound per client address and per address.
    if (base::Error err = TakeClientTurn(node->accounts->CodesPerClient(), ctx,
                                         "verification codes asked")) {
      MarkError("NewVeriCode", err);
      return;
    }
    // Take returns the seconds left to wait, or zero when this address may get another code. A
    // value of 45, for example, becomes "try again in 45 seconds".
    if (std::int64_t wait = node->accounts->CodesPerEmail().Take(email)) {
      MarkError("NewVeriCode",
                base::Errorf("too many verification codes for this email, try again in {} seconds",
                             wait));
      return;
    }
    // The code is created only after both limits pass, so a refused request creates no code.
    code = node->accounts->UserVeriCode().New(ctx, email);
  }
  void SetEmailTips(const base::Context&) {
    if (HasError()) return;
    // confirmType arrives as a plain int, so each case compares against an enum value cast to int;
    // any unknown value falls to the generic text.
    switch (confirmType) {
      case static_cast<int>(SendEmailVeriCodeConfirmType::kRetrievePassword):
        emailTips = "您正在尝试通过邮箱找回密码, 验证码";
        break;
      case static_cast<int>(SendEmailVeriCodeConfirmType::kRegister):
        emailTips = "您的檀朵网盘注册验证码为";
        break;
      default:
        emailTips = "您的檀朵网盘验证码为";
    }
  }
  void SendVeriCode(const base::Context&) {
    if (HasError()) return;
    const env::config& c = *node->config;
    // All three sender settings must be set before a mail is tried; otherwise the flow fails, and
    // the code already created in NewVeriCode is not sent.
    if (c.EmailSenderHost.empty() || c.EmailSenderUser.empty() || c.EmailSenderPassword.empty()) {
      MarkError("发送验证码失败", base::Error("没有配置发送邮箱\n"));
      return;
    }
    // The validity is shown in whole minutes by integer division: an expiry of 600 seconds shows
    // 10, and one of 90 would show 1.
    std::string body = fmt::format("{}：{}，有效期 {} 分钟！", emailTips, code,
                                   biz::DefaultVeriCodeExpireSec / 60);
    // node->mail may be null even when the three settings are present; that case becomes an error
    // instead of a call.
    base::Error err = node->mail ? node->mail->SendEmail(email, c.EmailSenderUser,
                                                         "檀朵网盘验证码，请注意查收", body)
                                 : base::Error("email sender is off: EmailSenderHost is empty");
    if (err) MarkError("发送验证码出错:", err);
  }
};

}  // namespace

// Returns either the user with an empty string, or no user with the flow's error text; errors are
// logged by PrintErrors before the reply is built.
std::tuple<OptUser, std::string> AutoRegister(const biz::DrivePtr& node, const std::string& pushid,
                                              const std::string& client) {
  auto [f, ctx] = NewAccountFlow<autoRegisterFlow>(node, "AutoRegister begin...", client);
  f->pushid = pushid;
  f->Waterfall(ctx, "AutoRegister", {FLOW_STEP(f, SaveNewUser), FLOW_STEP(f, WatchUser)});
  f->PrintErrors(ctx);
  if (f->HasError()) return {std::nullopt, f->ErrorString()};
  // The one place where a password reaches the client: the generated one.
  HproseUser user = ToHproseUser(f->newUser);
  // ToHproseUser leaves the password empty, so the generated one is copied back after the
  // conversion.
  user.password = f->newUser.Password;
  return {std::move(user), ""};
}

std::tuple<OptUser, std::string, std::string> EmailRegister(const biz::DrivePtr& node,
                                                            const std::string& email,
                                                            const std::string& password,
                                                            const std::string& code) {
  // No client address is given to this flow, and none of its steps takes a client turn.
  auto [f, ctx] = NewAccountFlow<emailRegisterFlow>(node, "EmailRegister begin...");
  f->email = email;
  f->password = password;
  f->code = code;
  f->Waterfall(ctx, "EmailRegister",
               {FLOW_STEP(f, ValidateEmail), FLOW_STEP(f, ValidatePassword),
                FLOW_STEP(f, ValidateVeriCode), FLOW_STEP(f, SaveNewUser), FLOW_STEP(f, WatchUser),
                FLOW_STEP(f, MakeToken)});
  f->PrintErrors(ctx);
  // On error both the user and the token are left empty.
  if (f->HasError()) return {std::nullopt, "", f->ErrorString()};
  return {ToHproseUser(f->newUser), f->signToken, ""};
}

std::string SendEmailVeriCode(const biz::DrivePtr& node, const std::string& email,
                              int confirm_type, const std::string& client) {
  auto [f, ctx] = NewAccountFlow<sendEmailVeriCodeFlow>(node, "SendEmailVeriCode begin...", client);
  f->email = email;
  f->confirmType = confirm_type;
  f->Waterfall(ctx, "SendEmailVeriCode",
               {FLOW_STEP(f, ValidateEmailFormat), FLOW_STEP(f, ConfirmEmail),
                FLOW_STEP(f, NewVeriCode), FLOW_STEP(f, SetEmailTips), FLOW_STEP(f, SendVeriCode)});
  f->PrintErrors(ctx);
  // The caller gets only the flow's error text; the code itself is never returned to the client.
  return f->ErrorString();
}

bool CheckVeriCode(const biz::DrivePtr& node, const std::string& email, const std::string& code) {
  // Only checks the code. Unlike ValidateVeriCode it does not delete it, so a later
  // ValidateVeriCode can still consume the same code.
  return node->accounts->UserVeriCode().Match(email, code);
}

}  // namespace velmor::apisvr
