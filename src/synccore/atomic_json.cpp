/*
 * Passes the text unchanged to the platform layer's synced atomic write and returns its result.
 */
#include "synccore/atomic_json.h"

namespace ow::synccore {

Result<void> AtomicJSONText(const std::filesystem::path& path, std::string_view json_text,
                            platform::Files& files) {
  return platform::WriteAtomicSynced(files, path, json_text);
}

}  // namespace ow::synccore
