#include "synccore/records_digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include "json/digest.h"
#include "json/encoding.h"
#include "synccore/record_writer.h"

namespace ow::synccore {

namespace internal {

DigestWriter::DigestWriter() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, json::Sha256Method(), nullptr);
  buffer_.reserve(kChunk + 4096);
  buffer_.push_back('[');
}

DigestWriter::DigestWriter(const State& state, size_t records)
    : ctx_(EVP_MD_CTX_new()), records_(records) {
  EVP_MD_CTX_copy_ex(ctx_, state.get());
  buffer_.reserve(kChunk + 4096);
}

DigestWriter::~DigestWriter() { EVP_MD_CTX_free(ctx_); }

DigestWriter::State DigestWriter::Mark() {
  Flush();
  std::shared_ptr<evp_md_ctx_st> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_MD_CTX_copy_ex(copy.get(), ctx_);
  return copy;
}

void DigestWriter::EndRecord() {
  ++records_;
  if (buffer_.size() >= kChunk) Flush();
  // The separator of the next record, if there is one.
  buffer_.push_back(',');
}

void DigestWriter::AddRecord(std::string_view encoded) {
  // Hashed where it lies: copying kept encodings into the buffer would cost
  // as much as hashing them.
  Flush();
  EVP_DigestUpdate(ctx_, encoded.data(), encoded.size());
  EndRecord();
}

void DigestWriter::Flush() {
  EVP_DigestUpdate(ctx_, buffer_.data(), buffer_.size());
  buffer_.clear();
}

std::string DigestWriter::FinishHex() {
  // EndRecord() left a separator after the last record (it flushes before it
  // appends, so the buffer holds it): the closing bracket takes its place.
  if (records_ > 0) {
    buffer_.back() = ']';
  } else {
    buffer_.push_back(']');
  }
  Flush();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_, digest, &size);
  return json::Hex({digest, size});
}

}  // namespace internal

std::string RecordsDigest(const std::vector<Record>& records) {
  std::vector<const Record*> order;
  order.reserve(records.size());
  for (const Record& r : records) order.push_back(&r);
  auto by_id = [](const Record* a, const Record* b) { return a->id < b->id; };
  if (!std::is_sorted(order.begin(), order.end(), by_id)) {
    std::stable_sort(order.begin(), order.end(), by_id);
  }

  internal::DigestWriter digest;
  std::string& buffer = digest.buffer();
  auto at = [&](size_t k) { return k < order.size() ? order[k] : nullptr; };
  for (size_t i = 0; i < order.size(); ++i) {
    internal::PrefetchRecordsAhead(at, i);
    const Record* r = order[i];
    if (!internal::AppendSortedRecordJSON(&buffer, *r)) {
      Record sorted = *r;
      for (auto& [name, list] : sorted.fields) {
        std::stable_sort(list.begin(), list.end(),
                         [](const Version& a, const Version& b) { return a.id < b.id; });
      }
      internal::AppendRecordJSON(&buffer, sorted);
    }
    digest.EndRecord();
  }
  return digest.FinishHex();
}

}  // namespace ow::synccore
