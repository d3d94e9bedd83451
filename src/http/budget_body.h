// Internal: Beast body types whose bytes in memory count against the
// server's MemoryBudget.
//
// BudgetedStringBody keeps the body in a string, holding its announced
// length from the budget up front (or each piece as it arrives when the
// length is unknown). MultipartBody (multipart_body.h) resizes its hold to
// what the parser keeps in memory. Past the budget the read stops with
// `over_budget` set, and the server answers 503.
//
// Thread-safety: used by one connection's strand.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "http/memory_budget.h"

namespace velmor::http::detail {

struct BudgetedStringBody {
  struct value_type {
    std::string text;
    std::shared_ptr<MemoryBudget::Hold> hold;  // set before the body is read
    bool over_budget = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (!Hold(static_cast<std::size_t>(*length), ec)) return;
      body_.text.reserve(static_cast<std::size_t>(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = boost::beast::buffer_bytes(buffers);
      if (!Hold(body_.text.size() + n, ec)) return 0;
      for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body_.text.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      ec = {};
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    // Grows the hold to at least `bytes`.
    bool Hold(std::size_t bytes, boost::beast::error_code& ec) {
      if (bytes <= body_.hold->Bytes() || body_.hold->Resize(bytes)) return true;
      body_.over_budget = true;
      ec = boost::beast::http::error::body_limit;  // stops the read; over_budget says why
      return false;
    }

    value_type& body_;
  };
};

}  // namespace velmor::http::detail
