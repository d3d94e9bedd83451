// Small owners for libcurl handles, shared by the mail sender and the
// single-instance check.
//
// Thread-safety: EnsureCurlGlobalInit may be called from any thread; each
// handle belongs to one thread at a time.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace velmor::env {

// Runs curl_global_init once for the process.
void EnsureCurlGlobalInit();

// An easy handle, cleaned up on destruction.
class CurlEasy {
 public:
  CurlEasy() : h_(curl_easy_init()) {}
  ~CurlEasy() {
    if (h_) curl_easy_cleanup(h_);
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  explicit operator bool() const { return h_ != nullptr; }
  CURL* get() const { return h_; }

 private:
  CURL* h_;
};

// A string list (recipients, headers), freed on destruction.
class CurlList {
 public:
  CurlList() = default;
  ~CurlList() { curl_slist_free_all(list_); }
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  void Append(const std::string& item) { list_ = curl_slist_append(list_, item.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The text of a failed transfer: the library's detail when there is one,
// else its description of `code`.
std::string CurlErrorText(CURLcode code, std::string_view detail);

}  // namespace velmor::env
