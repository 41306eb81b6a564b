/*
 * Reads command-line arguments into Flags and reports the outcome as a FlagOutcome, with a message
 * on error. ParseFlags walks the arguments in order and stores each value through the pointer
 * Lookup returns. It stops without error at the first argument that is not a flag, so args must
 * not begin with the program's name.
 */
#include "helper/flags.h"

namespace ow::helper {
namespace {

// Points into f, so the caller can assign the value directly; null means an unknown name.
std::string* Lookup(Flags& f, const std::string& name) {
  if (name == "data-dir") return &f.data_dir;
  if (name == "widget-dir") return &f.widget_dir;
  if (name == "platform") return &f.platform;
  return nullptr;
}

}  // namespace

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -data-dir string\n"
         "    \tprivate synchronization directory\n"
         "  -platform string\n"
         "    \tsource platform: macos or windows (default \"macos\")\n"
         "  -widget-dir string\n"
         "    \tshared widget snapshot directory\n";
}

FlagOutcome ParseFlags(const std::vector<std::string>& args) {
  FlagOutcome out;
  auto fail = [&](std::string message) {
    out.kind = FlagOutcome::Kind::kError;
    out.message = std::move(message);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: the flags end here
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    // Splits at the first "=": "-data-dir=/a=b" gives "/a=b". With "-data-dir=" the value is empty
    // but present, so the next argument is not consumed.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    std::string* target = Lookup(out.flags, name);
    if (target == nullptr) {
      if (name == "help" || name == "h") {
        out.kind = FlagOutcome::Kind::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken as the value even if it begins with "-".
      value = args[++i];
    }
    *target = value;
  }
  return out;
}

}  // namespace ow::helper
