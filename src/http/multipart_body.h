// Internal: a Beast body type that feeds a request body straight into a
// MultipartParser, so a form is parsed while it arrives and the raw body
// is never held whole. What the parser keeps in memory is held from the
// server's MemoryBudget; past it the read stops with `over_budget` set.
//
// Thread-safety: used by one connection's strand.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>

#include "http/memory_budget.h"
#include "http/multipart.h"

namespace velmor::http::detail {

struct MultipartBody {
  struct value_type {
    std::shared_ptr<MultipartParser> parser;    // set before the body is read
    std::shared_ptr<MemoryBudget::Hold> hold;   // set before the body is read
    base::Error error;                          // the parser's failure, if any
    bool over_budget = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
        std::string_view piece(static_cast<const char*>(buffer.data()), buffer.size());
        if (auto err = body_.parser->Feed(piece)) return Failed(err, ec);
        n += buffer.size();
      }
      if (!body_.hold->Resize(body_.parser->MemoryHeld())) {
        body_.over_budget = true;
        ec = boost::beast::http::error::body_limit;
        return 0;
      }
      ec = {};
      return n;
    }

    void finish(boost::beast::error_code& ec) {
      if (auto err = body_.parser->Finish()) {
        Failed(err, ec);
        return;
      }
      ec = {};
    }

   private:
    std::size_t Failed(const base::Error& err, boost::beast::error_code& ec) {
      body_.error = err;
      ec = boost::beast::http::error::bad_chunk;  // any error stops the read; error holds why
      return 0;
    }

    value_type& body_;
  };
};

}  // namespace velmor::http::detail
