// QuicStream: one bidirectional QUIC stream as a Stream.
//
// The bytes live in a QuicStreamState that the connection shares with the
// stream object: received data waits there until Read takes it (only then is
// the peer given new flow-control credit), written data stays there until the
// peer acknowledged it (ngtcp2 retransmits from it). CloseWrite sends FIN after
// the written data; Reset sends RESET_STREAM and STOP_SENDING, and either of
// those from the peer fails both directions here.
//
// Thread contract: as Stream. Every member of QuicStreamState is guarded by the
// transport's mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "p2p/stream.h"

namespace ow::p2p::internal {

class QuicConn;

struct QuicStreamState {
  explicit QuicStreamState(int64_t stream_id) : id(stream_id) {}

  const int64_t id;

  // Receiving.
  std::deque<uint8_t> recv;   // arrived, not yet read
  bool fin_received = false;  // the peer half-closed; `recv` holds the rest

  // Sending: chunks[0] starts at stream offset `chunks_base`; bytes before
  // `acked` are acknowledged, before `sent` handed to ngtcp2.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunks_base = 0;
  uint64_t acked = 0;
  uint64_t sent = 0;
  uint64_t written = 0;
  bool fin_queued = false;  // CloseWrite called; FIN follows the data
  bool fin_sent = false;

  bool reset = false;       // aborted by either side
  bool released = false;    // no Stream object any more; arriving data is dropped
  bool lib_closed = false;  // ngtcp2 has forgotten the stream
  bool blocked = false;     // flow-control blocked in the current write round
  int readers = 0;          // threads waiting in Read

  std::condition_variable_any cv;  // data, credit, acknowledgements, end

  uint64_t Unacked() const { return written - acked; }
  bool HasUnsent() const {
    return !reset && !lib_closed && (sent < written || (fin_queued && !fin_sent));
  }
  // Drops acknowledged chunks.
  void Acknowledge(uint64_t offset);
};

class QuicStream final : public Stream {
 public:
  QuicStream(std::shared_ptr<QuicConn> conn, std::shared_ptr<QuicStreamState> state);
  ~QuicStream() override;

  Result<size_t> Read(const Context& ctx, std::span<std::byte> buf) override;
  Result<void> Write(const Context& ctx, std::span<const std::byte> data) override;
  Result<void> CloseWrite() override;
  void Reset() override;
  void Close() override;
  uint64_t Id() const override { return static_cast<uint64_t>(state_->id); }

  // Half-closes and lets go without resetting, whatever is left unread (the
  // credential handshake's stream ends like this).
  void Release();

 private:
  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<QuicStreamState> state_;
};

}  // namespace ow::p2p::internal
