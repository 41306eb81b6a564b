/*
 * Builds real changes in a test workspace, damages or re-signs them, and checks what decoding
 * makes of the result. The fixture supplies the workspace, one member's access list and helpers
 * that turn a good change into a bad one. Most bad changes are altered and then given a fresh
 * signature or id, so that the earlier checks pass and the check under test is the one that
 * answers. The last test needs no workspace and covers the JSON form alone.
 */
#include "objecttree/raw_change.h"

#include <gtest/gtest.h>

#include "objecttree.pb.h"
#include "objecttree/errors.h"
#include "objecttree/testing_workspace.h"
#include "testing/matchers.h"

namespace ow::objecttree {
namespace {

using ow::testing::HasMessage;
using ow::testing::IsOk;
using testing::TestingWorkspace;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Rewrites a change's payload with `edit` and signs it with `key`.
RawChangeWithId Resign(const RawChangeWithId& raw, const PrivKey& key,
                       const std::function<void(pb::Change&)>& edit) {
  // Opens the envelope, edits the parsed payload and seals it anew, which also gives the result
  // the id of its new bytes. The identity inside the payload stays as it was unless `edit`
  // replaces it, so signing with a different key alone yields a signature that is not the named
  // signer's.
  pb::Envelope env;
  // EXPECT rather than ASSERT, since the fatal form cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(env.ParseFromArray(raw.raw_change.data(), static_cast<int>(raw.raw_change.size())));
  pb::Change change;
  EXPECT_TRUE(change.ParseFromString(env.payload()));
  edit(change);
  return internal::SealPayload(key, change.SerializeAsString());
}

// Gives each test its own workspace, so a change to the access list in one test cannot reach
// another.
class RawChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = TestingWorkspace::Create();
    ASSERT_THAT(ws, IsOk());
    ws_ = std::make_unique<TestingWorkspace>(std::move(*ws));
    // The list is taken for member 1 while most changes are signed by member 0, so decoding
    // through it does not rest on being the signer.
    acl_ = *ws_->AclFor(member(1));
  }
  const PrivKey& member(int i) const { return ws_->member_keys()[static_cast<size_t>(i)]; }
  const std::string& root_id() const { return ws_->root().id; }

  RawChangeWithId Make(const PrivKey& key, std::string_view text, bool encrypt = true) {
    // The bytes need a named owner: ContentArgs holds only a span, which must stay valid until
    // BuildChange returns.
    auto data = Bytes(text);
    ContentArgs args{data, key, false, false, encrypt, 1234, testing::kTaskNamespace};
    auto raw = BuildChange(args, root_id(), {root_id()}, *acl_);
    EXPECT_THAT(raw, IsOk());
    // A failed build is recorded above and gives an empty change, so the failed result is never
    // dereferenced.
    return raw.ok() ? *raw : RawChangeWithId{};
  }

  // `change` signed by a key outside the workspace that names itself.
  static RawChangeWithId ByOutsider(const RawChangeWithId& change) {
    // The same new key is named and signs, so the signature verifies and membership is what
    // remains to fail.
    PrivKey outsider = PrivKey::Generate();
    return Resign(change, outsider, [&](pb::Change& c) {
      auto pub = outsider.GetPublic();
      c.set_identity(pub.bytes().data(), pub.bytes().size());
    });
  }
  // `change` with one bit of its ciphertext flipped, signed again by `key`.
  static RawChangeWithId Flipped(const RawChangeWithId& change, const PrivKey& key) {
    // Only meaningful when `key` is the signer the change names: then signature and id both hold,
    // and the flipped bit is caught by the cipher's authentication. The data must not be empty, as
    // its first byte is altered.
    return Resign(change, key, [](pb::Change& c) {
      std::string data = c.data();
      data[0] ^= 0x40;
      c.set_data(data);
    });
  }

  std::unique_ptr<TestingWorkspace> ws_;
  std::shared_ptr<AclList> acl_;
};

TEST_F(RawChangeTest, RoundTripThroughAnotherMember) {
  RawChangeWithId raw = Make(member(0), "[1,2,3]");
  EXPECT_EQ(raw.id, ContentId(raw.raw_change));
  // Written with member 1's list and read with the owner's, so both must hold the same read key.
  auto c = DecodeAndVerify(raw, root_id(), **ws_->AclFor(ws_->owner()));
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->id, raw.id);
  EXPECT_EQ(c->previous_ids, std::vector<std::string>{root_id()});
  EXPECT_EQ(c->identity, member(0).GetPublic());
  EXPECT_EQ(c->Account(), member(0).GetPublic().Account());
  EXPECT_EQ(c->data_type, testing::kTaskNamespace);
  EXPECT_EQ(c->timestamp, 1234);
  EXPECT_EQ(c->tree_id, root_id());
  EXPECT_EQ(c->acl_head_id, acl_->Head());
  EXPECT_EQ(c->read_key_id, acl_->CurrentReadKeyId());
  EXPECT_FALSE(c->is_snapshot);
  EXPECT_FALSE(c->is_derived);
  EXPECT_FALSE(c->is_root);
  EXPECT_EQ(c->data, Bytes("[1,2,3]"));
  // The data really is encrypted.
  std::string wire(raw.raw_change.begin(), raw.raw_change.end());
  // Protobuf stores a bytes field verbatim, so data left in the clear would show up here as one
  // unbroken run.
  EXPECT_EQ(wire.find("[1,2,3]"), std::string::npos);

  auto plain = DecodeAndVerify(Make(member(0), "open", false), root_id(), *acl_);
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->data, Bytes("open"));
}

// The writer keeps the form BuildChange hands back instead of opening its
// own change again: it must be exactly what a reader decodes.
TEST_F(RawChangeTest, BuiltFormEqualsDecodedForm) {
  for (bool encrypt : {true, false}) {
    for (bool snapshot : {false, true}) {
      auto data = Bytes("[\"built\"]");
      // The derived flag is the opposite of the snapshot flag, so swapping the two would be
      // noticed. Timestamp 0 means now: the comparison below holds only if the built form carries
      // the time actually written, not the 0 passed in.
      ContentArgs args{data, member(0), snapshot, !snapshot, encrypt, 0, testing::kTaskNamespace};
      // The second parent is a made-up id. Decoding keeps the parent ids and their order without
      // looking the parents up.
      std::vector<std::string> previous = {root_id(), "another-parent"};
      Change built;
      auto raw = BuildChange(args, root_id(), previous, *acl_, &built);
      ASSERT_THAT(raw, IsOk());
      auto read = DecodeAndVerify(*raw, root_id(), *acl_);
      ASSERT_THAT(read, IsOk());
      SCOPED_TRACE(::testing::Message() << "encrypt " << encrypt << " snapshot " << snapshot);
      EXPECT_EQ(built.id, read->id);
      EXPECT_EQ(built.previous_ids, read->previous_ids);
      EXPECT_EQ(built.snapshot_base_id, read->snapshot_base_id);
      EXPECT_EQ(built.acl_head_id, read->acl_head_id);
      EXPECT_EQ(built.read_key_id, read->read_key_id);
      EXPECT_EQ(built.tree_id, read->tree_id);
      EXPECT_EQ(built.timestamp, read->timestamp);
      EXPECT_EQ(built.identity, read->identity);
      EXPECT_EQ(built.data_type, read->data_type);
      EXPECT_EQ(built.is_snapshot, read->is_snapshot);
      EXPECT_EQ(built.is_derived, read->is_derived);
      EXPECT_EQ(built.is_root, read->is_root);
      EXPECT_EQ(built.data, read->data);
      EXPECT_FALSE(built.model.has_value());
    }
  }
}

TEST_F(RawChangeTest, RootDecodesWithTypeAndCreator) {
  auto info = DecodeRoot(ws_->root());
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->id, root_id());
  EXPECT_EQ(info->change_type, testing::kTaskNamespace);
  EXPECT_EQ(info->creator, ws_->owner().GetPublic());
  EXPECT_EQ(info->acl_id, acl_->Id());
  EXPECT_THAT(DecodeRoot(Make(member(0), "x")), HasMessage(errors::kNotRootChange));

  // A valid root by the same owner, yet it is refused below as part of this tree because its own
  // id is not the tree's id.
  auto other = BuildRoot(RootArgs{ws_->owner(), acl_->Id(), testing::kTaskNamespace, "", 0});
  ASSERT_THAT(other, IsOk());
  EXPECT_NE(other->id, root_id());  // the seed keeps roots apart
  auto as_root = DecodeAndVerify(ws_->root(), root_id(), *acl_);
  ASSERT_THAT(as_root, IsOk());
  EXPECT_TRUE(as_root->is_root);
  EXPECT_THAT(DecodeAndVerify(*other, root_id(), *acl_), HasMessage(errors::kChangeOtherTree));
}

TEST_F(RawChangeTest, RejectsEachKindOfBadChange) {
  RawChangeWithId good = Make(member(0), "payload");

  auto forged_sig = good;
  forged_sig.raw_change.back() ^= 1;  // the signature is the envelope's last field
  // The id is taken again after the flip; with the old one the change would fail as an id mismatch
  // and the signature error would not show.
  forged_sig.id = ContentId(forged_sig.raw_change);

  // Member 1 re-signs member 0's change as it stands: the signature is not
  // the named signer's.
  auto resigned = Resign(good, member(1), [](pb::Change&) {});
  // Member 1 claims member 0's change by putting itself in: a different change,
  // so the id the sender gave no longer matches.
  auto claimed = Resign(good, member(1), [&](pb::Change& c) {
    auto pub = member(1).GetPublic();
    c.set_identity(pub.bytes().data(), pub.bytes().size());
  });
  // Resign gave the new bytes their own id; putting the old one back is what makes this case a
  // mismatch.
  claimed.id = good.id;

  auto by_outsider = ByOutsider(good);
  auto flipped = Flipped(good, member(0));
  // This and the next two cases change one field and sign with the true signer's key, so the
  // refusal comes from the edited field and not from the signature.
  auto other_tree = Resign(good, member(0), [](pb::Change& c) { c.set_tree_id("elsewhere"); });
  auto no_parents = Resign(good, member(0), [](pb::Change& c) { c.clear_previous_ids(); });
  auto unknown_key = Resign(good, member(0), [](pb::Change& c) { c.set_read_key_id("k"); });
  auto wrong_id = good;
  wrong_id.id = root_id();
  auto truncated = good;
  truncated.raw_change.resize(good.raw_change.size() / 2);
  auto short_one = good;
  // The signature's length prefix still says 64 while 63 bytes follow, so the envelope itself is
  // malformed and no signature error is given.
  short_one.raw_change.pop_back();

  struct Case {
    const char* name;
    RawChangeWithId raw;
    const char* message;
  } cases[] = {
      {"forged signature", forged_sig, errors::kChangeSignature},
      {"re-signed by another member", resigned, errors::kChangeSignature},
      {"claimed by another member", claimed, errors::kChangeIdMismatch},
      {"signer outside the members", by_outsider, errors::kChangeNotMember},
      {"flipped ciphertext", flipped, errors::kDecryptFailed},
      {"another tree", other_tree, errors::kChangeOtherTree},
      {"no parents", no_parents, errors::kMalformedChange},
      {"unknown read key", unknown_key, errors::kAclUnknownReadKey},
      {"id mismatch", wrong_id, errors::kChangeIdMismatch},
      {"truncated", truncated, errors::kMalformedChange},
      {"one byte short", short_one, errors::kMalformedChange},
      {"garbage", {Bytes("not a change at all"), ""}, errors::kMalformedChange},
      {"empty", {}, errors::kMalformedChange},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after one fails, and the name tells which it was.
    EXPECT_THAT(DecodeAndVerify(c.raw, root_id(), *acl_), HasMessage(c.message)) << c.name;
  }
}

// A change verified on this device before is taken back without its
// signature check, but only as the very bytes its id names: every other check
// still runs.
TEST_F(RawChangeTest, VerifiedBeforeSkipsTheSignatureAlone) {
  RawChangeWithId good = Make(member(0), "payload");
  auto forged_sig = good;
  forged_sig.raw_change.back() ^= 1;
  forged_sig.id = ContentId(forged_sig.raw_change);
  auto unnamed = forged_sig;
  // An empty id is allowed when the signature is verified, but not here: with that check skipped,
  // the id is what ties the bytes to those verified earlier.
  unnamed.id.clear();
  auto renamed = good;
  // A sound change under the id of other bytes, showing that the id is compared even though the
  // signature is not.
  renamed.id = forged_sig.id;
  auto by_outsider = ByOutsider(good);
  auto flipped = Flipped(good, member(0));

  struct Case {
    const char* name;
    RawChangeWithId raw;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"good", good, nullptr},
      {"bad signature under its own id", forged_sig, nullptr},
      {"no id to name the bytes", unnamed, errors::kChangeIdMismatch},
      {"other bytes under the id", renamed, errors::kChangeIdMismatch},
      {"signer outside the members", by_outsider, errors::kChangeNotMember},
      {"flipped ciphertext", flipped, errors::kDecryptFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeAndVerify(c.raw.raw_change, c.raw.id, root_id(), *acl_,
                               MembershipCheck::kCurrent, SignatureCheck::kVerifiedBefore);
    if (c.message == nullptr) {
      ASSERT_THAT(got, IsOk());
      // Holds for the forged case too: only a signature byte was altered, so the payload still
      // decrypts to the same data.
      EXPECT_EQ(got->data, Bytes("payload"));
    } else {
      EXPECT_THAT(got, HasMessage(c.message));
    }
  }
  // The same bytes and id are refused in the default mode, so their acceptance above is due to
  // kVerifiedBefore alone.
  EXPECT_THAT(DecodeAndVerify(forged_sig.raw_change, forged_sig.id, root_id(), *acl_),
              HasMessage(errors::kChangeSignature));
}

// The envelope is read in the one form the library writes: every other
// encoding of the same payload and signature would be a second id for one
// signed change, so each is refused before the signature is looked at.
TEST_F(RawChangeTest, AcceptsTheEnvelopeInItsOneForm) {
  RawChangeWithId good = Make(member(0), "payload");
  pb::Envelope env;
  ASSERT_TRUE(env.ParseFromArray(good.raw_change.data(), static_cast<int>(good.raw_change.size())));
  // Shows that plain serialisation reproduces the raw bytes, the form that the cases below depart
  // from.
  ASSERT_EQ(env.SerializeAsString(), std::string(good.raw_change.begin(), good.raw_change.end()));
  const std::string payload = env.payload();
  const std::string sig = env.signature();
  // Writes one length-delimited protobuf field: key byte, length as a varint with the low seven
  // bits first, then the bytes. A length of 200 becomes 0xc8 0x01: the low bits 0x48 with the
  // continuation bit set, then the remaining 1.
  auto field = [](uint8_t key, std::string_view bytes, bool long_length = false) {
    std::string out(1, static_cast<char>(key));
    uint64_t n = bytes.size();
    while (n >= 0x80) {
      out.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    // Spells the same length with one byte more: 64 is normally 0x40 and here becomes 0xc0 0x00.
    // The value is unchanged, so a lenient reader would take both spellings for the same field.
    if (long_length) {
      out.push_back(static_cast<char>(n | 0x80));
      out.push_back('\0');
    } else {
      out.push_back(static_cast<char>(n));
    }
    out.append(bytes);
    return out;
  };
  auto raw = [](const std::string& bytes) {
    RawChangeWithId r;
    r.raw_change.assign(bytes.begin(), bytes.end());
    return r;  // no id given: the content id of these bytes is taken
  };
  // Ordinary protobuf parsing tolerates several of these, such as fields in another order, unknown
  // fields, or a repeated field whose last value wins. A successful parse is therefore not enough
  // to accept an envelope.
  struct Case {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"signature first", field(0x12, sig) + field(0x0a, payload)},
      {"an unknown field after", field(0x0a, payload) + field(0x12, sig) + field(0x1a, "x")},
      {"an unknown field before", field(0x1a, "x") + field(0x0a, payload) + field(0x12, sig)},
      {"payload given twice", field(0x0a, payload) + field(0x0a, payload) + field(0x12, sig)},
      {"a longer length form", field(0x0a, payload, true) + field(0x12, sig)},
      {"a trailing byte", field(0x0a, payload) + field(0x12, sig) + std::string(1, '\0')},
      {"a short signature", field(0x0a, payload) + field(0x12, sig.substr(1))},
      {"no signature", field(0x0a, payload)},
      {"no payload", field(0x12, sig)},
  };
  for (const auto& c : refused) {
    EXPECT_THAT(DecodeAndVerify(raw(c.bytes), root_id(), *acl_),
                HasMessage(errors::kMalformedChange))
        << c.name;
  }
  // The form written is accepted, and its id is the content id.
  auto same = DecodeAndVerify(raw(field(0x0a, payload) + field(0x12, sig)), root_id(), *acl_);
  ASSERT_THAT(same, IsOk());
  // Equal ids mean that `field` rebuilt the original bytes exactly, so the refusals above come
  // from the changed shape and not from a slip in the helper.
  EXPECT_EQ(same->id, good.id);
}

// The signature covers a digest of the payload under a context of its own: a
// signature over the payload bytes themselves does not verify.
TEST_F(RawChangeTest, SignatureOverThePayloadItselfIsRefused) {
  RawChangeWithId good = Make(member(0), "payload");
  pb::Envelope env;
  ASSERT_TRUE(env.ParseFromArray(good.raw_change.data(), static_cast<int>(good.raw_change.size())));
  // The right key signs, but over the raw payload, so only the signed message differs from what
  // verification expects.
  Signature sig = member(0).Sign(
      {reinterpret_cast<const uint8_t*>(env.payload().data()), env.payload().size()});
  env.set_signature(sig.data(), sig.size());
  std::string bytes = env.SerializeAsString();
  // The id stays empty, which leaves the id check out and the signature as the reason for refusal.
  RawChangeWithId raw;
  raw.raw_change.assign(bytes.begin(), bytes.end());
  EXPECT_THAT(DecodeAndVerify(raw, root_id(), *acl_), HasMessage(errors::kChangeSignature));
}

TEST_F(RawChangeTest, ReadersAndRemovedMembersCannotWrite) {
  auto owner = *ws_->AclFor(ws_->owner());
  auto demote =
      owner->BuildChangePermission(ws_->owner(), member(0).GetPublic(), Permission::kReader);
  ASSERT_THAT(demote, IsOk());
  // Must be built before the demotion is appended: BuildChange needs member 0 to be a writer
  // still, and the change has to name the access-list head from before the demotion.
  RawChangeWithId before = Make(member(0), "written while a writer");
  ASSERT_THAT(ws_->AppendAclRecord(*demote), IsOk());
  // Fetched after the append, so that this list includes the demotion.
  auto now = *ws_->AclFor(member(1));
  EXPECT_THAT(DecodeAndVerify(before, root_id(), *now), HasMessage(errors::kChangeCannotWrite));
  // Checked against the access list as it stood when written, it is valid.
  EXPECT_THAT(DecodeAndVerify(before, root_id(), *now, MembershipCheck::kAtAclHead), IsOk());
  auto data = Bytes("x");
  // The writer's side applies the same rule, so a demoted member gets an error instead of a change
  // that others would refuse.
  EXPECT_THAT(BuildChange(ContentArgs{data, member(0), false, false, true, 0, "t"}, root_id(),
                          {root_id()}, *now),
              HasMessage(errors::kChangeCannotWrite));
}

TEST(RawChangeJSONTest, FormLeavesOutEmptyMembers) {
  // The single byte 0xff splits into the six-bit groups 63 and 48, which base64 writes as "/" and
  // "w", padded with "==".
  EXPECT_EQ(json::Encode(RawChangeWithId{{0xff}, "id1"}), R"({"rawChange":"/w==","id":"id1"})");
  EXPECT_EQ(json::Encode(RawChangeWithId{{}, "id1"}), R"({"id":"id1"})");
  EXPECT_EQ(json::Encode(RawChangeWithId{}), "{}");
  // The keys differ in case from the ones written, and decoding still matches them to the members.
  auto back = json::Decode<RawChangeWithId>(R"({"rawchange":"/w==","ID":"id1"})");
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->raw_change, std::vector<uint8_t>{0xff});
  EXPECT_EQ(back->id, "id1");
}

}  // namespace
}  // namespace ow::objecttree
