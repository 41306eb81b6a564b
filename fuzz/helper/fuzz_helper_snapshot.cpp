// snapshot.json as the helper loads it at start: arbitrary bytes decoded; a
// loaded snapshot is written again and must load back to the same value, and
// projecting nothing over it must work.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snapshot = ow::helper::DecodeSnapshot(text);
  if (!snapshot.ok()) return 0;
  std::string again = ow::helper::FileJSON(*snapshot);
  auto back = ow::helper::DecodeSnapshot(again);
  if (!back.ok()) std::abort();
  if (ow::helper::FileJSON(*back) != again) std::abort();
  ow::helper::Projection p = ow::helper::Project({}, *snapshot);
  if (p.snapshot.revision < snapshot->revision) std::abort();
  return 0;
}
