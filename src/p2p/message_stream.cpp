/*
 * Gives three carriers one message interface: a raw byte stream, the caller's side of an RPC call
 * and the handler's side of one. The framed form builds and parses length prefixes itself, while
 * the two call forms pass whole payloads to the RPC layer and turn its "no more" answer into
 * nullopt. Destroying an adapter closes it, which aborts the carrier rather than ending it in
 * order.
 */
#include "p2p/message_stream.h"

#include <array>
#include <atomic>

namespace ow::p2p {
namespace {

class Framed final : public MessageStream {
 public:
  explicit Framed(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
  ~Framed() override { Close(); }

  Result<void> Send(const Context& ctx, std::string_view message) override {
    if (message.size() > kMaxStreamMessageSize) {
      return RpcError(RpcCode::kResourceExhausted, kTooLargeMessage);
    }
    out_.clear();
    // The size check above keeps this cast lossless. A 258-byte message gets the prefix 00 00 01
    // 02.
    auto n = static_cast<uint32_t>(message.size());
    for (int shift : {24, 16, 8, 0}) out_.push_back(static_cast<char>(n >> shift));
    out_ += message;
    // Prefix and body go out in one Write from a buffer that keeps its capacity between messages.
    return s_->Write(ctx, std::as_bytes(std::span(out_.data(), out_.size())));
  }

  Result<std::optional<std::string>> Recv(const Context& ctx) override {
    std::array<std::byte, 4> head;
    OW_ASSIGN_OR_RETURN(size_t got, ReadFull(ctx, head));
    // An end before the first prefix byte is the orderly one; one to three bytes mean a cut
    // message.
    if (got == 0) return std::optional<std::string>();
    if (got < head.size()) return Error::Plain("stream ended inside a message");
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    // Checked before the allocation, so a bad prefix cannot ask for up to 4 GiB.
    if (n > kMaxStreamMessageSize) return RpcError(RpcCode::kResourceExhausted, kTooLargeMessage);
    std::string message(n, '\0');
    // With n = 0 nothing is read and the result is an empty string, which callers must tell from
    // nullopt.
    OW_ASSIGN_OR_RETURN(got, ReadFull(ctx, std::as_writable_bytes(std::span(message))));
    if (got < n) return Error::Plain("stream ended inside a message");
    return std::optional<std::string>(std::move(message));
  }

  // Runs again from the destructor after an explicit Close, so the stream must accept repeated
  // Reset and Close.
  void Close() override {
    s_->Reset();
    s_->Close();
  }
  uint64_t Id() const override { return s_->Id(); }

 private:
  // Reads until `buf` is full or the peer half-closes; returns the bytes read.
  Result<size_t> ReadFull(const Context& ctx, std::span<std::byte> buf) {
    size_t got = 0;
    while (got < buf.size()) {
      OW_ASSIGN_OR_RETURN(size_t n, s_->Read(ctx, buf.subspan(got)));
      // A read of 0 bytes is the peer's half-close; the short count lets Recv tell where it fell.
      if (n == 0) break;
      got += n;
    }
    return got;
  }

  std::unique_ptr<Stream> s_;
  std::string out_;  // sender thread only
};

class ClientSide final : public MessageStream {
 public:
  ClientSide(std::unique_ptr<RpcClientCall> call, uint64_t id) : call_(std::move(call)), id_(id) {}
  ~ClientSide() override { Close(); }

  Result<void> Send(const Context&, std::string_view message) override {
    return call_->SendBytes(message);
  }
  Result<std::optional<std::string>> Recv(const Context&) override {
    std::string payload;
    OW_ASSIGN_OR_RETURN(bool got, call_->RecvBytes(&payload));
    if (!got) return std::optional<std::string>();
    return std::optional<std::string>(std::move(payload));
  }
  void Close() override { call_->Cancel(); }
  uint64_t Id() const override { return id_; }

 private:
  std::unique_ptr<RpcClientCall> call_;
  uint64_t id_;
};

class ServerSide final : public MessageStream {
 public:
  ServerSide(ServerCall& call, uint64_t id) : call_(call), id_(id) {}
  ~ServerSide() override { Close(); }

  Result<void> Send(const Context&, std::string_view message) override {
    return call_.SendBytes(message);
  }
  Result<std::optional<std::string>> Recv(const Context&) override {
    std::string payload;
    OW_ASSIGN_OR_RETURN(bool got, call_.RecvBytes(&payload));
    if (!got) return std::optional<std::string>();
    return std::optional<std::string>(std::move(payload));
  }
  void Close() override {
    // The exchange lets one thread through, so the call is cancelled once at most. The destructor
    // touches `call_` too if nobody closed before, hence the call must still be alive then.
    if (!closed_.exchange(true)) call_.Cancel();
  }
  uint64_t Id() const override { return id_; }

 private:
  ServerCall& call_;
  uint64_t id_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<MessageStream> FramedMessageStream(std::unique_ptr<Stream> stream) {
  return std::make_unique<Framed>(std::move(stream));
}

std::unique_ptr<MessageStream> CallMessageStream(std::unique_ptr<RpcClientCall> call, uint64_t id) {
  return std::make_unique<ClientSide>(std::move(call), id);
}

std::unique_ptr<MessageStream> ServerCallMessageStream(ServerCall& call, uint64_t id) {
  return std::make_unique<ServerSide>(call, id);
}

}  // namespace ow::p2p
