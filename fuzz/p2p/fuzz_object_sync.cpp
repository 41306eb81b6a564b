// Object-sync messages: the bounded decoder, and the round trip of what it
// accepts.
#include <cstdlib>

#include "p2p/space/object_sync.h"

using namespace ow::p2p::space;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = DecodeObjectSync({data, size});
  if (!m.ok()) return 0;
  std::string bytes = EncodeObjectSync(*m);
  auto back = DecodeObjectSync({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  // A failed decode short-circuits first, so back is never dereferenced without a value. Comparing
  // the change counts here also keeps the index into back->changes in range in the loop below.
  if (!back.ok() || back->kind != m->kind || back->space_id != m->space_id ||
      back->tree_id != m->tree_id || back->heads != m->heads || back->space_ids != m->space_ids ||
      back->changes.size() != m->changes.size()) {
    std::abort();
  }
  // Order matters: the same changes in another sequence would abort.
  for (size_t i = 0; i < m->changes.size(); ++i) {
    if (back->changes[i].id != m->changes[i].id ||
        back->changes[i].raw_change != m->changes[i].raw_change) {
      std::abort();
    }
  }
  return 0;
}
