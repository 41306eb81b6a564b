// The canonical JSON of one record (the bytes json::Encode writes for it),
// written without the generic binding: the digest and the database encode
// every version of a view.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/prefetch.h"
#include "synccore/model.h"

namespace ow::synccore::internal {

// The JSON of one record with its version lists as they stand, appended to
// `out`: the bytes json::Encode writes for it, which are the canonical form
// when each list is sorted by id (the digest's order; VersionsSorted() tells).
void AppendRecordJSON(std::string* out, const Record& record);
bool VersionsSorted(const Record& record);
// AppendRecordJSON for a record whose version lists may be out of order: when
// one is, appends nothing and returns false. One walk over the record instead
// of VersionsSorted's and the encoder's.
bool AppendSortedRecordJSON(std::string* out, const Record& record);

// Asks for what encoding the records after `*records[i]` will read, in steps:
// the field list of the record three ahead, the version lists of the one two
// ahead and the texts of the next one (each step reads only what the step
// before asked for). A record's texts lie wherever the operations that wrote
// them were decoded, so without this the encoder waits for memory at every
// version. `at(k)` gives the k-th record or nullptr past the end.
template <typename At>
void PrefetchRecordsAhead(At at, size_t i) {
  if (const Record* r = at(i + 3)) {
    // A field entry (name and version list) is 32 bytes: two to a line.
    static_assert(sizeof(*r->fields.begin()) == 32);
    const auto* fields = std::to_address(r->fields.begin());
    for (size_t k = 0; k < r->fields.size(); k += 2) PrefetchLine(fields + k);
    PrefetchLine(r->id.data());
  }
  if (const Record* r = at(i + 2)) {
    for (const auto& field : r->fields) PrefetchLine(field.second.data());
  }
  if (const Record* r = at(i + 1)) {
    for (const auto& field : r->fields) {
      for (const Version& v : field.second) {
        PrefetchLine(v.id.data());
        PrefetchLine(v.value.data());
      }
    }
  }
}

}  // namespace ow::synccore::internal
