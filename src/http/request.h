// Request: one HTTP request as the handlers see it.
//
// The server fills a Request once the header and body have been read: the
// method as received, the raw target (path and query exactly as sent), the
// decoded path, the decoded query parameters, the header fields, the body,
// and, for "multipart/form-data" bodies, the parsed form (the raw body is
// then left empty).
//
// Thread-safety: one Request belongs to one handler task; use it from one
// thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "http/multipart.h"
#include "http/url.h"
#include "base/error.h"

namespace velmor::http {

class Request {
 public:
  // Builds a request from its method and raw target ("/a%20b?x=1"). A path
  // with a malformed %-escape is an error; a malformed query pair is
  // skipped.
  static std::pair<Request, base::Error> Make(std::string method, std::string target);

  const std::string& Method() const { return method_; }
  // The target exactly as received: path and query.
  const std::string& RawUri() const { return target_; }
  // The decoded path, e.g. "/a b".
  const std::string& Path() const { return path_; }
  // The query text after "?", as received.
  const std::string& RawQuery() const { return raw_query_; }
  // HTTP version times ten (11 for HTTP/1.1).
  int Version() const { return version_; }
  const Headers& Header() const { return headers_; }
  // The first value of header field `name`, or "".
  std::string Header(std::string_view name) const { return headers_.Get(name); }
  // The body (empty for multipart forms, whose parts are in Form()).
  const std::string& Body() const { return body_; }
  // "address:port" of the client.
  const std::string& RemoteAddress() const { return remote_address_; }
  // True when the request came over TLS (the server's scheme is https).
  bool Tls() const { return tls_; }

  // The first query parameter `name`, decoded, or "".
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  const QueryValues& QueryParams() const { return query_; }

  // A form value by name: a multipart field or a field of an
  // "application/x-www-form-urlencoded" body first, then the query.
  std::string FormValue(std::string_view name) const;
  // The parsed multipart form, or nullptr when the body was not one.
  const MultipartForm* Form() const { return form_ ? &*form_ : nullptr; }
  // The first uploaded file part called `name`, or nullptr.
  const FormPart* File(std::string_view name) const;

  // Filled by the server (and by tests that build requests by hand).
  void SetVersion(int version) { version_ = version; }
  Headers& MutableHeader() { return headers_; }
  void SetBody(std::string body);
  void SetForm(MultipartForm form) { form_ = std::move(form); }
  void SetRemoteAddress(std::string address) { remote_address_ = std::move(address); }
  void SetTls(bool tls) { tls_ = tls; }
  // Keeps `resource` (such as the memory budget held by the body) alive as
  // long as this request.
  void KeepWithRequest(std::shared_ptr<void> resource) { kept_.push_back(std::move(resource)); }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  int version_ = 11;
  Headers headers_;
  std::string body_;
  std::string remote_address_;
  bool tls_ = false;
  QueryValues query_;
  std::optional<MultipartForm> form_;
  std::optional<QueryValues> post_form_;  // parsed urlencoded body
  std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace velmor::http
