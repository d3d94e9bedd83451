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
#include "conduct/repair/unit.h"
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

// Makes a step that throws mark the error "crash" on `f` (after the flow's
// crash handler has reported it), so the flow fails instead of answering.
void FailOnCrash(flow::Flow& f);

// Logs the flow's errors; answers (nothing, first error) when one was
// marked, else (`units`, no error).
std::pair<std::vector<Unit>, base::Error> FlowResult(const base::Context& ctx, const flow::Flow& f,
                                                     std::vector<Unit> units);

}  // namespace velmor::repair
