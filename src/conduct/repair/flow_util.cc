/*
 * Helpers the repair flows share: splitting key lists, building units with a chosen set of fields,
 * reading local values typed by the schema, applying admission decisions, taking a record lock
 * with a bounded wait, and turning a flow's crash or errors into its result. UnitRepair carries
 * one received unit through its steps. Compare fills oldFields and diffFields. PrintCompared,
 * SaveOlderFields and AnswerNewerFields only read those lists, so Compare must run first.
 * AnswerNewerFields collects its result in diffUnits.
 */
#include "conduct/repair/flow_util.h"

#include "base/text.h"
#include "conduct/repair/unit_store.h"
#include "log/log.h"

namespace velmor::repair {

// Empty parts are skipped, so "a,,b," gives {"a","b"} and an empty text gives no keys.
std::vector<std::string> SplitKeys(std::string_view text) {
  std::vector<std::string> keys;
  for (std::string_view part : base::Split(text, ',')) {
    if (!part.empty()) keys.emplace_back(part);
  }
  return keys;
}

Unit WithFields(const Unit& unit, const std::vector<UnitField>& fields) {
  // The children list is always left out (nullopt), so the result carries fields only.
  return Unit{unit.Name, unit.Key, fields, std::nullopt};
}

std::optional<Unit> LoadLocalFields(const base::Context& ctx, const db::DB& store, const Unit& unit,
                                    const std::vector<UnitField>& fields) {
  // Fresh fields of the right types, whatever the received values were.
  Unit fresh = unit.Name == kResourceKind ? NewResourceUnit(unit.Key) : NewUserUnit(unit.Key);
  // No received value is copied: only the typed fields taken from `fresh` go into `local` before
  // loading.
  Unit local{unit.Name, unit.Key, {}, std::nullopt};
  for (const auto& f : fields) {
    // Received names that the fresh unit of that kind does not have are skipped silently.
    if (const UnitField* typed = FindField(fresh.Fields, f.Name)) local.Fields.push_back(*typed);
  }
  // No name matched, so there is nothing to read and no log line.
  if (local.Fields.empty()) return std::nullopt;
  auto [found, err] = LoadToUnit(ctx, store, &local);
  if (err || !found) {
    log::C(ctx, {{"error", err}, {"found", found}}).Warnf("read local data for diff fields failed");
    return std::nullopt;
  }
  return local;
}

bool Admitted(const base::Context& ctx, RepairScope& scope, const Unit& unit, const Admission& a) {
  // An admitted unit goes on without any log line.
  if (a.kind == Admission::kAdmit) return true;
  log::Fields fields{{"unit", KeyNameString(unit)},
                     {"topic", "user|" + scope.topic_key},
                     {"remotePeerId", scope.peer_id}};
  if (a.kind == Admission::kWait) {
    log::C(ctx, fields, {{"awaited", a.awaited}})
        .Infof("repair unit waits for a record not here yet");
    // The unit is copied into the scope; repairMan::resumeWaiting later moves these entries into
    // its shared WaitingUnits table.
    scope.waiting.emplace_back(a.awaited, unit);
  } else {
    log::C(ctx, fields, {{"reason", a.reason}}).Warnf("repair refuse unit");
  }
  return false;
}

std::pair<std::optional<RecordLocks::Guard>, base::Error> LockRecord(const base::Context& ctx,
                                                                     RepairScope& scope,
                                                                     const std::string& hk,
                                                                     const Unit& unit) {
  std::pair<std::optional<RecordLocks::Guard>, base::Error> result;
  // With no lock table both members stay empty, so the caller goes on with no guard and no error.
  if (scope.locks == nullptr) return result;
  RecordLocks::Guard guard = scope.locks->Lock(hk, scope.lock_wait);
  if (guard.Held()) {
    // The guard is moved into the result, so the record stays locked for as long as the caller
    // keeps it.
    result.first.emplace(std::move(guard));
  } else {
    result.second = base::Errorf("repair of record:{} is busy", hk);
    log::C(ctx, {{"error", result.second}, {"unit", KeyNameString(unit)}})
        .Warnf("repair gave up waiting for its record");
  }
  return result;
}

void FailOnCrash(flow::Flow& f) {
  // The previous handler is captured by value and still called first. `f` is captured by
  // reference, so the flow must outlive every run of its steps.
  f.CrashHandle = [&f, report = f.CrashHandle](const std::string& value, const std::string& stack) {
    if (report) report(value, stack);
    // An empty crash value still marks an error, using a default text.
    f.MarkError("crash", base::Error(value.empty() ? "step crashed" : value));
  };
}

std::pair<std::vector<Unit>, base::Error> FlowResult(const base::Context& ctx, const flow::Flow& f,
                                                     std::vector<Unit> units) {
  // Any marked error discards the units passed in, even those collected before the failing step.
  if (f.HasError()) {
    f.PrintErrors(ctx);
    return {{}, f.FirstError()};
  }
  return {std::move(units), {}};
}

void UnitRepair::Compare(const base::Context& ctx) {
  // `store` and `hk` pick the record whose LMTs the received unit is compared against.
  auto cmp = CompareLMT(ctx, store, hk, unit);
  oldFields = std::move(cmp.old_fields);
  diffFields = std::move(cmp.diff_fields);
}

void UnitRepair::PrintCompared(const base::Context& ctx, std::string_view word) const {
  log::C(ctx).Infof("{}({}) old units-----------{}", word, unit.Key, oldFields.size());
  PrintCompareFields(ctx, store, hk, WithFields(unit, oldFields));
  log::C(ctx).Infof("{}({}) diff units-----------{}", word, unit.Key, diffFields.size());
  PrintCompareFields(ctx, store, hk, WithFields(unit, diffFields));
}

bool UnitRepair::SaveOlderFields(const base::Context& ctx, std::string_view word) const {
  Unit update = WithFields(unit, oldFields);
  log::C(ctx, {{"unit", String(update)}}).Infof("repair {} update local", word);
  auto [written, err] = SaveUnit(ctx, store, update);
  if (err) {
    log::C(ctx, {{"error", err}, {"unit", KeyNameString(unit)}, {"fields", oldFields.size()}})
        .Errorf("repair update local data failed");
    return false;
  }
  // A write that returns no unit counts as zero fields. For example, 3 oldFields with nothing
  // returned logs "3 … 0", yet the method still answers true.
  std::size_t actual = written ? written->Fields.size() : 0;
  if (actual != oldFields.size()) {
    log::C(ctx).Warnf("repair should update local {} fields, but actual update {}",
                      oldFields.size(), actual);
  }
  return true;
}

void UnitRepair::AnswerNewerFields(const base::Context& ctx) {
  // Nothing is added when the record is missing or unreadable, or when no diff field exists for
  // the kind.
  if (auto local = LoadLocalFields(ctx, store, unit, diffFields)) {
    diffUnits.push_back(std::move(*local));
  }
}

}  // namespace velmor::repair
