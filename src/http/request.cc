/*
 * Builds and queries a Request: Make splits the raw target, decodes the path and parses the query
 * once. SetBody parses a urlencoded body into post_form_. FormValue then looks in the multipart
 * form, that parsed body and the query, in that order.
 */
#include "http/request.h"

#include <algorithm>

namespace velmor::http {

namespace {

// A linear scan, so the first pair named `name` wins when a name repeats ("x=1&x=2" gives "1");
// `found` tells a missing name from a present but empty value.
std::string Find(const QueryValues& values, std::string_view name, bool* found) {
  for (const auto& [k, v] : values) {
    if (k == name) {
      *found = true;
      return v;
    }
  }
  *found = false;
  return "";
}

}  // namespace

std::pair<Request, base::Error> Request::Make(std::string method, std::string target) {
  Request r;
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  auto [raw_path, raw_query] = SplitTarget(r.target_);
  r.raw_query_ = std::string(raw_query);
  auto [path, err] = PercentDecode(raw_path, false);
  if (err) return {std::move(r), err};
  r.path_ = std::move(path);
  r.query_ = ParseQuery(r.raw_query_).first;
  return {std::move(r), base::Error()};
}

std::string Request::Query(std::string_view name) const {
  bool found;
  return Find(query_, name, &found);
}

bool Request::HasQuery(std::string_view name) const {
  bool found;
  Find(query_, name, &found);
  return found;
}

void Request::SetBody(std::string body) {
  body_ = std::move(body);
  // Cleared before reparsing, so a body set again under another Content-Type leaves no fields from
  // the previous body behind.
  post_form_.reset();
  auto type = headers_.Get("Content-Type");
  if (ParseMediaType(type).first == "application/x-www-form-urlencoded") {
    post_form_ = ParseQuery(body_).first;
  }
}

std::string Request::FormValue(std::string_view name) const {
  if (form_ && form_->HasValue(name)) return form_->Value(name);
  bool found = false;
  if (post_form_) {
    std::string v = Find(*post_form_, name, &found);
    if (found) return v;
  }
  return Find(query_, name, &found);
}

const FormPart* Request::File(std::string_view name) const {
  return form_ ? form_->File(name) : nullptr;
}

}  // namespace velmor::http
