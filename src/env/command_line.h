// The node's command line: -appconf, the configuration file's path (default
// "conf/app.conf", relative to the working directory), and the switch
// -print-network-key, which prints the node's network key and exits.
//
// Options are read as the usual single-dash flag syntax does: "-appconf X",
// "-appconf=X", "--appconf X" and "--appconf=X"; "--" or the first word that
// is not an option ends them. "-h" and "-help" ask for the usage text.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmor::env {

inline constexpr std::string_view kDefaultAppConf = "conf/app.conf";

struct CommandLine {
  std::string AppConf = std::string(kDefaultAppConf);
  std::vector<std::string> Args;  // words after the options
  bool Help = false;              // "-h" or "-help" was given
  bool PrintNetworkKey = false;   // "-print-network-key" was given
};

// Parses the words after the program name. Errors: "flag provided but not
// defined: -x", "flag needs an argument: -appconf", "bad flag syntax: ---x".
// The caller prints the error and Usage and ends with exit code 2 (0 for Help).
std::pair<CommandLine, base::Error> ParseCommandLine(const std::vector<std::string>& args);
std::pair<CommandLine, base::Error> ParseCommandLine(int argc, const char* const* argv);

// The usage text for `program`:
// "Usage of <program>:\n  -appconf string\n    \tapp.conf (default \"conf/app.conf\")\n"
// followed by the -print-network-key switch.
std::string Usage(std::string_view program);

}  // namespace velmor::env
