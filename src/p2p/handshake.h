// The credential handshake: the first exchange inside a secure channel, after
// which both sides know the protocol version and which account speaks.
//
// Both sides run the same steps, each sending before it reads:
//   1. Hello{versions}: the highest version both lists hold wins; none:
//      Refusal "incompatible_version".
//   2. Auth{version, account key, signature}: the account key signs
//      kCredentialContext, the signer's peer id, the other peer id and the
//      version (CredentialSignedMessage). A bad signature or another version:
//      Refusal "invalid_credentials"; no account where one is required:
//      Refusal "account_required".
//   3. Accept{}: each side waits for the other's verdict, so that either both
//      sides come out with the connection or neither does.
// A malformed or unexpected message is answered with Refusal
// "protocol_violation". The messages are a fixed binary layout, bounded
// before anything is read (docs/p2p.md has it byte by byte):
//   type (1 byte) | body length (2 bytes, big-endian, at most kMaxBodySize) | body
//
// The codec is pure. RunHandshake blocks on its HandshakeIo, which carries the
// deadline; it is called once per connection from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "objecttree/keys.h"
#include "p2p/byte_conn.h"
#include "p2p/stream.h"
#include "p2p/transport.h"
#include "platform/log.h"

namespace ow::p2p {

// Reason codes of refusals (sent to the peer and returned as error codes).
inline constexpr char kIncompatibleVersion[] = "incompatible_version";
inline constexpr char kInvalidCredentials[] = "invalid_credentials";
inline constexpr char kAccountRequired[] = "account_required";
inline constexpr char kProtocolViolation[] = "protocol_violation";
// A refusal from the peer with a reason we do not know.
inline constexpr char kHandshakeRefused[] = "handshake_refused";

// The protocol versions this library speaks, used when an Identity lists none.
const std::vector<uint32_t>& DefaultProtocolVersions();

inline constexpr char kCredentialContext[] = "ostrelo-p2p-credentials:";
inline constexpr size_t kHeaderSize = 3;
inline constexpr size_t kMaxBodySize = 1024;
inline constexpr size_t kMaxVersions = 16;
inline constexpr size_t kMaxReasonSize = 64;

struct HelloMsg {
  std::vector<uint32_t> versions;  // 1 to kMaxVersions, non-zero, no repeats
};
struct AuthMsg {
  uint32_t version = 0;
  std::optional<objecttree::PubKey> account_key;  // nullopt: no account proven
  objecttree::Signature signature{};              // meaningful with an account only
};
struct AcceptMsg {};
struct RefusalMsg {
  std::string reason;  // 1 to kMaxReasonSize of [a-z0-9_]
};
using HandshakeMsg = std::variant<HelloMsg, AuthMsg, AcceptMsg, RefusalMsg>;

// A whole frame (header and body).
std::vector<uint8_t> EncodeHandshakeMsg(const HandshakeMsg& msg);
// The body length a 3-byte header announces; fails kProtocolViolation for an
// unknown type or a length beyond kMaxBodySize.
Result<size_t> DecodeHandshakeHeader(std::span<const uint8_t> header);
// Exactly one whole frame; fails kProtocolViolation (the cause says why).
Result<HandshakeMsg> DecodeHandshakeMsg(std::span<const uint8_t> frame);

// The bytes an account key signs: kCredentialContext, then each peer id as
// one length byte and its text, then the version (4 bytes, big-endian).
std::vector<uint8_t> CredentialSignedMessage(std::string_view signer_peer_id,
                                             std::string_view other_peer_id, uint32_t version);
// The highest version in both lists, or nullopt.
std::optional<uint32_t> ChooseVersion(std::span<const uint32_t> ours,
                                      std::span<const uint32_t> theirs);

// What the handshake runs over: a TLS ByteConn for yamux, a QUIC stream for
// QUIC. Reads never take more than asked, so whatever follows the handshake
// stays unread.
class HandshakeIo {
 public:
  virtual ~HandshakeIo() = default;
  virtual Result<void> Write(std::span<const uint8_t> bytes) = 0;
  // Exactly buf.size() bytes; fails at the end of the stream.
  virtual Result<void> ReadExact(std::span<uint8_t> buf) = 0;
};

// Over a ByteConn; the reading deadline is the connection's own (set it before).
class ByteConnHandshakeIo final : public HandshakeIo {
 public:
  ByteConnHandshakeIo(ByteConn& conn, std::chrono::milliseconds write_timeout)
      : conn_(conn), write_timeout_(write_timeout) {}
  Result<void> Write(std::span<const uint8_t> bytes) override;
  Result<void> ReadExact(std::span<uint8_t> buf) override;

 private:
  ByteConn& conn_;
  std::chrono::milliseconds write_timeout_;
};

// Over a Stream; `ctx` bounds every read and write.
class StreamHandshakeIo final : public HandshakeIo {
 public:
  StreamHandshakeIo(Stream& stream, Context ctx) : stream_(stream), ctx_(std::move(ctx)) {}
  Result<void> Write(std::span<const uint8_t> bytes) override;
  Result<void> ReadExact(std::span<uint8_t> buf) override;

 private:
  Stream& stream_;
  Context ctx_;
};

struct HandshakeParams {
  const Identity* identity = nullptr;
  std::string local_peer_id;   // ours, as our certificate proves it
  std::string remote_peer_id;  // the peer's, as the secure channel proved it
  std::string remote_address;  // for PeerInfo and logs
  // Refusals, sent or received, are logged here once with the peer id.
  const platform::Logger* logger = nullptr;
};

// Runs the three steps; the PeerInfo of the other side, or the refusal (its
// reason as the code) after it was sent to the peer.
Result<PeerInfo> RunHandshake(HandshakeIo& io, const HandshakeParams& params);

// RunHandshake over a stream (QUIC's first stream), our peer id taken from
// `identity`; `ctx` bounds it.
Result<PeerInfo> RunHandshakeOnStream(const Context& ctx, Stream& stream, const Identity& identity,
                                      std::string_view remote_peer_id,
                                      std::string_view remote_address,
                                      const platform::Logger* logger);

}  // namespace ow::p2p
