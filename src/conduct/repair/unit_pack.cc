/*
 * Encodes each unit once, keeping its text without children and each child's text, then packs
 * these texts into JSON arrays within a byte limit. PackUnits falls back to the bare text plus the
 * children's texts only for a unit too large to fit whole.
 */
#include "conduct/repair/unit_pack.h"

#include <string_view>

namespace velmor::repair {

namespace {

// How a unit's JSON ends when it carries no children: "Subs" is its last key.
constexpr std::string_view kNoSubsTail = "null}";

}  // namespace

UnitText EncodeUnit(const Unit& unit) {
  UnitText out;
  if (!unit.Subs) {
    out.text = UnitJsonText(unit);
    return out;
  }
  out.bare = UnitJsonText(Unit{unit.Name, unit.Key, unit.Fields, std::nullopt});
  out.subs.reserve(unit.Subs->size());
  std::size_t size = out.bare.size() + 2;
  for (const auto& sub : *unit.Subs) {
    out.subs.push_back(EncodeUnit(sub).text);
    size += out.subs.back().size() + 1;
  }
  // The children's array takes the place of the null at the end.
  out.text.reserve(size);
  // Cutting the bare text's closing "null}" and appending the array gives "Subs":[A,B]}; an empty
  // list gives "Subs":[]}, which stays distinct from null.
  out.text.append(out.bare, 0, out.bare.size() - kNoSubsTail.size());
  out.text.push_back('[');
  for (std::size_t i = 0; i < out.subs.size(); ++i) {
    if (i > 0) out.text.push_back(',');
    out.text += out.subs[i];
  }
  out.text += "]}";
  return out;
}

std::vector<std::string> PackUnits(const std::vector<UnitText>& units, std::size_t limit,
                                   std::size_t* dropped) {
  std::vector<std::string> payloads;
  std::string current = "[";
  auto add = [&](const std::string& text) {
    // A text needs its two brackets: with limit 100, a 99-byte text is dropped. *dropped is only
    // incremented, so the caller sets it first.
    if (text.size() + 2 > limit) {
      ++*dropped;
      return;
    }
    // Counts a comma and the closing bracket. With limit 100, a current array of 61 bytes plus a
    // 40-byte text needs 103, so the array is closed at 62 bytes.
    if (current.size() > 1 && current.size() + 1 + text.size() + 1 > limit) {
      current.push_back(']');
      payloads.push_back(std::move(current));
      current = "[";
    }
    if (current.size() > 1) current.push_back(',');
    current += text;
  };
  for (const auto& u : units) {
    if (u.text.size() + 2 <= limit || u.bare.empty()) {
      add(u.text);
      continue;
    }
    add(u.bare);
    for (const auto& sub : u.subs) add(sub);
  }
  if (current.size() > 1) {
    current.push_back(']');
    payloads.push_back(std::move(current));
  }
  return payloads;
}

}  // namespace velmor::repair
