// The JSON texts of the units a node publishes, and their split into
// publications that fit the overlay's payload limit.
//
// A publication is normally one JSON array of units. An array longer than
// the overlay's limit would be refused whole, so it is split: the units are
// packed in order into arrays that fit, and a unit that does not fit with
// its children (a directory with many thousands of them) goes as the unit
// without them ("Subs":null, children not carried) followed by each child as
// a unit of its own, the form in which answers carry children too. Every
// publication is an ordinary unit array, so receivers need nothing new.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "conduct/repair/unit.h"

namespace velmor::repair {

// One unit encoded once: its JSON text and the parts a split needs.
struct UnitText {
  std::string text;               // the unit's JSON (as UnitJsonText)
  std::string bare;               // the unit without its children; empty when it has none
  std::vector<std::string> subs;  // each child's JSON, in order
};

// Encodes `unit`, its children once each. Throws nlohmann::json::type_error
// for text that is not UTF-8, as UnitsToJson does.
UnitText EncodeUnit(const Unit& unit);

// The JSON arrays that carry `units` in order, each at most `limit` bytes
// (one array when they fit together). A text that cannot fit even alone is
// left out and counted in `*dropped`.
std::vector<std::string> PackUnits(const std::vector<UnitText>& units, std::size_t limit,
                                   std::size_t* dropped);

}  // namespace velmor::repair
