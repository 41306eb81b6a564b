// Widget command files: what a widget leaves in "commands" of the widget
// directory when the user ticks or unticks a task, and how the helper reads
// them.
//
// A command file is a regular file (not a directory, not a symbolic link)
// whose name ends in ".json", holding one Command. Files are taken in
// ascending byte order of their names, at most kMaxCommandsPerPass a pass.
// Reading never follows a symbolic link and never blocks on a special file
// swapped in after the listing.
//
// The widget extension can write to the widget directory, so it can also
// replace "commands" with a link to any directory of the user's. The
// directory is therefore opened once without following a link (CommandDir),
// and every look-up, read, rename and removal of a pass is made relative to
// that descriptor: a link put in its place is refused, and a swap during the
// pass does not redirect anything.
//
// Pure checks plus small file reads; thread-compatible.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "json/bind.h"

namespace ow::helper {

inline constexpr char kCommandsDir[] = "commands";
inline constexpr char kAppliedFile[] = "applied.json";
inline constexpr char kRejectedSuffix[] = ".rejected";
inline constexpr size_t kMaxCommandsPerPass = 100;
inline constexpr uint64_t kMaxCommandBytes = 65536;
inline constexpr size_t kMaxApplied = 1000;

struct Command {
  int64_t version = 0;     // must be 1
  std::string id;          // matches ^[a-zA-Z0-9-]{16,128}$
  std::string action;      // must be "complete"
  std::string task_id;     // 16 to 128 bytes
  bool completed = false;  // true: complete; false: restore
};

// True when the whole text matches ^[a-zA-Z0-9-]{16,128}$.
bool ValidIdentifier(std::string_view text);

// An open commands directory. Move-only; the destructor closes it.
class CommandDir {
 public:
  // Opens `dir` with O_DIRECTORY | O_NOFOLLOW: a symbolic link (even to a
  // directory) fails "open failed: Not a directory", a
  // missing directory "open failed: No such file or directory".
  static Result<CommandDir> Open(const std::filesystem::path& dir);
  CommandDir(CommandDir&& other) noexcept;
  CommandDir& operator=(CommandDir&& other) noexcept;
  CommandDir(const CommandDir&) = delete;
  CommandDir& operator=(const CommandDir&) = delete;
  ~CommandDir();

  // The command files' names (see ListCommandFiles).
  Result<std::vector<std::string>> List(size_t limit = kMaxCommandsPerPass) const;
  // Reads and checks the command file `name` (see ReadCommand).
  Result<Command> Read(const std::string& name) const;
  // Renames `name` to `name` + kRejectedSuffix, in this directory.
  Result<void> Reject(const std::string& name) const;
  // Removes the file `name` of this directory.
  Result<void> Remove(const std::string& name) const;

 private:
  explicit CommandDir(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The names of the command files in `dir` (regular files, not links, named
// "*.json"), sorted bytewise, at most `limit`. An error when the directory
// cannot be opened as CommandDir::Open does or cannot be listed.
Result<std::vector<std::string>> ListCommandFiles(const std::filesystem::path& dir,
                                                  size_t limit = kMaxCommandsPerPass);

// Reads and checks one command file: its status cannot be read, it is not a
// regular file, it is larger than kMaxCommandBytes, it does not decode as a
// Command, or a rule above fails: an error (the file is then rejected).
Result<Command> ReadCommand(const std::filesystem::path& path);

// Checks the rules of a decoded command.
Result<void> CheckCommand(const Command& c);

// Decodes and checks a command file's text.
Result<Command> ParseCommand(std::string_view text);

}  // namespace ow::helper

template <>
struct ow::json::Binding<ow::helper::Command> {
  using T = ow::helper::Command;
  static constexpr auto fields = std::make_tuple(
      Member("version", &T::version), Member("id", &T::id), Member("action", &T::action),
      Member("taskId", &T::task_id), Member("completed", &T::completed));
};
