// A file stream of the transfer (content read from the store or arriving
// from a peer) as the body of an HTTP answer.
//
// Thread-safety: one request reads it; Close may come from any thread.
#pragma once

#include <cstdio>
#include <utility>

#include "http/content.h"
#include "transfer/transfer.h"

namespace velmor::apisvr {

class PeerContent : public http::ReadSeeker {
 public:
  explicit PeerContent(transfer::FileStreamPtr stream) : stream_(std::move(stream)) {}

  std::pair<std::size_t, base::Error> Read(char* buf, std::size_t size) override {
    return stream_->Read({buf, size});
  }
  std::pair<std::int64_t, base::Error> Seek(std::int64_t offset, Whence whence) override {
    int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    return stream_->Seek(offset, w);
  }
  base::Error Close() { return stream_->Close(); }

 private:
  transfer::FileStreamPtr stream_;
};

}  // namespace velmor::apisvr
