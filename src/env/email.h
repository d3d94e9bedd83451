// emailSender: sends HTML mails (the verification codes) over SMTP.
//
// Port 465 speaks TLS from the start; any other port upgrades with STARTTLS
// when the server offers it. The server certificate is always verified
// against Host. The password is sent only over TLS, or to a server on the
// loopback interface: with a password set and any other host, a server that
// offers no STARTTLS is refused rather than sent the password in the clear.
//
// Thread-safety: SendEmail may be called from any number of threads at once;
// the fields are set at construction and read only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/host.h"
#include "base/error.h"

namespace velmor::env {

struct emailSender {
  std::int64_t Port = 0;
  std::string Host;      // host name only
  std::string User;      // SMTP user name and "From" address
  std::string Password;  // empty: no authentication
  std::string CAFile;    // extra CA bundle to verify the server with; empty: the system's

  // Sends one message From User To `to` (and Cc `cc` when not empty, with
  // the address as display name) with `subject` and a text/html body.
  // Answers the delivery error, if any. Header values holding a line break
  // are refused.
  base::Error SendEmail(std::string_view to, std::string_view cc, std::string_view subject,
                        std::string_view html_body) const;
};

// Builds a sender from "host:port". Errors: "NewEmailSender failed, invalid
// host: <value>" unless the value has exactly one ":"; "NewEmailSender
// failed, can't get port from host: <conversion error>" unless the port is a
// decimal integer.
std::pair<std::shared_ptr<emailSender>, base::Error> NewEmailSender(std::string_view host_port,
                                                                    std::string user,
                                                                    std::string password);

// Whether the mail server is on this machine (see base::IsLoopbackHost).
using base::IsLoopbackHost;

}  // namespace velmor::env
