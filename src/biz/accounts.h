// Accounts: the node's in-memory account state: the e-mail verification
// codes (UserVeriCodeCtrl) with their maintainer, the guessing limits of
// logins, the token settings and the bound on user lookups that wait for
// replication.
//
// The node binary makes one Accounts from its settings and keeps it in the
// node handle (node::Node::accounts); tests make their own with New. Nothing
// here is stored: after a restart the codes and the guessing counters are
// empty.
//
// Guessing limits: a wrong code for an address counts against it, and the
// fifth wrong one in a row drops the address's code (a new one must be
// asked for). Five wrong passwords in a row for one user key pause logins
// for that key (30 s, doubling with every further wrong password up to one
// hour); a success resets the count. Both tables are bounded: when full, the
// entry closest to its end makes room.
//
// Thread-safety: every member may be called from any thread. The code
// table has a reader/writer lock; the login guard and the waiting-lookup
// count have their own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "biz/password.h"

namespace velmor::biz {

// The lifetime, in seconds, of every new verification code.
inline constexpr std::int64_t DefaultVeriCodeExpireSec = 1800;
// The maintainer's period, in seconds (passed through base::Scaled).
inline constexpr std::int64_t kVeriCodeTickSec = 3;
// Wrong codes in a row after which an address's code is dropped.
inline constexpr int kMaxWrongCodes = 5;
// Wrong passwords in a row after which logins for a user key pause.
inline constexpr int kMaxWrongPasswords = 5;
// The first pause, and the longest (both passed through base::Scaled).
inline constexpr base::Duration kFirstLoginPause = std::chrono::seconds(30);
inline constexpr base::Duration kMaxLoginPause = std::chrono::hours(1);
// Entries each in-memory table holds at most.
inline constexpr std::size_t kMaxTableEntries = 100000;
// User lookups that may wait for replication at once by default.
inline constexpr int kDefaultMaxWaitingLookups = 32;

// The error of a lookup refused because too many already wait.
inline constexpr std::string_view kTooManyWaitingLookups =
    "too many lookups are waiting for other nodes, try again later";

// One stored verification code.
struct veriCode {
  std::string code;
  std::int64_t expireSec = 0;  // remaining lifetime in seconds
};

// The verification codes, one per e-mail address.
class UserVeriCodeCtrl {
 public:
  // Makes a new 4-digit code for `email` (replacing an earlier one) with
  // the full lifetime and answers it. Never fails: when the random source
  // fails it logs a warning and uses the first four digits of the current
  // Unix time in nanoseconds.
  std::string New(const base::Context& ctx, std::string_view email);
  // The code of `email`, or the error "no verification code for <email>\n".
  std::pair<std::string, base::Error> GetVeriCode(std::string_view email) const;
  // True when a code is stored for `email` and equals `code` (compared in
  // constant time). It does not remove a matching code. A wrong code counts
  // against the address; the kMaxWrongCodes-th wrong one in a row removes
  // the code. A match resets the count.
  bool Match(std::string_view email, std::string_view code);
  // Removes the code of `email`, if any.
  void Delete(std::string_view email);
  // Lowers every code's remaining time by `seconds` and removes the codes
  // whose time has reached 0 or less (the maintainer's step).
  void Tick(std::int64_t seconds);
  // Codes stored now (for tests and diagnostics).
  std::size_t Size() const;

 private:
  struct entry {
    veriCode code;
    int wrong = 0;  // wrong guesses in a row
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, entry, std::less<>> codes_;  // guarded by mu_
};

// Counts wrong passwords per user key and pauses logins after too many.
class LoginGuard {
 public:
  // No error while logins for `user_key` may go on; else the error saying
  // how long they stay paused.
  base::Error Check(std::string_view user_key);
  // Records a wrong password for `user_key`.
  void Failed(std::string_view user_key);
  // Records a right password: the count of `user_key` starts again.
  void Succeeded(std::string_view user_key);

 private:
  struct entry {
    int wrong = 0;
    base::TimePoint paused_until{};
  };
  std::mutex mu_;
  std::map<std::string, entry, std::less<>> entries_;  // guarded by mu_
};

// Holds one waiting-lookup slot while it lives.
class WaitSlot {
 public:
  explicit WaitSlot(std::atomic<int>* count) : count_(count) {}
  ~WaitSlot() {
    if (count_) count_->fetch_sub(1);
  }
  WaitSlot(WaitSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  WaitSlot& operator=(WaitSlot&& o) noexcept {
    if (this != &o) {
      if (count_) count_->fetch_sub(1);
      count_ = std::exchange(o.count_, nullptr);
    }
    return *this;
  }
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;

 private:
  std::atomic<int>* count_;
};

// The account state of one node.
class Accounts : public std::enable_shared_from_this<Accounts> {
 public:
  // Accounts signing tokens with `signing_key` (its bytes are the HMAC key)
  // and writing `issuer` into them; the other settings keep their defaults.
  static std::shared_ptr<Accounts> New(std::string signing_key, std::string issuer);

  const std::string& SigningKey() const { return signing_key_; }
  const std::string& Issuer() const { return issuer_; }

  UserVeriCodeCtrl& UserVeriCode() { return codes_; }
  LoginGuard& Logins() { return logins_; }

  // PBKDF2 iterations of new password digests (kept between
  // kMinPasswordIterations and kMaxVerifyIterations). Set at start-up,
  // before requests arrive.
  int PasswordIterations() const { return iterations_.load(); }
  void SetPasswordIterations(int n);

  // How many lookups may wait for replication at once (at least 1). Set at
  // start-up, before requests arrive.
  int MaxWaitingLookups() const { return max_waiting_.load(); }
  void SetMaxWaitingLookups(int n);
  // A slot for one waiting lookup, or nullopt when all are taken.
  std::optional<WaitSlot> TryWaitSlot();
  // Lookups waiting now.
  int WaitingLookups() const { return waiting_.load(); }

  // Starts the code maintainer on a thread of its own: every 3 s (scaled)
  // it calls Tick(3). It ends when `ctx` is cancelled or these Accounts
  // are gone. Call once.
  void StartMaintainer(const base::Context& ctx);

 private:
  Accounts(std::string signing_key, std::string issuer)
      : signing_key_(std::move(signing_key)), issuer_(std::move(issuer)) {}

  const std::string signing_key_;
  const std::string issuer_;
  UserVeriCodeCtrl codes_;
  LoginGuard logins_;
  std::atomic<int> iterations_{kDefaultPasswordIterations};
  std::atomic<int> max_waiting_{kDefaultMaxWaitingLookups};
  std::atomic<int> waiting_{0};
};

// The token signing key kept in the file `path`: read when the file
// exists (it must hold at least 32 characters), else a new random key of
// 64 letters and digits written there with permissions 0600. Errors
// name the file and the cause; the key itself is never part of a text.
std::pair<std::string, base::Error> LoadOrCreateTokenKey(const std::string& path);

}  // namespace velmor::biz
