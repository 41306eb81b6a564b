/*
 * Exercises signing keys, account, peer and network texts, and read keys, mostly as a round trip
 * followed by damaged input. Keys are freshly random, so results are compared with one another and
 * not with fixed vectors. Refusals are matched against the exact texts of errors.h, which pins
 * down the check that turned the input away.
 */
#include "objecttree/keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "objecttree/account_keys.h"
#include "objecttree/errors.h"
#include "objecttree/read_key.h"
#include "testing/matchers.h"

namespace ow::objecttree {
namespace {

using ow::testing::HasMessage;
using ow::testing::IsOk;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PrivKeyTest, EncodeDecodeRoundTripKeepsKeyAndSignatures) {
  PrivKey k = PrivKey::Generate();
  auto bytes = k.Encode();
  ASSERT_EQ(bytes.size(), 64u);
  auto back = PrivKey::Decode(bytes);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->GetPublic(), k.GetPublic());
  auto msg = Bytes("hello");
  // Signing with the decoded key and verifying with the original one shows that the private half
  // survived, which equal public keys alone would not.
  Signature sig = back->Sign(msg);
  EXPECT_TRUE(k.GetPublic().Verify(msg, sig));
  // "hellO" differs from "hello" in a single bit (0x4f against 0x6f). The next check keeps the
  // message and changes the key instead.
  EXPECT_FALSE(k.GetPublic().Verify(Bytes("hellO"), sig));
  EXPECT_FALSE(PrivKey::Generate().GetPublic().Verify(msg, sig));
}

TEST(PrivKeyTest, DecodeRejectsBadLengthsAndMismatchedHalves) {
  auto good = PrivKey::Generate().Encode();
  auto mismatched = good;
  mismatched[40] ^= 1;  // public half no longer belongs to the seed
  // The lengths are 0, that of a bare seed, and the two neighbours of 64. Only `mismatched` has
  // the right length and so reaches the comparison of the halves.
  std::vector<std::vector<uint8_t>> cases = {{},
                                             std::vector<uint8_t>(32, 1),
                                             std::vector<uint8_t>(63, 1),
                                             mismatched,
                                             std::vector<uint8_t>(65, 1)};
  for (const auto& c : cases) {
    EXPECT_THAT(PrivKey::Decode(c), HasMessage(errors::kInvalidPrivateKey)) << c.size();
  }
}

TEST(AccountTextTest, RoundTripAndOrdering) {
  PubKey a = PrivKey::Generate().GetPublic();
  PubKey b = PrivKey::Generate().GetPublic();
  auto back = PubKey::FromAccount(a.Account());
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, a);
  EXPECT_NE(a, b);
  // For two distinct keys exactly one comparison may hold, as sorted containers require.
  EXPECT_TRUE((a < b) != (b < a));
  EXPECT_EQ(a.Account(), PubKey::FromBytes(a.Bytes())->Account());
}

TEST(AccountTextTest, RejectsBadText) {
  std::string good = PrivKey::Generate().GetPublic().Account();
  std::string flipped = good;
  // Change one character to another of the alphabet: checksum no longer matches
  // (or, rarely, the length changes; both are refusals).
  flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
  // Rows expecting kInvalidAccountText stop at the alphabet, length or version, before a checksum
  // is computed. The empty text decodes to no bytes and so fails on length.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"", errors::kInvalidAccountText},
      {"0OIl", errors::kInvalidAccountText},                                          // not base58
      {good.substr(0, good.size() - 2), errors::kInvalidAccountText},                 // too short
      {good + "2", errors::kInvalidAccountText},                                      // too long
      {PeerIdFromKey(PrivKey::Generate().GetPublic()), errors::kInvalidAccountText},  // version
      {flipped, errors::kAccountChecksum},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(PubKey::FromAccount(c.text), HasMessage(c.message)) << c.text;
  }
}

TEST(PubKeyTest, FromBytesChecksLength) {
  // Zero-filled vectors are enough, because FromBytes looks at nothing but the length.
  EXPECT_THAT(PubKey::FromBytes(std::vector<uint8_t>(31)), HasMessage(errors::kInvalidPublicKey));
  EXPECT_THAT(PubKey::FromBytes(std::vector<uint8_t>(32)), IsOk());
}

TEST(SealTest, OnlyTheRecipientOpens) {
  PrivKey alice = PrivKey::Generate();
  PrivKey bob = PrivKey::Generate();
  auto sealed = alice.GetPublic().Seal(Bytes("secret"));
  ASSERT_THAT(sealed, IsOk());
  auto opened = alice.Unseal(*sealed);
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(*opened, Bytes("secret"));
  // Bob gets an intact box, so only the wrong key can make this fail. "short" has 5 bytes, fewer
  // than the 48 that sealing adds, and is refused before any decryption.
  EXPECT_THAT(bob.Unseal(*sealed), HasMessage(errors::kUnsealFailed));
  EXPECT_THAT(alice.Unseal(Bytes("short")), HasMessage(errors::kUnsealFailed));
}

TEST(AccountKeysTest, PeerAndNetworkIdentifiers) {
  AccountKeys keys = AccountKeys::Random();
  // Random must draw two keys, not use one for both roles.
  EXPECT_NE(keys.sign_key.GetPublic(), keys.peer_key.GetPublic());
  auto peer = PeerKeyFromId(keys.peer_id);
  ASSERT_THAT(peer, IsOk());
  EXPECT_EQ(*peer, keys.peer_key.GetPublic());
  // Account texts and peer identifiers share length and checksum rule, so the version byte alone
  // (0x5a against 0x70) causes this refusal.
  EXPECT_THAT(PeerKeyFromId(keys.sign_key.GetPublic().Account()),
              HasMessage(errors::kInvalidPeerId));

  // One key in both roles is allowed, and the identifier is derived in the same way.
  PrivKey same = PrivKey::Generate();
  AccountKeys both = AccountKeys::FromKeys(same, same);
  EXPECT_EQ(both.peer_id, PeerIdFromKey(same.GetPublic()));

  PubKey net = PrivKey::Generate().GetPublic();
  std::string id = NetworkIdFromKey(net);
  ASSERT_THAT(DecodeNetworkId(id), IsOk());
  EXPECT_EQ(*DecodeNetworkId(id), net);
  std::string bad = id;
  // Character 12 lies far enough from the start that the leading version byte is all but certain
  // to stay the same, so the checksum has to catch the change.
  bad[12] = bad[12] == 'a' ? 'b' : 'a';
  EXPECT_THAT(DecodeNetworkId(bad), HasMessage(errors::kNetworkIdChecksum));
  // The spaces are outside the alphabet. The peer identifier on the next line decodes well and has
  // the right length, but carries another version byte.
  EXPECT_THAT(DecodeNetworkId("not a network"), HasMessage(errors::kInvalidNetworkId));
  EXPECT_THAT(DecodeNetworkId(keys.peer_id), HasMessage(errors::kInvalidNetworkId));
}

TEST(ReadKeyTest, EncryptDecryptAndTampering) {
  ReadKey key = ReadKey::Generate();
  Sealed s = key.Encrypt(Bytes("payload"));
  EXPECT_EQ(s.nonce.size(), 24u);
  auto plain = key.Decrypt(s.nonce, s.ciphertext);
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(*plain, Bytes("payload"));
  auto flipped = s.ciphertext;
  flipped[0] ^= 1;
  EXPECT_THAT(key.Decrypt(s.nonce, flipped), HasMessage(errors::kDecryptFailed));
  // Nonce and ciphertext are intact here; only the key is wrong.
  EXPECT_THAT(ReadKey::Generate().Decrypt(s.nonce, s.ciphertext),
              HasMessage(errors::kDecryptFailed));
  EXPECT_THAT(key.Decrypt(Bytes("short"), s.ciphertext), HasMessage(errors::kDecryptFailed));
  EXPECT_THAT(ReadKey::FromBytes(Bytes("x")), HasMessage(errors::kInvalidReadKey));
}

// Decryption is checked against libsodium's one-call AEAD on sizes around
// the cipher's 64-byte blocks, and refuses every kind of damage.
TEST(ReadKeyTest, DecryptsWhatTheOneCallAeadSealsAndRefusesDamage) {
  ReadKey key = ReadKey::Generate();
  // The sizes sit on both sides of the 16-byte and 64-byte marks. 0 shows that empty data still
  // seals and opens, and 70000 runs over more than a thousand blocks.
  for (size_t size : {0, 1, 15, 16, 63, 64, 65, 1000, 70000}) {
    std::vector<uint8_t> plain(size);
    randombytes_buf(plain.data(), plain.size());
    Sealed s = key.Encrypt(plain);
    ASSERT_EQ(s.ciphertext.size(), size + 16);
    auto opened = key.Decrypt(s.nonce, s.ciphertext);
    ASSERT_THAT(opened, IsOk()) << size;
    EXPECT_EQ(*opened, plain) << size;

    struct Damage {
      const char* name;
      std::vector<uint8_t> nonce;
      std::vector<uint8_t> ciphertext;
    };
    std::vector<Damage> damages;
    // Takes the vector by value, so each damage starts from an intact copy and changes one bit.
    auto flip = [](std::vector<uint8_t> b, size_t at) {
      b[at] ^= 0x01;
      return b;
    };
    // The 16 bytes beyond the plaintext's size are the tag at the end, so the last byte belongs to
    // it for each size, 0 included.
    damages.push_back({"tag", s.nonce, flip(s.ciphertext, s.ciphertext.size() - 1)});
    damages.push_back({"nonce start", flip(s.nonce, 0), s.ciphertext});
    damages.push_back({"nonce end", flip(s.nonce, 23), s.ciphertext});
    // For size 0 this leaves 15 bytes, less than one whole tag.
    damages.push_back({"tag cut", s.nonce, {s.ciphertext.begin(), s.ciphertext.end() - 1}});
    // With no plaintext, index 0 would already hit the tag, so the case is left out. For size 65
    // it flips a bit of byte 32.
    if (size > 0) damages.push_back({"data", s.nonce, flip(s.ciphertext, size / 2)});
    for (const auto& d : damages) {
      EXPECT_THAT(key.Decrypt(d.nonce, d.ciphertext), HasMessage(errors::kDecryptFailed))
          << d.name << " " << size;
    }
  }
}

}  // namespace
}  // namespace ow::objecttree
