// The repair flows: how one received unit is merged into the local store
// and what is answered.
//
// doForRepairUser ("doForRepairUser": Prepare, WantUserByKey,
// WantUserByEmail, CompareLMT, DebugPrintCompareLMT, ReviseEmail,
// UpdateLocalData, UpdateDiffFields) answers wants for a user, reconciles
// the users bound to an e-mail address, and otherwise writes the received
// fields that are newer and answers with the local fields that are newer.
//
// doForRepairResource ("doForRepairResource": Prepare, WantResource,
// CompareTrash, CompareLMT, DebugPrintCompareLMT, ReviseParent,
// UpdateLocalData, UpdateDiffFields, RepairSubs) does the same for a
// resource, deciding deletion first (trashed on either side ends trashed on
// both), moving the resource to its newer parent and reconciling its direct
// children (one level: each child is repaired by a nested run without its
// own children).
//
// Before a flow runs, the unit must be one its topic may carry (see
// unit_owner.h): a refused unit is dropped with a warning naming the peer,
// and one that needs a record not here yet is put aside in `scope.waiting`
// (both answer nothing, no error). The flow then holds its record's lock
// (scope.locks) to the end, so two repairs of one record never interleave.
//
// Both answer (answer units, no error) or (nothing, the flow's first
// error); a unit of another kind gives (nothing, no error). Temporary sets
// ("tmp|<ns>|<random>|N") are removed when their step ends, also when it
// throws. A step that throws is caught by the flow engine and fails the
// flow.
//
// Thread-safety: each call builds its own flow; calls may run concurrently
// (the store decides each field by its LMT).
#pragma once

#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conduct/repair/repair_scope.h"
#include "conduct/repair/unit.h"
#include "db/resource.h"
#include "db/store.h"

namespace velmor::repair {

// Runs the user repair flow of `unit`, received in `scope`, against
// `store` (database 0).
std::pair<std::vector<Unit>, base::Error> doForRepairUser(const base::Context& ctx,
                                                          const db::DB& store, const Unit& unit,
                                                          RepairScope& scope);

// Runs the resource repair flow of `unit`, received in `scope`, against
// `store` (database 0); `on_trashed` is handed to the store's trash
// operation (may be empty).
std::pair<std::vector<Unit>, base::Error> doForRepairResource(const base::Context& ctx,
                                                              const db::DB& store, const Unit& unit,
                                                              const db::OnTrashedFunc& on_trashed,
                                                              RepairScope& scope);

}  // namespace velmor::repair
