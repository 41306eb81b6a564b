// AtomicJSON: replaces a small state file of the sync core with the canonical
// JSON of a value, atomically and durably.
//
// The text goes to ".sync-<random>" beside the target (mode 0600; missing
// directories are created 0700), is flushed to stable storage, renamed over
// the target, and the directory is flushed. After a crash the target holds
// the old or the new content, never a mix; at most a stray ".sync-" file is
// left. No lock: each user writes its own file under its own lock.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "json/bind.h"
#include "platform/files.h"

namespace ow::synccore {

// Writes `json_text` (already canonical JSON) as above.
Result<void> AtomicJSONText(const std::filesystem::path& path, std::string_view json_text,
                            platform::Files& files = platform::PosixFiles());

// Writes the canonical JSON of `value` as above.
template <typename T>
Result<void> AtomicJSON(const std::filesystem::path& path, const T& value,
                        platform::Files& files = platform::PosixFiles()) {
  return AtomicJSONText(path, json::Encode(value), files);
}

}  // namespace ow::synccore
