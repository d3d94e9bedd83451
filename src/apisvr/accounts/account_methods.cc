/*
 * Binds each account RPC name on the Hprose service to a lambda that forwards the call's arguments
 * to the account flow function of the same name and returns that function's result. Lambdas that
 * also take the call's base::Context pass biz::ClientAddressOf(ctx) on as the client address,
 * which those flows use for their per-client bounds. EmailRegister, CheckVeriCode, ResetEmail,
 * ResetPassword and MutateUser get no address. Every lambda shares the one `node` given at
 * registration.
 */
#include "biz/drive.h"
#include "apisvr/accounts/account_methods.h"

#include "apisvr/accounts/account_flows.h"
#include "biz/accounts.h"

namespace velmor::apisvr {

// The methods a client may call without signing in get the caller's
// address from the call's context (see biz::ClientAddressOf), so their
// bounds apply per client address.
void RegisterAccountMethods(hprose::Service& service, const biz::DrivePtr& node) {
  // Each lambda captures `node` by value, so the registered functions do not depend on the
  // caller's reference outliving this call.
  service.AddFunction("AutoRegister", [node](const std::string& pushid, const base::Context& ctx) {
    return AutoRegister(node, pushid, biz::ClientAddressOf(ctx));
  });
  service.AddFunction("EmailRegister", [node](const std::string& email, const std::string& password,
                                              const std::string& code) {
    return EmailRegister(node, email, password, code);
  });
  service.AddFunction("Login", [node](const std::string& key, const std::string& pwd,
                                      const std::string& pushid, const base::Context& ctx) {
    return Login(node, key, pwd, pushid, biz::ClientAddressOf(ctx));
  });
  service.AddFunction("GetUserByToken", [node](const std::string& token, const std::string& pushid,
                                               const base::Context& ctx) {
    return GetUserByToken(node, token, pushid, biz::ClientAddressOf(ctx));
  });
  service.AddFunction("SendEmailVeriCode", [node](const std::string& email, int confirm_type,
                                                  const base::Context& ctx) {
    return SendEmailVeriCode(node, email, confirm_type, biz::ClientAddressOf(ctx));
  });
  service.AddFunction("CheckVeriCode", [node](const std::string& email, const std::string& code) {
    return CheckVeriCode(node, email, code);
  });
  service.AddFunction("GetUserByVeriCode", [node](const std::string& email, const std::string& code,
                                                  const base::Context& ctx) {
    return GetUserByVeriCode(node, email, code, biz::ClientAddressOf(ctx));
  });
  // Registered under exactly the same string as the flow function it calls; a client must use this
  // string as written.
  service.AddFunction("ResetPsswordByVeriCode",
                      [node](const std::string& email, const std::string& code,
                             const std::string& password, const base::Context& ctx) {
                        return ResetPsswordByVeriCode(node, email, code, password,
                                                      biz::ClientAddressOf(ctx));
                      });
  // ResetEmail and ResetPassword take a user key directly rather than a token, and they receive no
  // client address.
  service.AddFunction("ResetEmail", [node](const std::string& user_key, const std::string& email,
                                           const std::string& code, const std::string& pwd) {
    return ResetEmail(node, user_key, email, code, pwd);
  });
  service.AddFunction("ResetPassword", [node](const std::string& user_key,
                                              const std::string& old_password,
                                              const std::string& new_password) {
    return ResetPassword(node, user_key, old_password, new_password);
  });
  // The user arrives as JSON text and is passed on unparsed, together with the token.
  service.AddFunction("MutateUser", [node](const std::string& token, const std::string& user_json) {
    return MutateUser(node, token, user_json);
  });
}

}  // namespace velmor::apisvr
