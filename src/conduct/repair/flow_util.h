// Small helpers shared by the repair flows (internal to the module).
//
// Thread-safety: pure functions, or used by the one task running a flow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conduct/repair/repair_scope.h"
#include "conduct/repair/unit.h"
#include "conduct/repair/unit_owner.h"
#include "db/store.h"
#include "flow/flow.h"

namespace velmor::repair {

// The non-empty elements of the ","-separated `text`.
std::vector<std::string> SplitKeys(std::string_view text);

// A unit of `unit`'s kind and key holding `fields`.
Unit WithFields(const Unit& unit, const std::vector<UnitField>& fields);

// The local values and LMTs of the fields named in `fields` (of `unit`'s
// kind and key), each read by its schema type; nullopt, logged "read local
// data for diff fields failed", when the record cannot be read or is not
// here.
std::optional<Unit> LoadLocalFields(const base::Context& ctx, const db::DB& store, const Unit& unit,
                                    const std::vector<UnitField>& fields);

// The steps both repair flows share, over one received unit `unit` whose
// record lies in hash `hk`; `word` ("user", "res") starts their log lines.
struct UnitRepair {
  db::DB store;
  Unit unit;
  std::string hk;
  std::vector<UnitField> oldFields;   // received fields newer than ours: to write
  std::vector<UnitField> diffFields;  // our fields newer than received: to answer
  std::vector<Unit> diffUnits;        // the answer

  // Splits the received fields into oldFields and diffFields by LMT.
  void Compare(const base::Context& ctx);
  // Logs both lists field by field (never a password value).
  void PrintCompared(const base::Context& ctx, std::string_view word) const;
  // Writes oldFields; a failure or a short write is logged. Answers
  // whether the write went through.
  bool SaveOlderFields(const base::Context& ctx, std::string_view word) const;
  // Adds our values of diffFields to the answer.
  void AnswerNewerFields(const base::Context& ctx);
};

// Applies admission `a` to `unit` received in `scope`: a refused unit is
// logged "repair refuse unit" (warning naming the peer and the reason), one
// that waits is put aside in scope.waiting. Answers whether the repair of
// the unit goes on.
bool Admitted(const base::Context& ctx, RepairScope& scope, const Unit& unit, const Admission& a);

// Takes the lock of record `hk` for the repair of `unit` in `scope`
// (nullopt when the scope has no locks). Fails with "repair of record:H is
// busy" when the wait timed out, and logs that the repair gave up.
std::pair<std::optional<RecordLocks::Guard>, base::Error> LockRecord(const base::Context& ctx,
                                                                     RepairScope& scope,
                                                                     const std::string& hk,
                                                                     const Unit& unit);

// Makes a step that throws mark the error "crash" on `f` (after the flow's
// crash handler has reported it), so the flow fails instead of answering.
void FailOnCrash(flow::Flow& f);

// Logs the flow's errors; answers (nothing, first error) when one was
// marked, else (`units`, no error).
std::pair<std::vector<Unit>, base::Error> FlowResult(const base::Context& ctx, const flow::Flow& f,
                                                     std::vector<Unit> units);

}  // namespace velmor::repair
