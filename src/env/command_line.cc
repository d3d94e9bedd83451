/*
 * Parses the node's options in single-dash flag style, word by word, until "--", a lone "-" or a
 * word not starting with '-'; the words left go to Args. An unknown name, a value on
 * -print-network-key or a missing -appconf argument stops at once, returning the partly filled
 * record with an error.
 */
#include "env/command_line.h"

#include <fmt/format.h>

namespace velmor::env {

std::pair<CommandLine, base::Error> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  std::size_t i = 0;
  for (; i < args.size(); i++) {
    std::string_view word = args[i];
    // A word shorter than two characters, such as "-", is positional.
    if (word.size() < 2 || word[0] != '-') break;
    if (word == "--") {
      i++;
      break;
    }
    std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
    // "---x" leaves "-x" and "-=x" leaves "=x"; both are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {out, base::Errorf("bad flag syntax: {}", word)};
    }
    std::string_view value;
    bool has_value = false;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      out.Help = true;
      // Reported as an error so the caller stops; Help picks exit code 0.
      return {out, base::Error("flag: help requested")};
    }
    if (name == "print-network-key") {
      if (has_value) return {out, base::Errorf("bad flag syntax: {}", word)};
      out.PrintNetworkKey = true;
      continue;
    }
    if (name != "appconf") return {out, base::Errorf("flag provided but not defined: -{}", name)};
    if (!has_value) {
      if (i + 1 >= args.size()) return {out, base::Errorf("flag needs an argument: -{}", name)};
      // Consumes the next word; e.g. {"-appconf","a.conf","run"} gives AppConf "a.conf" and Args
      // {"run"}.
      value = args[++i];
    }
    // "-appconf=" sets an empty path.
    out.AppConf = std::string(value);
  }
  out.Args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {out, {}};
}

std::pair<CommandLine, base::Error> ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return ParseCommandLine(args);
}

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n  -appconf string\n    \tapp.conf (default \"{}\")\n"
      "  -print-network-key\n    \tprint this node's network key and exit\n",
      program, kDefaultAppConf);
}

}  // namespace velmor::env
