/*
 * Holds the account-side bookkeeping of a node, each part behind its own lock: per-address
 * verification codes that expire and die after repeated wrong guesses, a per-user login guard that
 * counts wrong passwords and pauses logins, a per-key token bucket, and in Accounts the counters
 * of waiting lookups, key derivations and lookup watches. Every per-key table is bounded by
 * kMaxTableEntries through MakeRoom, which drops one entry before an insert. LoginGuard::Begin
 * must precede exactly one of Failed, Succeeded or Abandoned for the same key. StartMaintainer
 * ticks the verification codes on the node clock until the context is cancelled.
 */
#include "biz/accounts.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/go.h"
#include "env/random.h"
#include "env/secret_file.h"
#include "log/log.h"

namespace velmor::biz {

namespace {

// Equal texts, compared in time that depends on the lengths only.
bool SameText(std::string_view a, std::string_view b) {
  // The size test comes first because CRYPTO_memcmp reads a.size() bytes of both texts; it always
  // compares them all, so the time depends only on the length.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Removes the entry that `less_lasting` ranks first, making room in a
// full table.
template <typename Map, typename Less>
void MakeRoom(Map& map, Less less_lasting) {
  // Only a table already at the bound loses an entry, so the one insert that follows keeps it at
  // kMaxTableEntries.
  if (map.size() < kMaxTableEntries) return;
  auto victim = std::min_element(map.begin(), map.end(), less_lasting);
  if (victim != map.end()) map.erase(victim);
}

}  // namespace

// ---- UserVeriCodeCtrl ----

std::string UserVeriCodeCtrl::New(const base::Context& ctx, std::string_view email) {
  // A four-digit code; when the random source fails, the first four digits of the current time in
  // nanoseconds are used instead.
  auto [code, err] = env::GetRandomNumString(4);
  if (err) {
    log::C(ctx).Warnf("UserVeriCodeCtrl.New generate random verification code failed:{}", err);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    code = std::to_string(ns).substr(0, 4);
  }
  std::unique_lock lock(mu_);
  auto it = codes_.find(email);
  if (it == codes_.end()) {
    // A new address in a full table evicts the code closest to expiry.
    MakeRoom(codes_, [](const auto& a, const auto& b) {
      return a.second.code.expireSec < b.second.code.expireSec;
    });
    codes_.emplace(std::string(email), entry{veriCode{code, DefaultVeriCodeExpireSec}, 0});
  } else {
    // Asking again for the same address replaces the code, restarts its expiry and clears its
    // wrong count.
    it->second = entry{veriCode{code, DefaultVeriCodeExpireSec}, 0};
  }
  return code;
}

std::pair<std::string, base::Error> UserVeriCodeCtrl::GetVeriCode(std::string_view email) const {
  std::shared_lock lock(mu_);
  auto it = codes_.find(email);
  if (it == codes_.end()) return {"", base::Errorf("no verification code for {}\n", email)};
  return {it->second.code.code, {}};
}

bool UserVeriCodeCtrl::Match(std::string_view email, std::string_view code) {
  std::unique_lock lock(mu_);
  auto it = codes_.find(email);
  if (it == codes_.end()) return false;
  // A match keeps the code, so it matches again until Delete or expiry.
  if (SameText(it->second.code.code, code)) {
    it->second.wrong = 0;
    return true;
  }
  // After kMaxWrongCodes wrong guesses the code is dropped and every later Match fails until New
  // runs again.
  if (++it->second.wrong >= kMaxWrongCodes) codes_.erase(it);
  return false;
}

void UserVeriCodeCtrl::Delete(std::string_view email) {
  std::unique_lock lock(mu_);
  auto it = codes_.find(email);
  if (it != codes_.end()) codes_.erase(it);
}

void UserVeriCodeCtrl::Tick(std::int64_t seconds) {
  std::unique_lock lock(mu_);
  for (auto it = codes_.begin(); it != codes_.end();) {
    // Each tick subtracts the elapsed seconds: an entry with 5 s left that is ticked by 10 s is
    // removed.
    it->second.code.expireSec -= seconds;
    if (it->second.code.expireSec <= 0) {
      it = codes_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t UserVeriCodeCtrl::Size() const {
  std::shared_lock lock(mu_);
  return codes_.size();
}

// ---- client address ----

base::Context WithClientAddress(const base::Context& ctx, std::string client) {
  return ctx.WithValue(std::string(kClientAddressKey), std::move(client));
}

std::string ClientAddressOf(const base::Context& ctx) {
  const std::string* client = ctx.Value<std::string>(kClientAddressKey);
  // Without an address the answer is empty, which TryWaitSlot counts only against the node-wide
  // bound.
  return client ? *client : std::string();
}

// ---- LoginGuard ----

namespace {

base::Error PausedError(base::TimePoint until, base::TimePoint now) {
  // Rounded up, so 0.2 s still left reads as 1 second, not 0.
  auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
  return base::Errorf(
      "too many wrong passwords for this user: login refused for {} more seconds", left);
}

}  // namespace

base::Error LoginGuard::Check(std::string_view user_key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(user_key);
  if (it == entries_.end()) return {};
  auto now = now_();
  // An ended pause lets the login through but keeps the entry and its wrong count.
  if (it->second.paused_until <= now) return {};
  return PausedError(it->second.paused_until, now);
}

LoginGuard::entry& LoginGuard::EntryOf(std::string_view user_key) {
  auto it = entries_.find(user_key);
  if (it != entries_.end()) return it->second;
  // A full table gives up the entry paused for the shortest time (most of
  // them are single typos, not paused at all).
  MakeRoom(entries_, [](const auto& a, const auto& b) {
    return a.second.paused_until < b.second.paused_until;
  });
  return entries_.emplace(std::string(user_key), entry{}).first->second;
}

base::Error LoginGuard::Begin(std::string_view user_key) {
  std::lock_guard lock(mu_);
  entry& e = EntryOf(user_key);
  auto now = now_();
  if (e.paused_until > now) return PausedError(e.paused_until, now);
  // Attempts under way may all turn out wrong: together with the wrong ones
  // so far they must stay within the limit. After a pause has ended, one
  // attempt at a time.
  if (e.pending >= std::max(1, kMaxWrongPasswords - e.wrong)) {
    return base::Error(
        "too many password attempts for this user at once: login refused, try again later");
  }
  // Given back by Failed, Succeeded or Abandoned; without one of them the user stays blocked at
  // the pending limit.
  e.pending++;
  return {};
}

void LoginGuard::Failed(std::string_view user_key) {
  std::lock_guard lock(mu_);
  entry& e = EntryOf(user_key);
  if (e.pending > 0) e.pending--;
  e.wrong++;
  if (e.wrong < kMaxWrongPasswords) return;
  // 30 s at the fifth wrong password, doubling with each further one.
  base::Duration pause = kFirstLoginPause;
  // With a 30 s first pause: 30 s at the limit, 60 s one wrong password later, 120 s after that,
  // never above kMaxLoginPause.
  for (int i = kMaxWrongPasswords; i < e.wrong && pause < kMaxLoginPause; i++) pause *= 2;
  pause = std::min(pause, base::Duration(kMaxLoginPause));
  e.paused_until = now_() + pause;
}

void LoginGuard::Succeeded(std::string_view user_key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(user_key);
  if (it == entries_.end()) return;
  entry& e = it->second;
  if (e.pending > 0) e.pending--;
  e.wrong = 0;
  e.paused_until = {};
  // The entry stays while other attempts are pending, so their later calls still find it.
  if (e.pending == 0) entries_.erase(it);
}

void LoginGuard::Abandoned(std::string_view user_key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(user_key);
  if (it == entries_.end()) return;
  entry& e = it->second;
  if (e.pending > 0) e.pending--;
  // An abandoned attempt keeps the wrong count, so the entry stays while any wrong password is
  // recorded.
  if (e.pending == 0 && e.wrong == 0) entries_.erase(it);
}

void LoginGuard::Reset(std::string_view user_key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(user_key);
  if (it == entries_.end()) return;
  it->second.wrong = 0;
  it->second.paused_until = {};
  // Unlike Succeeded, this leaves pending untouched.
  if (it->second.pending == 0) entries_.erase(it);
}

// ---- BurstLimit ----

std::int64_t BurstLimit::Take(std::string_view key) {
  const auto now = now_();
  const double interval = std::chrono::duration<double>(interval_).count();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    MakeRoom(entries_, [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    // A new key starts with a full bucket; in a full table the key used longest ago is evicted.
    it = entries_.emplace(std::string(key), entry{static_cast<double>(burst_), now}).first;
  }
  entry& e = it->second;
  double elapsed = std::chrono::duration<double>(now - e.last).count();
  // Tokens refill at one per interval up to burst_. With burst 3 and interval 2 s, three takes at
  // once leave 0 tokens.
  e.tokens = std::min(static_cast<double>(burst_), e.tokens + elapsed / interval);
  e.last = now;
  if (e.tokens >= 1) {
    e.tokens -= 1;
    return 0;
  }
  // A refused take spends nothing and answers whole seconds to wait, at least 1: with 0 tokens and
  // 2 s intervals that is 2; one second later 0.5 tokens give 1.
  double wait = (1 - e.tokens) * interval;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait)));
}

// ---- Accounts ----

std::int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<Accounts> Accounts::New(std::string signing_key, std::string issuer,
                                        base::ClockPtr clock, UnixClock unix_now) {
  return std::shared_ptr<Accounts>(new Accounts(std::move(signing_key), std::move(issuer),
                                                std::move(clock), std::move(unix_now)));
}

void Accounts::SetPasswordIterations(int n) {
  iterations_.store(std::clamp(n, kMinPasswordIterations, kMaxVerifyIterations));
}

void Accounts::SetMaxWaitingLookups(int n) { max_waiting_.store(std::max(n, 1)); }

std::optional<WaitSlot> Accounts::TryWaitSlot(std::string_view client) {
  std::lock_guard lock(counts_mu_);
  // The node-wide bound is tested first, so a refusal there creates no per-client entry.
  if (waiting_.load() >= max_waiting_.load()) return std::nullopt;
  if (!client.empty()) {
    auto it = waiting_by_client_.find(client);
    if (it == waiting_by_client_.end()) {
      it = waiting_by_client_.emplace(std::string(client), 0).first;
    }
    if (it->second >= kMaxWaitingLookupsPerClient) return std::nullopt;
    it->second++;
  }
  waiting_++;
  // The slot keeps these accounts alive until it is given back.
  return WaitSlot([self = shared_from_this(), key = std::string(client)] {
    std::lock_guard lock(self->counts_mu_);
    self->waiting_--;
    if (key.empty()) return;
    auto it = self->waiting_by_client_.find(key);
    if (it != self->waiting_by_client_.end() && --it->second <= 0) {
      self->waiting_by_client_.erase(it);
    }
  });
}

int Accounts::WaitingLookups(std::string_view client) const {
  std::lock_guard lock(counts_mu_);
  auto it = waiting_by_client_.find(client);
  return it == waiting_by_client_.end() ? 0 : it->second;
}

std::optional<WaitSlot> Accounts::TryKeyDerivation() {
  int now = deriving_.load();
  do {
    // On failure compare_exchange_weak reloads `now`, so the bound is tested again against the
    // current count and is never passed.
    if (now >= kMaxKeyDerivations) return std::nullopt;
  } while (!deriving_.compare_exchange_weak(now, now + 1));
  return WaitSlot([self = shared_from_this()] { self->deriving_--; });
}

void Accounts::BeginLookupWatch(std::string_view flag) {
  std::lock_guard lock(counts_mu_);
  auto it = lookup_watches_.find(flag);
  if (it == lookup_watches_.end()) it = lookup_watches_.emplace(std::string(flag), 0).first;
  // Counts the lookups watching each flag; EndLookupWatch answers true only when the last one
  // ends, or for a flag never counted.
  it->second++;
}

bool Accounts::EndLookupWatch(std::string_view flag) {
  std::lock_guard lock(counts_mu_);
  auto it = lookup_watches_.find(flag);
  if (it == lookup_watches_.end()) return true;
  if (--it->second > 0) return false;
  lookup_watches_.erase(it);
  return true;
}

void Accounts::StartMaintainer(const base::Context& ctx) {
  // A weak pointer, so the thread never keeps the accounts alive; the loop ends when the context
  // is cancelled or the accounts are gone.
  std::weak_ptr<Accounts> weak = weak_from_this();
  // A thread of its own: the loop lives as long as the node and must
  // neither hold a pool thread nor ever be refused one.
  base::Spawn([weak, ctx, clock = clock_] {
    while (clock->SleepFor(ctx, std::chrono::seconds(kVeriCodeTickSec))) {
      auto self = weak.lock();
      if (!self) return;
      // The amount ticked equals the sleep, so codes age with the node clock.
      self->codes_.Tick(kVeriCodeTickSec);
    }
  });
}

// ---- token key file ----

std::pair<std::string, base::Error> LoadOrCreateTokenKey(const std::string& path) {
  auto [key, err] = env::LoadOrCreateSecretFile(path, [] {
    auto [made, err] = env::GetRandomString(64);
    if (err) return std::pair<std::string, base::Error>("", base::Errorf("make token key failed:{}", err));
    return std::pair<std::string, base::Error>(made, {});
  });
  if (err) return {"", err};
  // Any key shorter than 32 characters is refused.
  if (key.size() < 32) {
    return {"", base::Errorf("token key file {} holds fewer than 32 characters", path)};
  }
  return {key, {}};
}

}  // namespace velmor::biz
