// Small file helpers of the widget platform layer: whole-file reads with a
// size cap and atomic replacement (temporary file in the same directory,
// fsync, rename, fsync of the directory) so readers in other processes see
// the old or the new file, never a partial one. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace ow::widgetkit {

// Reads the whole file. Errors: "no_such_file", "file_too_large" (more than
// max_bytes), "read_failed". Coded errors carry the path in their cause.
// `spare_capacity` extra bytes are reserved past the end of the text (not
// part of it), for parsers that read a little beyond their input.
Result<std::string> ReadWholeFile(const std::filesystem::path& path, uint64_t max_bytes,
                                  size_t spare_capacity = 0);

// Replaces `path` with `data` atomically; the file gets `mode`. The directory
// must exist. Error: "write_failed".
Result<void> WriteFileAtomic(const std::filesystem::path& path, const std::string& data,
                             unsigned mode = 0600);

// Creates a directory and its parents with mode 0700 (existing ones are kept).
Result<void> MakeDirectories(const std::filesystem::path& dir);

// The user's XDG base directories: $XDG_x_HOME when absolute, else the home
// directory from the user database joined with the default. Absent without a
// home directory.
std::optional<std::filesystem::path> XdgDataHome();
std::optional<std::filesystem::path> XdgConfigHome();
// $XDG_RUNTIME_DIR when absolute, else the data home.
std::optional<std::filesystem::path> XdgRuntimeDir();
// The home directory recorded in the user database for the real user id.
std::optional<std::filesystem::path> UserHome();

}  // namespace ow::widgetkit
