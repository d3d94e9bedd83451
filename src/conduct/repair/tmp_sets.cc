/*
 * Makes the names of three temporary store sets from the current time in nanoseconds, a random
 * text of five characters and an index from 1 to 3. The destructor clears each named set and only
 * logs a failure, so a step's sets are removed on every return path without throwing.
 */
#include "conduct/repair/tmp_sets.h"

#include <fmt/format.h>

#include <random>

#include "base/time_text.h"
#include "log/log.h"

namespace velmor::repair {

namespace {

std::string RandomText(std::size_t n) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // A thread_local engine is seeded once per thread, so steps running at the same time never share
  // generator state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kChars[pick(rng)]);
  return out;
}

}  // namespace

TmpSets::TmpSets(base::Context ctx, db::DB store) : ctx_(std::move(ctx)), store_(std::move(store)) {
  auto ns = base::Time::Now().UnixNano();
  std::string rnd = RandomText(5);
  for (int i = 1; i <= 3; ++i) names_.push_back(fmt::format("tmp|{}|{}|{}", ns, rnd, i));
}

TmpSets::~TmpSets() {
  for (const auto& name : names_) {
    auto [n, err] = store_.SClear(name);
    if (err) log::C(ctx_).Warnf("RepairSubs clear tmp set failed:{}, set:{}", err, name);
  }
}

}  // namespace velmor::repair
