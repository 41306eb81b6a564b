// The records digest: SHA-256 of the canonical JSON list of records, sorted by
// id with every version list sorted by version id.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "synccore/model.h"

struct evp_md_ctx_st;

namespace ow::synccore {

// The digest of a record list: SHA-256, as 64 lower-case hex digits, of the
// canonical JSON of the records sorted by id, each with its version lists
// sorted by version id. Independent of the order of the input. The empty list
// gives the digest of "[]".
std::string RecordsDigest(const std::vector<Record>& records);

namespace internal {

// SHA-256 of the canonical JSON list of records, fed one record at a time
// (each added whole, or appended to buffer() and closed with EndRecord()),
// hashed in 64 KiB pieces so that the list is never held as one text.
class DigestWriter {
 public:
  // A hash state saved by Mark(): immutable, so copies of a cache share it.
  using State = std::shared_ptr<const evp_md_ctx_st>;

  DigestWriter();
  // Goes on from `state`, saved by Mark() when `records` records were in.
  DigestWriter(const State& state, size_t records);
  ~DigestWriter();
  DigestWriter(const DigestWriter&) = delete;
  DigestWriter& operator=(const DigestWriter&) = delete;

  // Where the next record's encoding is appended.
  std::string& buffer() { return buffer_; }
  void EndRecord();
  // One record's encoding, made before.
  void AddRecord(std::string_view encoded);
  // The hash of everything so far (the separator after the last record
  // included), to go on from later.
  State Mark();
  size_t records() const { return records_; }
  // The digest as 64 lower-case hex digits. Call once.
  std::string FinishHex();

 private:
  static constexpr size_t kChunk = 1 << 16;
  void Flush();

  evp_md_ctx_st* ctx_;
  std::string buffer_;
  size_t records_ = 0;
};

}  // namespace internal
}  // namespace ow::synccore
