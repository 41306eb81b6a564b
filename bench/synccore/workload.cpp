/*
 * Builds the synthetic edits the engine benchmarks run, from a fixed seed, and moves them to and
 * from a JSON file. The generator first draws the record ids, then emits the S1 writes and keeps
 * each write's id, so that the later scenarios can name the exact version they replace. All ids
 * come from one random stream, so the order of the draws is part of the output: adding or moving
 * one changes every id after it. The value digest is separate and reduces a folded view to one
 * comparable hash.
 */
#include "workload.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "json/digest.h"

namespace ow::bench {
namespace {

// Deterministic UUID-shaped identifiers: 36 bytes like the system's own.
class Ids {
 public:
  explicit Ids(uint64_t seed) : rng_(seed) {}
  std::string Next() {
    static const char* hex = "0123456789abcdef";
    std::string s(36, '-');
    for (int i = 0; i < 36; ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) continue;
      s[i] = hex[rng_() & 15];
    }
    return s;
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Ten task fields and a value generator for each that the task schema accepts.
const char* kFields[10] = {"title",   "details",  "completed", "priority",  "dueDate",
                           "dueTime", "rollover", "deleted",   "retracted", "createdAt"};

// The remainders keep values in range for any n. For n = 61 the date is 2027-02-06 and the time
// 13:01; days stop at 28, so each month has them.
std::string ValueFor(int field, uint64_t n) {
  switch (field) {
    case 0:
      return "Task " + std::to_string(n) + " buy milk and call the bank";
    case 1:
      return "Some details for task " + std::to_string(n);
    case 2:
      return n % 3 == 0 ? "true" : "false";
    case 3:
      return std::to_string(n % 5);
    case 4: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "2027-%02d-%02d", static_cast<int>(n % 12 + 1),
                    static_cast<int>(n % 28 + 1));
      return buf;
    }
    case 5: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(n % 24), static_cast<int>(n % 60));
      return buf;
    }
    case 6:
      return n % 2 ? "true" : "false";
    case 7:
      return "false";
    case 8:
      return "false";
    default:
      return std::to_string(1797000000000LL + static_cast<int64_t>(n));
  }
}

// Takes one id from the shared stream per call. `replaces` is set even when the list is empty, as
// for S1's first writes.
synccore::Operation MakeOp(Ids& ids, const std::string& record, int field, uint64_t n,
                           std::vector<std::string> replaces) {
  synccore::Operation op;
  op.id = ids.Next();
  op.record = record;
  op.kind = "task";
  op.field = kFields[field];
  op.value = ValueFor(field, n);
  op.replaces.emplace(replaces.begin(), replaces.end());
  return op;
}

}  // namespace

std::string ValueDigest(const std::vector<synccore::Record>& records) {
  std::vector<std::string> lines;
  for (const auto& r : records) {
    for (const auto& [field, versions] : r.fields) {
      lines.push_back(r.id + "\t" + field.str() + "\t" + r.Value(field).str());
    }
  }
  // Sorting makes the hash independent of the order of records and fields.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  return json::Sha256Hex(text);
}

Workload GenerateWorkload(int tasks) {
  Workload w;
  w.tasks = tasks;
  w.fields = 10;
  Ids ids(20261216);
  std::vector<std::string> records;
  for (int t = 0; t < tasks; ++t) records.push_back(ids.Next());
  // S1: every field of every task once; a task's ten fields share a change.
  std::vector<std::string> first(static_cast<size_t>(tasks) * 10);
  Batch batch;
  for (int t = 0; t < tasks; ++t) {
    for (int f = 0; f < 10; ++f) {
      synccore::Operation op = MakeOp(ids, records[t], f, t, {});
      // Flat index, ten slots per task: field 2 of task 3 is slot 32.
      first[static_cast<size_t>(t) * 10 + f] = op.id;
      batch.push_back(std::move(op));
      // 200 operations are 20 whole tasks, so 10,000 tasks give 500 batches. The clear returns the
      // moved-from batch to a known empty state before reuse.
      if (batch.size() == 200) w.s1.push_back(std::move(batch)), batch.clear();
    }
  }
  // Keeps a short last batch: 25 tasks give 200 operations, then 50.
  if (!batch.empty()) w.s1.push_back(std::move(batch)), batch.clear();

  // S3a: "completed" of the first 200 tasks; S3b: "title" of tasks 200..399.
  for (int t = 0; t < 200 && t < tasks; ++t) {
    w.s3a.push_back(MakeOp(ids, records[t], 2, t + 1, {first[t * 10 + 2]}));
  }
  for (int t = 200; t < 400 && t < tasks; ++t) {
    w.s3b.push_back({MakeOp(ids, records[t], 0, t + 7, {first[t * 10 + 0]})});
  }

  // S4a: both replicas overwrite every field, each replacing the S1 version.
  for (auto* side : {&w.s4a_left, &w.s4a_right}) {
    for (int t = 0; t < tasks; ++t) {
      for (int f = 0; f < 10; ++f) {
        // The offsets 11 and 13 make the two sides' titles differ, while rollover agrees because
        // both have the same parity.
        batch.push_back(MakeOp(ids, records[t], f, t + (side == &w.s4a_left ? 11 : 13),
                               {first[static_cast<size_t>(t) * 10 + f]}));
        if (batch.size() == 200) side->push_back(std::move(batch)), batch.clear();
      }
    }
    if (!batch.empty()) side->push_back(std::move(batch)), batch.clear();
  }

  // S4b: 1,549 replicas each replace the S1 title of task 0 concurrently.
  for (int r = 0; r < 1549; ++r) {
    // Needs at least one task. Every operation names the same S1 id and none names another, so
    // they all stay concurrent.
    w.s4b.push_back({MakeOp(ids, records[0], 0, 100000 + r, {first[0]})});
  }
  return w;
}

Result<Workload> ReadWorkload(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Plain("cannot read workload " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::Decode<Workload>(ss.str());
}

Result<void> WriteWorkload(const Workload& w, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json::Encode(w);
  // Closing flushes the buffer, so the check below also catches a late write failure.
  out.close();
  if (!out) return Error::Plain("cannot write workload " + path);
  return Ok();
}

}  // namespace ow::bench
