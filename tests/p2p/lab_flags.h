// Command-line flags of the NAT lab program: "--name value" pairs and bare
// switches, read once at start.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"

namespace velmor::p2p::lab {

class Flags {
 public:
  // Every argument that starts with "--" is a flag; it takes the next
  // argument as its value unless that one is a flag too.
  Flags(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
      std::string arg = argv[i];
      if (arg.rfind("--", 0) != 0) {
        bad_.push_back(arg);
        continue;
      }
      std::string value;
      if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) value = argv[++i];
      values_[arg.substr(2)] = value;
    }
  }
  bool Has(const std::string& name) const { return values_.count(name) > 0; }
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  int GetInt(const std::string& name, int fallback) const {
    auto text = Get(name);
    return text.empty() ? fallback : std::atoi(text.c_str());
  }
  // Arguments that were not flags or values.
  const std::vector<std::string>& Stray() const { return bad_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> bad_;
};

// "a,b,c" as a list; "" as an empty one.
inline std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  for (auto piece : base::Split(text, ',')) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

}  // namespace velmor::p2p::lab
