// The walk over replacement chains that decides whether new operations may
// replace what they name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.h"
#include "synccore/id_tables.h"
#include "synccore/model.h"
#include "synccore/projection_errors.h"

namespace ow::synccore::internal {

struct NoLookAhead {
  void operator()(const Operation&) const {}
};

// The walk over replacement chains shared by the fold and the full check:
// every new operation's replaced identifiers must name an accepted operation
// on the same record, kind and field; chains through new operations must not
// form a cycle. `find_new(id)` gives the index of a new operation or -1;
// `find_old(id)` an operation accepted earlier, or nullptr; `ahead(op)` is
// told of the operation kLookAhead places after the next one walked from,
// so that it can prefetch what the look-ups of its replaced ids will read.
template <typename FindNew, typename FindOld, typename Ahead = NoLookAhead>
Result<void> CheckReplacements(const std::vector<const Operation*>& fresh, FindNew find_new,
                               FindOld find_old, Ahead ahead = {}) {
  enum : uint8_t { kUnvisited, kInProgress, kDone };
  std::vector<uint8_t> state(fresh.size(), kUnvisited);
  struct Frame {
    size_t op;
    size_t next;
  };
  std::vector<Frame> stack;
  for (size_t start = 0; start < fresh.size(); ++start) {
    if (start + kLookAhead < fresh.size()) ahead(*fresh[start + kLookAhead]);
    if (state[start] != kUnvisited) continue;
    state[start] = kInProgress;
    stack.push_back({start, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const Operation& op = *fresh[top.op];
      const size_t count = op.replaces ? op.replaces->size() : 0;
      if (top.next == count) {
        state[top.op] = kDone;
        stack.pop_back();
        continue;
      }
      const SharedText& target_id = (*op.replaces)[top.next++];
      ptrdiff_t j = find_new(target_id);
      const Operation* target = j >= 0 ? fresh[j] : find_old(target_id);
      if (target == nullptr || target->record != op.record || target->kind != op.kind ||
          target->field != op.field) {
        return Error::Plain(projection_errors::kInvalidReplacement);
      }
      if (j < 0) continue;  // accepted before: its chain was checked then
      if (state[j] == kInProgress) return Error::Plain(projection_errors::kCyclicReplacement);
      if (state[j] == kUnvisited) {
        state[j] = kInProgress;
        stack.push_back({static_cast<size_t>(j), 0});
      }
    }
  }
  return Ok();
}

}  // namespace ow::synccore::internal
