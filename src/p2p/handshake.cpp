/*
 * Runs a symmetric credential exchange over an open channel: each side sends hello, auth and
 * accept, and reads the peer's counterpart after each send, so neither end has a client or server
 * role. The hellos settle the highest common version, and the auths may prove an account by a
 * signature over both peer ids and that version. Peer ids come from the caller and are not proven
 * here. Messages are frames of a type byte, a two-byte length and a body, decoded strictly. A bad
 * message is answered with a refusal and ends the run, and PeerInfo is returned only once both
 * sides have accepted.
 */
#include "p2p/handshake.h"

#include <algorithm>
#include <cstring>

#include "objecttree/account_keys.h"

namespace ow::p2p {
namespace {

// These values go on the wire. DecodeHandshakeHeader accepts the range from kHello to kRefusal, so
// they must stay contiguous with those two at the ends.
enum Type : uint8_t { kHello = 1, kAuth = 2, kAccept = 3, kRefusal = 4 };
constexpr uint8_t kHasAccount = 0x01;
// Four bytes of version and one of flags; an account adds a 32-byte key and a 64-byte signature,
// 101 bytes in all.
constexpr size_t kAuthBodyNoAccount = 5;
constexpr size_t kAuthBodyWithAccount = 5 + 32 + 64;

// The code becomes the reason sent to the peer by Run::Refuse, while the text stays in the local
// error and log.
Error Violation(std::string why) { return Error::Coded(kProtocolViolation, Error::Plain(why)); }

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Reads four bytes, high byte first; the caller must have checked that they are there.
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A peer's reason is written to our log, so this narrow alphabet also keeps line breaks and
// control characters out of it.
bool ValidReason(std::string_view r) {
  return !r.empty() && r.size() <= kMaxReasonSize && std::all_of(r.begin(), r.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The length covers the body alone, high byte first: an auth with an account starts 02 00 65, for
// 101 bytes.
std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + body.size());
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

const std::vector<uint32_t>& DefaultProtocolVersions() {
  static const std::vector<uint32_t> versions = {1};
  return versions;
}

// Does not validate: limits such as kMaxVersions and the reason alphabet are enforced by the
// receiver's decoder, so the caller must respect them. A hello offering only version 1 becomes 01
// 00 05 01 00 00 00 01.
std::vector<uint8_t> EncodeHandshakeMsg(const HandshakeMsg& msg) {
  std::vector<uint8_t> body;
  if (const auto* h = std::get_if<HelloMsg>(&msg)) {
    body.push_back(static_cast<uint8_t>(h->versions.size()));
    for (uint32_t v : h->versions) PutU32(body, v);
    return Frame(kHello, body);
  }
  if (const auto* a = std::get_if<AuthMsg>(&msg)) {
    PutU32(body, a->version);
    body.push_back(a->account_key ? kHasAccount : 0);
    if (a->account_key) {
      body.insert(body.end(), a->account_key->bytes().begin(), a->account_key->bytes().end());
      body.insert(body.end(), a->signature.begin(), a->signature.end());
    }
    return Frame(kAuth, body);
  }
  if (std::holds_alternative<AcceptMsg>(msg)) return Frame(kAccept, body);
  const auto& r = std::get<RefusalMsg>(msg);
  body.push_back(static_cast<uint8_t>(r.reason.size()));
  body.insert(body.end(), r.reason.begin(), r.reason.end());
  return Frame(kRefusal, body);
}

// Works on the header alone so that Run::Receive knows the body length, already bounded, before it
// allocates or reads the body.
Result<size_t> DecodeHandshakeHeader(std::span<const uint8_t> header) {
  if (header.size() != kHeaderSize) return Violation("short handshake header");
  if (header[0] < kHello || header[0] > kRefusal) return Violation("unknown handshake message");
  size_t len = (size_t{header[1]} << 8) | header[2];
  if (len > kMaxBodySize) return Violation("handshake message too large");
  return len;
}

Result<HandshakeMsg> DecodeHandshakeMsg(std::span<const uint8_t> frame) {
  if (frame.size() < kHeaderSize) return Violation("short handshake header");
  OW_ASSIGN_OR_RETURN(size_t len, DecodeHandshakeHeader(frame.first(kHeaderSize)));
  // Trailing bytes are as wrong as missing ones.
  if (frame.size() != kHeaderSize + len) return Violation("handshake length mismatch");
  std::span<const uint8_t> body = frame.subspan(kHeaderSize);
  switch (frame[0]) {
    case kHello: {
      if (body.empty()) return Violation("malformed hello");
      size_t count = body[0];
      // The exact size keeps the reads below in range: two versions need 1 + 4 * 2 = 9 bytes.
      if (count == 0 || count > kMaxVersions || body.size() != 1 + 4 * count) {
        return Violation("malformed hello");
      }
      HelloMsg h;
      for (size_t i = 0; i < count; ++i) {
        uint32_t v = GetU32(body.data() + 1 + 4 * i);
        // Zero is not a valid version, here or in an auth, and a repeated one makes the whole
        // hello malformed.
        if (v == 0 || std::find(h.versions.begin(), h.versions.end(), v) != h.versions.end()) {
          return Violation("malformed hello");
        }
        h.versions.push_back(v);
      }
      return HandshakeMsg(std::move(h));
    }
    case kAuth: {
      // Must come first: it guarantees that the version and the flags byte exist.
      if (body.size() != kAuthBodyNoAccount && body.size() != kAuthBodyWithAccount) {
        return Violation("malformed auth");
      }
      AuthMsg a;
      a.version = GetU32(body.data());
      uint8_t flags = body[4];
      bool has_account = flags == kHasAccount;
      // Flag and size must agree: 0 with 5 bytes, 1 with 101. Other flag bits are rejected, not
      // ignored.
      if ((flags != 0 && !has_account) || has_account != (body.size() == kAuthBodyWithAccount) ||
          a.version == 0) {
        return Violation("malformed auth");
      }
      if (has_account) {
        auto key = objecttree::PubKey::FromBytes(body.subspan(5, 32));
        if (!key.ok()) return Violation("malformed auth");
        a.account_key = *key;
        // The signature is only copied here; Run::Go verifies it, since that needs the peer ids.
        std::memcpy(a.signature.data(), body.data() + 5 + 32, a.signature.size());
      }
      return HandshakeMsg(a);
    }
    case kAccept:
      if (!body.empty()) return Violation("malformed accept");
      return HandshakeMsg(AcceptMsg{});
    default: {  // kRefusal; the header check leaves nothing else
      // A single zero byte passes this length check, but ValidReason then rejects the empty
      // reason.
      if (body.empty() || body.size() != 1 + size_t{body[0]}) return Violation("malformed refusal");
      RefusalMsg r{std::string(reinterpret_cast<const char*>(body.data() + 1), body[0])};
      if (!ValidReason(r.reason)) return Violation("malformed refusal");
      return HandshakeMsg(std::move(r));
    }
  }
}

// Builds the bytes an account key signs. The signer's id comes first, so a signature from A to B
// does not fit B to A and cannot simply be sent back. The length before each id keeps "ab" + "c"
// distinct from "a" + "bc". Both ends must build identical bytes, so a layout change breaks
// verification against peers that keep the old one.
std::vector<uint8_t> CredentialSignedMessage(std::string_view signer_peer_id,
                                             std::string_view other_peer_id, uint32_t version) {
  std::string_view context = kCredentialContext;
  std::vector<uint8_t> out(context.begin(), context.end());
  for (std::string_view id : {signer_peer_id, other_peer_id}) {
    size_t n = std::min<size_t>(id.size(), 255);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), id.begin(), id.begin() + static_cast<ptrdiff_t>(n));
  }
  PutU32(out, version);
  return out;
}

// Picks the highest common version whatever the list order: {1, 3, 2} against {2, 1} gives 2.
// Swapping the arguments gives the same answer, so both ends choose alike without another message.
std::optional<uint32_t> ChooseVersion(std::span<const uint32_t> ours,
                                      std::span<const uint32_t> theirs) {
  std::optional<uint32_t> best;
  for (uint32_t v : ours) {
    if ((!best || v > *best) && std::find(theirs.begin(), theirs.end(), v) != theirs.end()) {
      best = v;
    }
  }
  return best;
}

Result<void> ByteConnHandshakeIo::Write(std::span<const uint8_t> bytes) {
  return conn_.WriteAll(std::as_bytes(bytes), write_timeout_);
}

Result<void> ByteConnHandshakeIo::ReadExact(std::span<uint8_t> buf) {
  // A read may return fewer bytes than asked for, so the span shrinks until it is full. An empty
  // span does no I/O, which is the case for the body of an accept.
  while (!buf.empty()) {
    OW_ASSIGN_OR_RETURN(size_t n, conn_.ReadSome(std::as_writable_bytes(buf)));
    if (n == 0) return Error::Plain("connection ended during the handshake");
    buf = buf.subspan(n);
  }
  return Ok();
}

Result<void> StreamHandshakeIo::Write(std::span<const uint8_t> bytes) {
  return stream_.Write(ctx_, std::as_bytes(bytes));
}

Result<void> StreamHandshakeIo::ReadExact(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    OW_ASSIGN_OR_RETURN(size_t n, stream_.Read(ctx_, std::as_writable_bytes(buf)));
    // Zero bytes means the stream ended; without this check the loop would never finish.
    if (n == 0) return Error::Plain("stream ended during the handshake");
    buf = buf.subspan(n);
  }
  return Ok();
}

namespace {

// One run of the handshake: its I/O, the refusal rules and the single log line.
class Run {
 public:
  Run(HandshakeIo& io, const HandshakeParams& p) : io_(io), p_(p) {}

  Result<PeerInfo> Go() {
    const Identity& id = *p_.identity;
    const std::vector<uint32_t>& versions =
        id.versions.empty() ? DefaultProtocolVersions() : id.versions;

    // Both ends write before they read, so the channel must take a small message without the peer
    // reading it yet.
    OW_RETURN_IF_ERROR(Send(HelloMsg{versions}));
    OW_ASSIGN_OR_RETURN(HandshakeMsg first, Receive());
    const auto* hello = std::get_if<HelloMsg>(&first);
    if (!hello) return Refuse(kProtocolViolation, "expected hello");
    auto version = ChooseVersion(versions, hello->versions);
    if (!version) return Refuse(kIncompatibleVersion, "no common protocol version");

    AuthMsg mine;
    mine.version = *version;
    // Without an account key the auth goes out with the version alone, and the peer's own
    // require_account decides whether that is enough.
    if (id.account_key.valid()) {
      mine.account_key = id.account_key.GetPublic();
      mine.signature = id.account_key.Sign(
          CredentialSignedMessage(p_.local_peer_id, p_.remote_peer_id, *version));
    }
    OW_RETURN_IF_ERROR(Send(mine));
    OW_ASSIGN_OR_RETURN(HandshakeMsg second, Receive());
    const auto* auth = std::get_if<AuthMsg>(&second);
    if (!auth) return Refuse(kProtocolViolation, "expected auth");
    // Both sides chose from the same two lists, so an honest peer arrives at the same version.
    if (auth->version != *version) return Refuse(kInvalidCredentials, "version differs");
    PeerInfo info;
    info.peer_id = p_.remote_peer_id;
    info.protocol_version = *version;
    info.remote_address = p_.remote_address;
    // An account that is offered must verify even when none is required; a bad signature is not
    // downgraded to "no account".
    if (auth->account_key) {
      // The ids are swapped compared with our own signature, because here the peer is the signer.
      auto signed_bytes = CredentialSignedMessage(p_.remote_peer_id, p_.local_peer_id, *version);
      if (!auth->account_key->Verify(signed_bytes, auth->signature)) {
        return Refuse(kInvalidCredentials, "bad account signature");
      }
      info.account = auth->account_key->Account();
    } else if (id.require_account) {
      return Refuse(kAccountRequired, "no account proven");
    }

    // Our accept goes out only after the peer's auth has passed. Waiting for the peer's accept
    // matters too: a refusal of our credentials arrives at this point, and Receive turns it into
    // an error.
    OW_RETURN_IF_ERROR(Send(AcceptMsg{}));
    OW_ASSIGN_OR_RETURN(HandshakeMsg third, Receive());
    if (!std::holds_alternative<AcceptMsg>(third)) {
      return Refuse(kProtocolViolation, "expected accept");
    }
    return info;
  }

 private:
  Result<void> Send(const HandshakeMsg& msg) {
    auto r = io_.Write(EncodeHandshakeMsg(msg));
    if (r.ok()) return Ok();
    // A peer that refused us (a TLS alert, a refusal message) may already
    // have closed, so that our write fails first; what it said is still
    // waiting to be read and is the reason worth reporting.
    uint8_t probe[kHeaderSize];
    if (auto read = io_.ReadExact(probe); !read.ok()) {
      return Fail(Error::Plain("handshake read failed", read.error()));
    }
    return Fail(Error::Plain("handshake write failed", r.error()));
  }

  // The next message; a refusal from the peer or a malformed message ends the
  // run here.
  Result<HandshakeMsg> Receive() {
    uint8_t header[kHeaderSize];
    if (auto r = io_.ReadExact(header); !r.ok()) {
      return Fail(Error::Plain("handshake read failed", r.error()));
    }
    auto len = DecodeHandshakeHeader(header);
    if (!len.ok()) return Refuse(len.error());
    // The decoder wants the whole frame, so the header already read is put back in front of the
    // body.
    std::vector<uint8_t> frame(kHeaderSize + *len);
    std::memcpy(frame.data(), header, kHeaderSize);
    if (auto r = io_.ReadExact(std::span(frame).subspan(kHeaderSize)); !r.ok()) {
      return Fail(Error::Plain("handshake read failed", r.error()));
    }
    auto msg = DecodeHandshakeMsg(frame);
    if (!msg.ok()) return Refuse(msg.error());
    if (const auto* refusal = std::get_if<RefusalMsg>(&*msg)) {
      std::string code = refusal->reason;
      // Callers see only known codes: an unfamiliar reason such as "banned" becomes
      // kHandshakeRefused, and the word itself survives in the log. No refusal is sent back in
      // reply to one.
      if (code != kIncompatibleVersion && code != kInvalidCredentials && code != kAccountRequired &&
          code != kProtocolViolation) {
        code = kHandshakeRefused;
      }
      Error e = Error::Coded(code, Error::Plain("refused by the peer"));
      Log("refused by the peer: " + refusal->reason);
      return e;
    }
    return msg;
  }

  // Sends our refusal (as far as the channel allows) and fails with its reason.
  Error Refuse(const char* reason, const char* why) {
    return Refuse(Error::Coded(reason, Error::Plain(why)));
  }
  // The error's code doubles as the wire reason, so it must satisfy ValidReason at the other end.
  // The write result is dropped because the channel may be gone and the original error is the one
  // to report.
  Error Refuse(Error e) {
    std::string reason = e.code();
    (void)io_.Write(EncodeHandshakeMsg(RefusalMsg{reason}));
    Log("refused: " + e.message());
    return e;
  }

  // Used when the channel itself failed, so no refusal is attempted.
  Error Fail(Error e) {
    Log(e.message());
    return e;
  }

  // A failing run reaches this once, through Refuse, Fail or a received refusal; success logs
  // nothing, and a null logger silences it.
  void Log(const std::string& what) {
    if (!p_.logger) return;
    p_.logger->Notice("credential handshake with peer " + p_.remote_peer_id + " at " +
                      p_.remote_address + " failed: " + what);
  }

  // Both are borrowed, so they must outlive the run.
  HandshakeIo& io_;
  const HandshakeParams& p_;
};

}  // namespace

Result<PeerInfo> RunHandshake(HandshakeIo& io, const HandshakeParams& params) {
  // Checked before the run starts because Go dereferences the identity at once.
  if (!params.identity) return Error::Plain("handshake needs an identity");
  return Run(io, params).Go();
}

Result<PeerInfo> RunHandshakeOnStream(const Context& ctx, Stream& stream, const Identity& identity,
                                      std::string_view remote_peer_id,
                                      std::string_view remote_address,
                                      const platform::Logger* logger) {
  StreamHandshakeIo io(stream, ctx);
  // Our peer id is derived from the identity's key. The remote end must use that same string for
  // us, and the id passed here for itself, or account signatures will not verify.
  HandshakeParams params{&identity, objecttree::PeerIdFromKey(identity.peer_key.GetPublic()),
                         std::string(remote_peer_id), std::string(remote_address), logger};
  return RunHandshake(io, params);
}

}  // namespace ow::p2p
