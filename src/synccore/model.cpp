#include "synccore/model.h"

#include "json/ids.h"

namespace ow::synccore {

const SharedText& Record::Value(std::string_view field) const {
  auto it = fields.find(field);
  if (it == fields.end() || it->second.empty()) return SharedText::Empty();
  // The projection keeps each list sorted, so this is the first version; the
  // scan keeps the answer right for lists that arrived unsorted (decoded JSON).
  const Version* best = &it->second.front();
  for (const Version& v : it->second) {
    if (std::string_view(v.id) < std::string_view(best->id)) best = &v;
  }
  return best->value;
}

bool SameOperation(const Operation& a, const Operation& b) {
  // Equal members always encode alike; otherwise the texts decide, because the
  // encoder maps distinct invalid byte sequences to the same replacement text.
  if (a == b) return true;
  return json::Encode(a) == json::Encode(b);
}

std::string RandomID() { return json::RandomHexID(24); }

}  // namespace ow::synccore
