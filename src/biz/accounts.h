// Accounts: the node's in-memory account state: the e-mail verification
// codes (UserVeriCodeCtrl) with their maintainer, the guessing limits of
// logins, the token settings and the bound on user lookups that wait for
// replication.
//
// The node binary makes one Accounts from its settings and keeps it in the
// node handle (biz::Drive::accounts); tests make their own with New. Nothing
// here is stored: after a restart the codes and the guessing counters are
// empty.
//
// Guessing limits: a wrong code for an address counts against it, and the
// fifth wrong one in a row drops the address's code (a new one must be
// asked for). Five wrong passwords in a row for one user key pause logins
// for that key (30 s, doubling with every further wrong password up to one
// hour); a success resets the count. A password check counts as an attempt
// before its key derivation starts, so parallel guesses are refused once
// the attempts under way and the wrong ones reach the limit. Both tables
// are bounded: when full, the entry closest to its end makes room.
//
// Work that clients can start without signing in is bounded: key
// derivations running at once (kMaxKeyDerivations; past it the answer is
// kServerBusy), lookups waiting for other nodes (in all and per client
// address), automatic registrations per client address and verification
// codes per e-mail address and per client address (each a burst, then a
// steady rate). The client address travels in the request's context
// (WithClientAddress); a context without one is bound by the totals only.
//
// Thread-safety: every member may be called from any thread. The code
// table has a reader/writer lock; the login guard, the waiting-lookup
// counts, the rate limits and the lookup watches have their own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/node_clock.h"
#include "base/context.h"
#include "base/error.h"
#include "biz/password.h"

namespace velmor::biz {

// The lifetime, in seconds, of every new verification code.
inline constexpr std::int64_t DefaultVeriCodeExpireSec = 1800;
// The maintainer's period, in seconds.
inline constexpr std::int64_t kVeriCodeTickSec = 3;
// Wrong codes in a row after which an address's code is dropped.
inline constexpr int kMaxWrongCodes = 5;
// Wrong passwords in a row after which logins for a user key pause.
inline constexpr int kMaxWrongPasswords = 5;
// The first pause, and the longest.
inline constexpr base::Duration kFirstLoginPause = std::chrono::seconds(30);
inline constexpr base::Duration kMaxLoginPause = std::chrono::hours(1);
// Entries each in-memory table holds at most.
inline constexpr std::size_t kMaxTableEntries = 100000;
// User lookups that may wait for replication at once by default.
inline constexpr int kDefaultMaxWaitingLookups = 32;
// Lookups of one client address that may wait at once.
inline constexpr int kMaxWaitingLookupsPerClient = 4;
// Password key derivations (about 0.17 s of CPU each) running at once.
inline constexpr int kMaxKeyDerivations = 4;
// Automatic registrations per client address: a burst, then one per
// interval.
inline constexpr int kAutoRegisterBurst = 10;
inline constexpr base::Duration kAutoRegisterInterval = std::chrono::seconds(60);
// Verification codes per e-mail address (5 an hour) and per client address
// (20 an hour): a burst, then one per interval.
inline constexpr int kVeriCodesPerEmailBurst = 5;
inline constexpr base::Duration kVeriCodesPerEmailInterval = std::chrono::minutes(12);
inline constexpr int kVeriCodesPerClientBurst = 20;
inline constexpr base::Duration kVeriCodesPerClientInterval = std::chrono::minutes(3);

// The error of a lookup refused because too many already wait.
inline constexpr std::string_view kTooManyWaitingLookups =
    "too many lookups are waiting for other nodes, try again later";
// The error of a password check or digest refused because kMaxKeyDerivations
// already run.
inline constexpr std::string_view kServerBusy = "server busy, try again later";

// The context key of a request's client address (an address without port).
inline constexpr std::string_view kClientAddressKey = "client_addr";
// `ctx` carrying `client` as the request's client address.
base::Context WithClientAddress(const base::Context& ctx, std::string client);
// The client address `ctx` carries, or "" when none.
std::string ClientAddressOf(const base::Context& ctx);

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
// A check runs as Begin, the key derivation, then exactly one of Failed,
// Succeeded or Abandoned.
class LoginGuard {
 public:
  // A guard reading `now` for its pauses (tests pass a ManualClock's).
  explicit LoginGuard(base::ClockFunc now = base::Now) : now_(std::move(now)) {}

  // No error while logins for `user_key` may go on; else the error saying
  // how long they stay paused. Counts nothing.
  base::Error Check(std::string_view user_key);
  // Counts an attempt for `user_key` before its password is checked. Fails,
  // counting nothing, while logins are paused ("too many wrong passwords
  // ...") or when the attempts under way plus the wrong ones in a row
  // reach kMaxWrongPasswords ("too many password attempts ...").
  base::Error Begin(std::string_view user_key);
  // Ends an attempt with a wrong password: it counts as wrong.
  void Failed(std::string_view user_key);
  // Ends an attempt with a right password: the count of `user_key` starts
  // again and any pause ends.
  void Succeeded(std::string_view user_key);
  // Ends an attempt whose password was never checked.
  void Abandoned(std::string_view user_key);
  // Forgets the wrong passwords of `user_key` and ends any pause (a new
  // password was set); attempts under way still count.
  void Reset(std::string_view user_key);

 private:
  struct entry {
    int wrong = 0;    // wrong passwords in a row
    int pending = 0;  // attempts begun and not yet ended
    base::TimePoint paused_until{};
  };
  const base::ClockFunc now_;
  std::mutex mu_;
  // The entry of `user_key`, made (room made first) when missing. Under mu_.
  entry& EntryOf(std::string_view user_key);
  std::map<std::string, entry, std::less<>> entries_;  // guarded by mu_
};

// A taken slot of a bounded count; destroying it gives the slot back.
class WaitSlot {
 public:
  explicit WaitSlot(std::function<void()> release) : release_(std::move(release)) {}
  ~WaitSlot() {
    if (release_) release_();
  }
  WaitSlot(WaitSlot&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  WaitSlot& operator=(WaitSlot&& o) noexcept {
    if (this != &o) {
      if (release_) release_();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;

 private:
  std::function<void()> release_;
};

// Allows each key (a client or e-mail address) a burst of events, then one
// per interval, like a bucket of `burst` tokens refilled at that
// rate. At most kMaxTableEntries keys are tracked; when full, the one idle
// longest is forgotten.
class BurstLimit {
 public:
  // `now` is the clock the buckets refill by (tests pass a ManualClock's).
  BurstLimit(int burst, base::Duration interval, base::ClockFunc now = base::Now)
      : burst_(burst), interval_(interval), now_(std::move(now)) {}
  // Counts an event of `key` and answers 0 when it may happen now; else
  // counts nothing and answers the whole seconds (at least 1) until it may.
  std::int64_t Take(std::string_view key);

 private:
  struct entry {
    double tokens = 0;
    base::TimePoint last{};
  };
  const int burst_;
  const base::Duration interval_;
  const base::ClockFunc now_;
  std::mutex mu_;
  std::map<std::string, entry, std::less<>> entries_;  // guarded by mu_
};

// Unix seconds now (the wall clock tokens carry).
std::int64_t SystemUnixNow();

// The account state of one node.
class Accounts : public std::enable_shared_from_this<Accounts> {
 public:
  using UnixClock = std::function<std::int64_t()>;

  // Accounts signing tokens with `signing_key` (its bytes are the HMAC key)
  // and writing `issuer` into them; the other settings keep their defaults.
  // Pauses, rate limits and the maintainer run on `clock`; token times are
  // read from `unix_now` (SystemUnixNow when empty).
  static std::shared_ptr<Accounts> New(std::string signing_key, std::string issuer,
                                       base::ClockPtr clock = base::RealClock(),
                                       UnixClock unix_now = nullptr);

  const std::string& SigningKey() const { return signing_key_; }
  const std::string& Issuer() const { return issuer_; }
  // Unix seconds now, for token issue and expiry times.
  std::int64_t UnixNow() const { return unix_now_(); }

  UserVeriCodeCtrl& UserVeriCode() { return codes_; }
  LoginGuard& Logins() { return logins_; }
  // Automatic registrations per client address.
  BurstLimit& AutoRegisters() { return auto_registers_; }
  // Verification codes per e-mail address and per client address.
  BurstLimit& CodesPerEmail() { return codes_per_email_; }
  BurstLimit& CodesPerClient() { return codes_per_client_; }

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
  std::optional<WaitSlot> TryWaitSlot() { return TryWaitSlot(""); }
  // The same for a lookup of client address `client`, which may hold at
  // most kMaxWaitingLookupsPerClient slots ("" is bound by the total only).
  std::optional<WaitSlot> TryWaitSlot(std::string_view client);
  // Lookups waiting now, in all and of `client`.
  int WaitingLookups() const { return waiting_.load(); }
  int WaitingLookups(std::string_view client) const;

  // A slot for one password key derivation, or nullopt when
  // kMaxKeyDerivations already run.
  std::optional<WaitSlot> TryKeyDerivation();

  // Lookup watches: a lookup that subscribed to a user flag's topic for its
  // answer counts itself here while it runs. EndLookupWatch answers true
  // when no other lookup of `flag` is still running.
  void BeginLookupWatch(std::string_view flag);
  bool EndLookupWatch(std::string_view flag);

  // Starts the code maintainer on a thread of its own: every 3 s of the
  // clock it calls Tick(3). It ends when `ctx` is cancelled or these Accounts
  // are gone. Call once.
  void StartMaintainer(const base::Context& ctx);

 private:
  Accounts(std::string signing_key, std::string issuer, base::ClockPtr clock, UnixClock unix_now)
      : signing_key_(std::move(signing_key)),
        issuer_(std::move(issuer)),
        clock_(std::move(clock)),
        unix_now_(unix_now ? std::move(unix_now) : UnixClock(SystemUnixNow)) {}

  const std::string signing_key_;
  const std::string issuer_;
  const base::ClockPtr clock_;  // before the parts reading it
  const UnixClock unix_now_;
  UserVeriCodeCtrl codes_;
  LoginGuard logins_{clock_->Func()};
  BurstLimit auto_registers_{kAutoRegisterBurst, kAutoRegisterInterval, clock_->Func()};
  BurstLimit codes_per_email_{kVeriCodesPerEmailBurst, kVeriCodesPerEmailInterval, clock_->Func()};
  BurstLimit codes_per_client_{kVeriCodesPerClientBurst, kVeriCodesPerClientInterval,
                               clock_->Func()};
  std::atomic<int> iterations_{kDefaultPasswordIterations};
  std::atomic<int> max_waiting_{kDefaultMaxWaitingLookups};
  std::atomic<int> waiting_{0};
  std::atomic<int> deriving_{0};
  mutable std::mutex counts_mu_;
  std::map<std::string, int, std::less<>> waiting_by_client_;  // guarded by counts_mu_
  std::map<std::string, int, std::less<>> lookup_watches_;     // guarded by counts_mu_
};

// The token signing key kept in the file `path`: read when the file
// exists (it must hold at least 32 characters), else a new random key of
// 64 letters and digits written there with permissions 0600. Errors
// name the file and the cause; the key itself is never part of a text.
std::pair<std::string, base::Error> LoadOrCreateTokenKey(const std::string& path);

}  // namespace velmor::biz
