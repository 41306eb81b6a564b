#pragma once

// An SQLite file layer over the platform's default one that gathers the
// frames a commit appends to the write-ahead log into large writes.
//
// SQLite writes each log frame as two small writes (a 24-byte header and the
// page); a commit of a few thousand pages is then thousands of system calls,
// which on a first sync of 25 MB cost more than copying the bytes. This layer
// keeps consecutive appends to a "-wal" file in a buffer of up to 64 KiB and
// hands them to the file in one write when the buffer fills, when a write
// lands elsewhere, and before every read, size query, truncation, file
// control, sync and close. Every other file passes straight through.
//
// A commit is durable once the log is synced, and the sync writes the buffer
// first, so the layer changes no guarantee for connections that sync every
// commit (synchronous=FULL, as the sync database runs). Without that sync the
// last frames would stay in the buffer until the next one, out of sight of
// other connections: do not use it for a connection that does not sync.

#include <sqlite3.h>

#include <cstdint>

namespace ow::synccore {

// Registers the layer once (not as the default) and returns its name for
// sqlite3_open_v2; null when SQLite has no default file layer to wrap.
const char* CombinedWalVfs();

// Largest run of appends kept before it is written. SQLite's own file layer
// writes at most 128 KiB per call.
inline constexpr int kCombinedWalBuffer = 1 << 16;

}  // namespace ow::synccore
