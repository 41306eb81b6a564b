// The engine benchmarks' workload: operations only, so that our benchmark and
// the peers' scripts (bench/peers) fold exactly the same edits.
//
// File format (one JSON object, canonical writer):
//   {"tasks": 10000, "fields": 10,
//    "s1":   [[op, ...] x 500],   10,000 tasks x 10 fields in changes of 200
//    "s3a":  [op x 200],          one change: 200 fields overwritten
//    "s3b":  [[op] x 200],        200 one-operation changes
//    "s4aLeft":  [[op...] x 500], replica L overwrites all 100,000 fields
//    "s4aRight": [[op...] x 500], replica R overwrites them too, concurrently
//    "s4b":  [[op] x 1549]}       1,549 replicas set the same field
// An op is the Operation JSON form ("id", "record", "kind", "field",
// "value", "replaces"). Overwrites list the version they replace, as a writer
// that holds it does. The generator is deterministic (fixed seed).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "json/bind.h"
#include "synccore/model.h"

namespace ow::bench {

using Batch = std::vector<synccore::Operation>;

struct Workload {
  int tasks = 0;
  int fields = 0;
  std::vector<Batch> s1;
  Batch s3a;
  std::vector<Batch> s3b;
  std::vector<Batch> s4a_left;
  std::vector<Batch> s4a_right;
  std::vector<Batch> s4b;
};

Workload GenerateWorkload(int tasks = 10000);

// The digest the peers' script prints for its materialised document: SHA-256
// of the sorted lines "record\tfield\tvalue" of every field's winning value.
std::string ValueDigest(const std::vector<synccore::Record>& records);
Result<Workload> ReadWorkload(const std::string& path);
Result<void> WriteWorkload(const Workload& w, const std::string& path);

}  // namespace ow::bench

template <>
struct ow::json::Binding<ow::bench::Workload> {
  using T = ow::bench::Workload;
  static constexpr auto fields = std::make_tuple(
      Member("tasks", &T::tasks), Member("fields", &T::fields), Member("s1", &T::s1),
      Member("s3a", &T::s3a), Member("s3b", &T::s3b), Member("s4aLeft", &T::s4a_left),
      Member("s4aRight", &T::s4a_right), Member("s4b", &T::s4b));
};
