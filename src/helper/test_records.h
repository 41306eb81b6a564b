// Test support: records built from field/value pairs, one version each.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "synccore/model.h"

namespace ow::helper::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds a record by storing one version per pair, with an id derived from its inputs: record "r1"
// with title "A" gets "op-r1-title=A". A name listed twice keeps its last value, since the
// assignment replaces the list.
inline synccore::Record MakeRecord(const std::string& id, const std::string& kind,
                                   const Fields& fields) {
  synccore::Record r;
  r.id = id;
  r.kind = kind;
  for (const auto& [name, value] : fields) {
    r.fields[name] = {
        synccore::Version{"op-" + id + "-" + name + "=" + value, value, "alice", std::nullopt}};
  }
  return r;
}

inline synccore::Record MakeTask(const std::string& id, const Fields& fields) {
  return MakeRecord(id, "task", fields);
}

}  // namespace ow::helper::testing
