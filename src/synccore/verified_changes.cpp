/*
 * Builds and checks verification marks by running a keyed hash over stored changes. A
 * VerifiedMarker derives its key and absorbs the root id when built, Add feeds it further changes
 * in add order, and Mark and Vouches finish a copy of the state, so feeding can go on afterwards.
 * MarkVerified and VerifiedThrough each run a fresh marker over one storage, the first to issue a
 * mark and the second to test one.
 */
#include "synccore/verified_changes.h"

#include <sodium.h>

#include <array>
#include <vector>

#include "json/encoding.h"
#include "objecttree/keys.h"

namespace ow::synccore {

namespace {

using Digest = std::array<uint8_t, crypto_generichash_BYTES>;

// Separates this key from every other use of the signing key.
constexpr char kKeyContext[] = "ostrelo verified stored changes 2";

void Number(crypto_generichash_state* state, uint64_t n) {
  uint8_t le[8];
  // The lowest byte goes first whatever the machine's own order, so equal numbers hash alike
  // everywhere: 258 becomes 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) le[i] = uint8_t(n >> (8 * i));
  crypto_generichash_update(state, le, sizeof le);
}

// Length first, so that no two lists of texts hash alike.
void Text(crypto_generichash_state* state, std::string_view s) {
  Number(state, s.size());
  crypto_generichash_update(state, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

// The hash takes in the root id, then each change's add sequence and id in
// add order; a mark appends the sequence it stops at and finishes a copy.
VerifiedMarker::VerifiedMarker(std::span<const uint8_t> private_key, std::string_view root_id)
    : root_id_(root_id), keyed_(!private_key.empty()) {
  objecttree::EnsureSodium();
  Digest key;
  // An empty private key still yields a digest, but one that rests on no secret; keyed_ remembers
  // this and makes Vouches refuse every mark.
  crypto_generichash(key.data(), key.size(), private_key.data(), private_key.size(),
                     reinterpret_cast<const uint8_t*>(kKeyContext), sizeof kKeyContext - 1);
  crypto_generichash_init(&state_, key.data(), key.size(), crypto_generichash_BYTES);
  sodium_memzero(key.data(), key.size());
  Text(&state_, root_id_);
}

VerifiedMarker::~VerifiedMarker() { sodium_memzero(&state_, sizeof state_); }

bool VerifiedMarker::Add(const objecttree::MemoryStorage& storage, uint64_t through) {
  if (storage.root_id != root_id_) return false;
  // Once something was taken in, the last change is fetched again as an anchor: at seq_ 7 this
  // asks for the changes after 6, and the first must be 7 with the remembered id.
  const std::vector<const objecttree::StoredChange*> changes =
      storage.ChangesAfter(seq_ == 0 ? 0 : seq_ - 1);
  auto next = changes.begin();
  if (seq_ != 0) {
    if (next == changes.end() || (*next)->add_seq != seq_ || (*next)->id != last_id_) return false;
    ++next;
  }
  if (through == 0) through = storage.seq;
  for (; next != changes.end() && (*next)->add_seq <= through; ++next) {
    Number(&state_, (*next)->add_seq);
    Text(&state_, (*next)->id);
    seq_ = (*next)->add_seq;
    last_id_ = (*next)->id;
  }
  return true;
}

VerifiedMark VerifiedMarker::Mark() const {
  crypto_generichash_state copy = state_;
  Number(&copy, seq_);
  Digest out;
  crypto_generichash_final(&copy, out.data(), out.size());
  sodium_memzero(&copy, sizeof copy);
  return VerifiedMark{seq_, json::Hex(out)};
}

uint64_t VerifiedMarker::Vouches(const VerifiedMark& mark) const {
  if (!keyed_ || mark.seq == 0 || mark.seq != seq_) return 0;
  const std::string expected = Mark().mac;
  if (mark.mac.size() != expected.size() ||
      sodium_memcmp(mark.mac.data(), expected.data(), expected.size()) != 0) {
    return 0;
  }
  return mark.seq;
}

VerifiedMark MarkVerified(std::span<const uint8_t> private_key,
                          const objecttree::MemoryStorage& storage) {
  VerifiedMarker marker(private_key, storage.root_id);
  marker.Add(storage);
  return marker.Mark();
}

uint64_t VerifiedThrough(std::span<const uint8_t> private_key,
                         const objecttree::MemoryStorage& storage, const VerifiedMark& mark) {
  // Passed on to Add, a 0 would mean no limit instead of an empty mark.
  if (mark.seq == 0) return 0;
  VerifiedMarker marker(private_key, storage.root_id);
  // If the storage ends before the mark, say at 8 for a mark at 10, the marker stops at 8 and
  // Vouches returns 0.
  marker.Add(storage, mark.seq);
  return marker.Vouches(mark);
}

}  // namespace ow::synccore
