// The helper's command line: "data-dir", "widget-dir" and "platform", parsed
// the way the usual flag packages do: a flag is "-name" or "--name", its
// value either after "=" or as the next argument; "--" or the first argument
// that is not a flag ends the flags; "-h", "-help" (or with two dashes) ask
// for the usage.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace ow::helper {

struct Flags {
  std::string data_dir;            // private synchronization directory
  std::string widget_dir;          // shared widget snapshot directory
  std::string platform = "macos";  // source platform
};

// What the program does with a command line.
struct FlagOutcome {
  enum class Kind { kRun, kHelp, kError };
  Kind kind = Kind::kRun;
  Flags flags;
  // kError: the complaint ("flag provided but not defined: -x").
  std::string message;
};

// `args` without the program name.
FlagOutcome ParseFlags(const std::vector<std::string>& args);

// The usage text, ending in a line feed.
std::string Usage(const std::string& program);

}  // namespace ow::helper
