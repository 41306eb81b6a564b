// The two decoders of snapshot.json behind DecodeSnapshot and ReadSnapshot.
//
// DecodeSnapshotDirect parses the text with simdjson (which validates all of
// it) and fills the snapshot structs straight from the parser's tape: no
// document tree of our own, one copy of each kept string. It only ever
// accepts a text that the tree decoder accepts, with the same result:
// anything it does not handle itself (a type or key error, a lone surrogate
// escape or an integer beyond 64 bits, which the lenient reader repairs)
// makes it decline, so that the tree decoder gives the verdict and the
// error message.
//
// DecodeSnapshotTree is the reference: the generic JSON document tree of
// ow_json, walked by the key rules of snapshot.h.
//
// Both keep only the tasks their filter accepts: a task is decoded into one
// reused row and copied out only when kept, so a large file costs the
// parse and the kept rows, not a row per task.
//
// Thread-safe. Nothing decoded is kept between calls; the direct decoder
// keeps one idle parser for the next call when its buffers are small (texts
// of at most kKeptParserBytes), so a large file's buffers go with its read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "widgets/snapshot.h"

namespace ow::widgets {

// Bytes that the direct decoder may read past the end of its text; a caller
// that can leave this much spare capacity saves a padded copy.
size_t SnapshotPadding();

// The largest text whose parser is kept for the next call.
inline constexpr size_t kKeptParserBytes = 8u << 20;

// The snapshot, or nothing when the direct walk declines. `capacity` is how
// many bytes are readable from text.data() (at least text.size()); with less
// than text.size() + SnapshotPadding() the text is copied first.
std::optional<TaskSnapshot> DecodeSnapshotDirect(std::string_view text, size_t capacity,
                                                 const TaskFilter& keep = {});

// The reference decoder. Errors: "corrupt_file" with a cause naming the
// offending key or the JSON error.
Result<TaskSnapshot> DecodeSnapshotTree(std::string_view text, const TaskFilter& keep = {});

}  // namespace ow::widgets
