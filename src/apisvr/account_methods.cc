/*
 * Binds each account RPC name on the Hprose service to the flow function of the same purpose.
 * Every lambda captures its own copy of node and forwards its arguments in the order the remote
 * call supplies them. The quoted string is the name callers use and stands apart from the C++
 * function name.
 */
#include "apisvr/account_methods.h"

#include "apisvr/account_flows.h"

namespace velmor::apisvr {

void RegisterAccountMethods(hprose::Service& service, const node::NodePtr& node) {
  // The lambda's parameter list fixes the argument count and types the service accepts for this
  // name.
  service.AddFunction("AutoRegister",
                      [node](const std::string& pushid) { return AutoRegister(node, pushid); });
  service.AddFunction("EmailRegister", [node](const std::string& email, const std::string& password,
                                              const std::string& code) {
    return EmailRegister(node, email, password, code);
  });
  service.AddFunction("Login", [node](const std::string& key, const std::string& pwd,
                                      const std::string& pushid) {
    return Login(node, key, pwd, pushid);
  });
  service.AddFunction("GetUserByToken", [node](const std::string& token, const std::string& pushid) {
    return GetUserByToken(node, token, pushid);
  });
  // confirm_type arrives as an integer and is passed on unchanged.
  service.AddFunction("SendEmailVeriCode", [node](const std::string& email, int confirm_type) {
    return SendEmailVeriCode(node, email, confirm_type);
  });
  service.AddFunction("CheckVeriCode", [node](const std::string& email, const std::string& code) {
    return CheckVeriCode(node, email, code);
  });
  service.AddFunction("GetUserByVeriCode", [node](const std::string& email,
                                                  const std::string& code) {
    return GetUserByVeriCode(node, email, code);
  });
  // The remote name is registered exactly as spelled here.
  service.AddFunction("ResetPsswordByVeriCode",
                      [node](const std::string& email, const std::string& code,
                             const std::string& password) {
                        return ResetPsswordByVeriCode(node, email, code, password);
                      });
  service.AddFunction("ResetEmail", [node](const std::string& user_key, const std::string& email,
                                           const std::string& code, const std::string& pwd) {
    return ResetEmail(node, user_key, email, code, pwd);
  });
  service.AddFunction("ResetPassword", [node](const std::string& user_key,
                                              const std::string& old_password,
                                              const std::string& new_password) {
    return ResetPassword(node, user_key, old_password, new_password);
  });
  // The user arrives as JSON text together with a token.
  service.AddFunction("MutateUser", [node](const std::string& token, const std::string& user_json) {
    return MutateUser(node, token, user_json);
  });
}

}  // namespace velmor::apisvr
