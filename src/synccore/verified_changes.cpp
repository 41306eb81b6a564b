#include "synccore/verified_changes.h"

#include <sodium.h>

#include <array>

#include "json/ids.h"
#include "objecttree/keys.h"

namespace ow::synccore {

namespace {

using Digest = std::array<uint8_t, crypto_generichash_BYTES>;

// Separates this key from every other use of the signing key.
constexpr char kKeyContext[] = "ostrelo verified stored changes 1";

class Mac {
 public:
  explicit Mac(std::span<const uint8_t> private_key) {
    objecttree::EnsureSodium();
    Digest key;
    crypto_generichash(key.data(), key.size(), private_key.data(), private_key.size(),
                       reinterpret_cast<const uint8_t*>(kKeyContext), sizeof kKeyContext - 1);
    crypto_generichash_init(&state_, key.data(), key.size(), crypto_generichash_BYTES);
    sodium_memzero(key.data(), key.size());
  }
  ~Mac() { sodium_memzero(&state_, sizeof state_); }
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;

  void Number(uint64_t n) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = uint8_t(n >> (8 * i));
    crypto_generichash_update(&state_, le, sizeof le);
  }
  // Length first, so that no two lists of texts hash alike.
  void Text(std::string_view s) {
    Number(s.size());
    crypto_generichash_update(&state_, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  std::string Hex() {
    Digest out;
    crypto_generichash_final(&state_, out.data(), out.size());
    return json::Hex(out);
  }

 private:
  crypto_generichash_state state_;
};

std::string MacOf(std::span<const uint8_t> private_key, const objecttree::MemoryStorage& storage,
                  uint64_t seq) {
  Mac mac(private_key);
  mac.Text(storage.root_id);
  mac.Number(seq);
  for (const objecttree::StoredChange* change : storage.ChangesAfter(0)) {
    if (change->add_seq > seq) break;
    mac.Number(change->add_seq);
    mac.Text(change->id);
  }
  return mac.Hex();
}

}  // namespace

VerifiedMark MarkVerified(std::span<const uint8_t> private_key,
                          const objecttree::MemoryStorage& storage) {
  return VerifiedMark{storage.seq, MacOf(private_key, storage, storage.seq)};
}

uint64_t VerifiedThrough(std::span<const uint8_t> private_key,
                         const objecttree::MemoryStorage& storage, const VerifiedMark& mark) {
  if (mark.seq == 0 || mark.seq > storage.seq || private_key.empty()) return 0;
  const std::string expected = MacOf(private_key, storage, mark.seq);
  if (mark.mac.size() != expected.size() ||
      sodium_memcmp(mark.mac.data(), expected.data(), expected.size()) != 0) {
    return 0;
  }
  return mark.seq;
}

}  // namespace ow::synccore
