/*
 * Sends one HTML mail over SMTP with libcurl. NewEmailSender splits "host:port" into an
 * emailSender. SendEmail refuses header values that hold line breaks and builds the whole MIME
 * message in memory, with an encoded subject and a base64 body. ReadMessage then hands that
 * message to libcurl piece by piece. The URL scheme, the TLS demand and the login depend on Port,
 * Host and Password.
 */
#include "env/email.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/host.h"
#include "base/text.h"
#include "env/curl_util.h"
#include "env/version/parse_int.h"

namespace velmor::env {
namespace {

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL. For
  // example, 5 bytes need 8 characters and a 9-byte buffer; the resize then drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}

// A header value: as it is when plain ASCII, else RFC 2047 encoded words of
// at most 45 input bytes each, never splitting a UTF-8 sequence.
std::string EncodeHeader(std::string_view value) {
  if (IsAscii(value)) return std::string(value);
  std::string out;
  while (!value.empty()) {
    std::size_t n = std::min<std::size_t>(45, value.size());
    while (n < value.size() && n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) n--;
    // If every byte examined was a continuation byte, n reaches 0; the full 45 bytes are then
    // taken so the loop still advances.
    if (n == 0) n = std::min<std::size_t>(45, value.size());
    // Each later encoded word goes on a folded continuation line, which is CRLF followed by a
    // space.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(value.substr(0, n)) + "?=";
    value.remove_prefix(n);
  }
  return out;
}

std::string DateHeader() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_gmtoff is seconds east of UTC. Its minutes are split into hours and minutes: -19800 s gives
  // -330 and the zone -0530.
  long off = tm.tm_gmtoff / 60;
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
}

std::string BuildMessage(std::string_view from, std::string_view to, std::string_view cc,
                         std::string_view subject, std::string_view html) {
  std::string msg;
  msg += "MIME-Version: 1.0\r\n";
  msg += "Date: " + DateHeader() + "\r\n";
  msg += fmt::format("From: {}\r\n", from);
  msg += fmt::format("To: {}\r\n", to);
  // The copy address is written both as the quoted display name and as the address.
  if (!cc.empty()) msg += fmt::format("Cc: \"{}\" <{}>\r\n", cc, cc);
  msg += "Subject: " + EncodeHeader(subject) + "\r\n";
  msg += "Content-Type: text/html; charset=UTF-8\r\n";
  msg += "Content-Transfer-Encoding: base64\r\n\r\n";
  std::string body = Base64(html);
  // The base64 body is cut into lines of at most 76 characters, each ending in CRLF.
  for (std::size_t i = 0; i < body.size(); i += 76) msg += body.substr(i, 76) + "\r\n";
  return msg;
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

struct Upload {
  std::string_view data;
};

// This is libcurl's read callback. It copies as much of the remaining message as fits in size *
// nitems bytes and advances past it. Returning 0 once the message is used up ends the upload.
size_t ReadMessage(char* buffer, size_t size, size_t nitems, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t n = std::min(size * nitems, up->data.size());
  std::memcpy(buffer, up->data.data(), n);
  up->data.remove_prefix(n);
  return n;
}

}  // namespace


std::pair<std::shared_ptr<emailSender>, base::Error> NewEmailSender(std::string_view host_port,
                                                                    std::string user,
                                                                    std::string password) {
  std::size_t colon = host_port.find(':');
  // Exactly one colon is required, so an IPv6 literal such as [::1]:25 is refused.
  if (colon == std::string_view::npos || host_port.find(':', colon + 1) != std::string_view::npos) {
    return {nullptr, base::Error("NewEmailSender failed, invalid host: " + std::string(host_port))};
  }
  auto [port, err] = version::ParseInt64(host_port.substr(colon + 1));
  if (err) {
    return {nullptr, base::Error("NewEmailSender failed, can't get port from host: " + err.Text())};
  }
  auto sender = std::make_shared<emailSender>();
  sender->Host = std::string(host_port.substr(0, colon));
  sender->Port = port;
  sender->User = std::move(user);
  sender->Password = std::move(password);
  return {sender, {}};
}

base::Error emailSender::SendEmail(std::string_view to, std::string_view cc,
                                   std::string_view subject, std::string_view html_body) const {
  if (HasLineBreak(to) || HasLineBreak(cc) || HasLineBreak(subject) || HasLineBreak(User)) {
    return base::Error("email header value contains a line break");
  }
  EnsureCurlGlobalInit();
  CurlEasy curl;
  if (!curl) return base::Error("curl_easy_init failed");

  // Port 465 gets TLS from the first byte through the smtps scheme; every other port starts plain.
  std::string scheme = Port == 465 ? "smtps" : "smtp";
  // A host containing a colon is wrapped in brackets for the URL.
  bool bracket = Host.find(':') != std::string::npos;  // IPv6 literal
  std::string url =
      fmt::format("{}://{}{}{}:{}", scheme, bracket ? "[" : "", Host, bracket ? "]" : "", Port);
  std::string message = BuildMessage(User, to, cc, subject, html_body);
  // upload only views message, so message has to stay alive until curl_easy_perform returns; here
  // both are locals of this call.
  Upload upload{message};
  std::string mail_from = fmt::format("<{}>", User);
  CurlList rcpt;
  rcpt.Append(fmt::format("<{}>", to));
  if (!cc.empty()) rcpt.Append(fmt::format("<{}>", cc));

  // On failure libcurl fills errbuf with a detail text, which CurlErrorText prefers over the
  // generic description of rc.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // CURLOPT_NOSIGNAL keeps libcurl from using signals for timeouts, which matters when several
  // threads send at once. The empty CURLOPT_PROXY ignores proxy settings from the environment.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Allows at most 15 seconds to connect and 120 seconds for the whole transfer.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadMessage);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, CAFile.c_str());
  if (Port != 465) {
    // Without a password nothing secret travels; to a loopback server the
    // clear text never leaves the machine. Otherwise insist on STARTTLS.
    bool may_stay_plain = Password.empty() || base::IsLoopbackHost(Host);
    curl_easy_setopt(h, CURLOPT_USE_SSL, may_stay_plain ? CURLUSESSL_TRY : CURLUSESSL_ALL);
  }
  // Credentials are set only when there is a password, so an empty Password sends mail without
  // logging in.
  if (!Password.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, User.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, Password.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return {};
  return base::Error(CurlErrorText(rc, errbuf));
}

}  // namespace velmor::env
