/*
 * Wraps a node's file transfer as the NAT lab's transfer role. StartTransferRole builds a Transfer
 * whose dial goes through whatever peer the PeerSlot holds at call time, and Handler hands punched
 * connections to that transfer. Fetch copies one file over direct connections only and prints
 * result lines. It takes the holder and size from its argument or from FindFile, polls the sync's
 * Done signal, and checks the stored copy's SHA-1 before reporting success. Close stops the
 * transfer once; later calls find it gone.
 */
#include "lab_transfer.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "pubsub/pubsub.h"
#include "transfer/transfer.h"

namespace velmor::p2p::lab {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a sync that is given up may take to wind down.
constexpr auto kSyncEndBound = 30s;

long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Only exactly 40 lower-case hex digits pass, so an upper-case digest is refused with exit code 2.
bool IsSha1Hex(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The lower-case hexadecimal SHA-1 of the file at `path`.
std::pair<std::string, base::Error> Sha1OfFile(const std::string& path) {
  // The deleter closes the file on every return below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return {"", base::Error("cannot open " + path)};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1) {
    return {"", base::Error("sha1 init failed")};
  }
  char buf[65536];
  std::size_t n;
  // Reads 64 KiB blocks until fread gives 0; ferror then tells a read error from the end of the
  // file.
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) {
    EVP_DigestUpdate(md.get(), buf, n);
  }
  if (std::ferror(file.get())) return {"", base::Error("cannot read " + path)};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  // Each byte becomes two digits, high nibble first: 0xa5 gives "a5".
  for (unsigned int i = 0; i < len; i++) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return {hex, {}};
}

class LabTransfer : public TransferRole {
 public:
  explicit LabTransfer(transfer::TransferPtr t) : t_(std::move(t)) {}
  ~LabTransfer() override { Close(); }

  ConnHandler Handler() override {
    // The handler is held by the peer, so a weak pointer keeps it from holding the transfer alive;
    // once the transfer is gone, a handed-in connection is closed rather than left open.
    std::weak_ptr<transfer::Transfer> weak = t_;
    return [weak](const std::string& peerId, ConnPtr conn) {
      if (auto t = weak.lock()) {
        t->AddP2PConn(peerId, std::move(conn));
      } else {
        conn->Close();
      }
    };
  }

  // `what`: "<sha1>" (the holder and size are found on the network) or
  // "<sha1>:<size>:<holder peer id>". Lines: "FOUND place=<place>
  // peer=<id> size=<n>" after a search, then "FETCH ok ms=<n>
  // connected_ms=<n> bytes=<n> conns=<n>" or "FETCH fail error=<text>".
  int Fetch(const base::Context& ctx, const std::string& what, std::chrono::seconds bound,
            const std::function<bool()>& stopRequested,
            const std::function<void(const std::string&)>& line) override {
    // Close leaves t_ null, so a Fetch after Close fails here.
    if (!t_) {
      line("FETCH fail error=the transfer is closed");
      return 1;
    }
    auto parts = base::Split(what, ':');
    const std::string sha1(parts[0]);
    // "<sha1>:<size>" has two parts and is refused along with any other count but one or three.
    if (!IsSha1Hex(sha1) || (parts.size() != 1 && parts.size() != 3)) {
      line("FETCH fail error=--fetch wants <sha1> or <sha1>:<size>:<holder>");
      return 2;
    }
    std::string holder;
    int64_t size = 0;
    if (parts.size() == 3) {
      // strtoll gives 0 for text that is not a number, so "x" reads as an empty file; only a
      // negative size is refused.
      size = std::strtoll(std::string(parts[1]).c_str(), nullptr, 10);
      holder = std::string(parts[2]);
      if (size < 0 || holder.empty()) {
        line("FETCH fail error=--fetch wants a size of 0 or more and a holder");
        return 2;
      }
    } else {
      auto found = t_->FindFile(ctx, sha1);
      line("FOUND place=" + std::string(transfer::FilePlaceName(found.place)) +
           " peer=" + found.peerId + " size=" + std::to_string(found.size));
      // Local counts as failure: the file is already in this node's store, so no other node's
      // connection would carry it.
      if (found.err || found.place == transfer::NotFound || found.place == transfer::Local) {
        line("FETCH fail error=not found on another node " + found.err.Text());
        return 1;
      }
      holder = found.peerId;
      size = found.size;
    }

    // Direct connections only: a sync that cannot punch one never moves a
    // byte, so a fetch that succeeds proves the punched path carried it.
    transfer::Config cfg;
    cfg.ConnMode = transfer::OnlyP2P;
    cfg.CompareSha1OnFinish = true;
    cfg.Rename2Sha1 = true;
    // A child context, so that giving up cancels only this sync.
    auto [syncCtx, cancel] = base::WithCancel(ctx);
    const auto start = Clock::now();
    auto status = t_->SyncFile(syncCtx, holder, sha1, size, cfg);
    // Set when the first connection to the holder is seen, late by at most one 100 ms poll; -1
    // when none was ever seen.
    long connectedMs = -1;  // to within the 100 ms of a look
    while (!status->Done.WaitFor(100ms)) {
      if (connectedMs < 0 && !t_->conns.GetConns(holder).empty()) connectedMs = MsSince(start);
      // The bound and a pending stop signal end the wait early; both lead to the failure line
      // below.
      if (Clock::now() - start >= bound || stopRequested()) break;
    }
    const long ms = MsSince(start);
    const std::size_t conns = t_->conns.GetConns(holder).size();
    // Cancelled on every path, including a finished sync.
    cancel();
    if (!status->Done.Fired()) {
      // Waits for the cancelled sync to wind down before the process exits; the line says whether
      // it did.
      bool ended = status->Done.WaitFor(kSyncEndBound);
      line("FETCH fail error=not done after " + std::to_string(ms) + " ms" +
           (ended ? "" : ", and the sync did not end once cancelled") +
           " connected_ms=" + std::to_string(connectedMs));
      return 1;
    }
    // Read after Done fired, since the status sets its error before each signal.
    if (auto err = status->GetError()) {
      line("FETCH fail error=" + err.Text());
      return 1;
    }
    // A file whose content does not match its name ends the sync without
    // an error but keeps its temporary name: the final file must exist and
    // hash to its name.
    auto [hash, err] = Sha1OfFile(t_->StorePath() + "/" + sha1);
    if (err || hash != sha1) {
      line("FETCH fail error=" + (err ? err.Text() : "the copy's sha1 is " + hash));
      return 1;
    }
    // bytes is the requested size, not a count of bytes received.
    line("FETCH ok ms=" + std::to_string(ms) + " connected_ms=" + std::to_string(connectedMs) +
         " bytes=" + std::to_string(size) + " conns=" + std::to_string(conns));
    return 0;
  }

  void Close() override {
    if (t_) t_->Close();
    t_ = nullptr;
  }

 private:
  transfer::TransferPtr t_;
};

}  // namespace

std::pair<std::unique_ptr<TransferRole>, base::Error> StartTransferRole(
    const std::string& store, const std::shared_ptr<pubsub::Pubsub>& ps,
    const io::RuntimePtr& runtime, const std::shared_ptr<PeerSlot>& slot) {
  // The fields are filled before the store check; an empty store returns a null role and the built
  // deps are dropped.
  transfer::TransferDeps deps;
  deps.peerId = ps->PeerId();
  deps.storePath = store;
  deps.ps = ps;
  deps.runtime = runtime;
  deps.clock = base::RealClock();
  if (store.empty()) return {nullptr, base::Error("--store needs a folder")};
  // Weak, so the transfer does not keep the slot alive; the peer is looked up at each dial, and a
  // dial before the peer is up fails with "the peer is not up".
  std::weak_ptr<PeerSlot> weakSlot = slot;
  deps.dial = [weakSlot](const base::Context& ctx, const std::string& target,
                         int retry) -> std::pair<ConnPtr, base::Error> {
    auto slot = weakSlot.lock();
    auto peer = slot ? slot->Current() : nullptr;
    if (!peer) return {nullptr, base::Error("the peer is not up")};
    return peer->DialRetry(ctx, target, retry);
  };
  std::unique_ptr<TransferRole> role =
      std::make_unique<LabTransfer>(transfer::Transfer::NewTransfer(std::move(deps)));
  return {std::move(role), base::Error()};
}

}  // namespace velmor::p2p::lab
