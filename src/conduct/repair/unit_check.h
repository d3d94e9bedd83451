// Received units: giving decoded values their field types, and refusing
// what no honest peer sends.
//
// A unit decoded from a peer's message holds generic values (text, whole
// numbers, other JSON). ReviseUnitsValueType converts each value to the
// type of its field by name; CheckReceivedUnits then keeps only what the
// repair flows may act on: fields the unit's kind defines, with values of
// their field's type, a "Key" field naming the unit's own key (or a want),
// LMTs not too far ahead of this node's clock (such a field could never be
// overwritten again on any node), and units no deeper than one level of
// children.
//
// Thread-safety: pure functions apart from log lines.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time_text.h"
#include "conduct/repair/unit.h"

namespace velmor::repair {

// Converts the generic values of known fields to their field types (User:
// Level, Trash, the times, LastAccessEntry, QuickEntries; Resource: Kind,
// Size, Trash, the times; children too). A value that does not convert is
// logged "2 revise user unit field failed:E, Name:N, Value:V" ("2 revise res
// unit field failed:...") and keeps its generic value. Units of another
// kind are left alone.
void ReviseUnitsValueType(const base::Context& ctx, std::vector<Unit>* units);

// The units of `units` that the repair may handle, fields dropped as
// described in the file comment (each drop logged as a warning naming
// `peer_id`). A field whose LMT lies more than `max_future` after `now` is
// dropped; a unit whose children carry children of their own is refused
// whole.
std::vector<Unit> CheckReceivedUnits(const base::Context& ctx, std::vector<Unit> units,
                                     std::string_view peer_id, const base::Time& now,
                                     std::chrono::seconds max_future);

}  // namespace velmor::repair
