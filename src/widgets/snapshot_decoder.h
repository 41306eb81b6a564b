// The decoder of snapshot.json behind DecodeSnapshot and ReadSnapshot: one
// pass of a JsonStream over the text, by the key rules of snapshot.h and the
// member tables of snapshot_members.h. Each task is decoded into one reused
// row and handed to the sink, so memory is the stream's window plus what the
// sink keeps, whatever the size of the file.
//
// The verdict and the message are those of the generic JSON tree decoded by
// the same rules: a text is checked whole (JSON errors first), then the root
// members in the order version, revision, locale, tasks, tags; within a
// list, the first row in error counts, and within a row the first member of
// its table. A repeated member takes its last value, errors included, so an
// earlier "tasks" list in error does not count when a later one is sound.
//
// When the locale comes only after the tasks (or changes after them), the
// tasks are read a second time from `reopen` so that the sink's last Begin()
// has the snapshot's locale. Thread-compatible.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "widgets/json_stream.h"
#include "widgets/snapshot.h"

namespace ow::widgets {

// A source of the same text from byte `offset` on.
using ReopenSource = std::function<Result<std::unique_ptr<ByteSource>>(uint64_t offset)>;

struct DecodedSnapshot {
  TaskSnapshot snapshot;  // without tasks: they went to the sink
  int64_t shown = 0;      // tasks for which the sink's Add() returned true
};

// Errors: "corrupt_file" with a cause naming the JSON error or the offending
// key; errors of the source unchanged. REQUIRES: sink not null.
Result<DecodedSnapshot> DecodeSnapshotStream(ByteSource* source, const ReopenSource& reopen,
                                             TaskSink* sink,
                                             size_t window = JsonStream::kDefaultWindow);

}  // namespace ow::widgets
