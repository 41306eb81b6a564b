/*
 * Runs the caller's side of an RPC on one stream of a multiplexed connection. StartCall checks the
 * context, opens the stream, wraps it in a ClientCall and writes the header; Call then drives that
 * object through one exchange, while Open hands it to the caller. Reads go through RecvPayload and
 * writes through Write, and both turn a failure into a stored error with Abort, which Final
 * repeats to later operations. done_ marks the end of the call, and in_op_ tells the context's
 * stop callback that a running operation will notice the end itself.
 */
#include "p2p/rpc_client.h"

#include <atomic>
#include <optional>
#include <stop_token>

#include "p2p/rpc_frame.h"
#include "p2p/rpc_stream.h"

namespace ow::p2p {
namespace {

// How long a finished call waits for the server's half-close after its status.
constexpr auto kStatusLinger = std::chrono::seconds(5);

// The two endings are told apart by the error's text: a deadline gets its own code, and everything
// else, even a context without an error, counts as cancelled.
Error ContextStatus(const Context& ctx) {
  auto e = ctx.Err();
  if (!e.ok() && e.error().message() == kDeadlineExceeded) {
    return RpcError(RpcCode::kDeadlineExceeded, kDeadlineExceeded);
  }
  return RpcError(RpcCode::kCancelled, kContextCanceled);
}

class ClientCall final : public RpcClientCall {
 public:
  ClientCall(const Context& ctx, std::unique_ptr<Stream> stream, const platform::Logger& log,
             std::string peer_id)
      : ctx_(ctx),
        fs_(std::move(stream)),
        log_(log),
        peer_id_(std::move(peer_id)),
        on_cancel_(ctx.Token(), [this] {
          // Inside an operation the operation itself notices the end (the
          // callback may even run on its thread, under the stream's lock).
          if (!in_op_) fs_.stream().Reset();
        }) {}

  ~ClientCall() override {
    // A call dropped before its outcome is known is reset; one that is done was either drained or
    // already reset by Abort.
    if (!done_) fs_.stream().Reset();
    fs_.stream().Close();
  }

  // Writes the header (and whatever `more` holds: messages, the end frame)
  // in one write.
  Result<void> Start(const RpcCallHeader& header, std::string_view more) {
    OW_ASSIGN_OR_RETURN(std::string out, EncodeRpcHeaderFrame(header));
    out += more;
    return Write(out);
  }

  Result<void> Send(const google::protobuf::MessageLite& msg) override {
    if (done_) return Final();
    if (sent_end_) return Error::Plain("rpc call already closed for sending");
    std::string frame;
    // A message that cannot be framed returns here with nothing written and done_ unchanged, so
    // the call can go on.
    OW_RETURN_IF_ERROR(AppendRpcMessageFrame(frame, msg));
    return Write(frame);
  }

  // The end frame went out with the header.
  void MarkEndSent() { sent_end_ = true; }

  Result<void> CloseSend() override {
    if (sent_end_ || done_) return Ok();
    // Set before the write, so a failed end frame is not tried again; Write has then already
    // aborted the call.
    sent_end_ = true;
    return Write(EncodeRpcEndFrame());
  }

  Result<bool> Recv(google::protobuf::MessageLite* msg) override {
    std::string payload;
    OW_ASSIGN_OR_RETURN(bool got, RecvPayload(&payload));
    if (!got) return false;
    auto parsed = ParseRpcMessage(payload, msg);
    // An unparsable message ends the whole call, but it is not a framing error, so no reason is
    // passed for the log.
    if (!parsed.ok()) return Abort(std::move(parsed).error(), nullptr);
    return true;
  }

  Result<void> Finish() override {
    OW_RETURN_IF_ERROR(CloseSend());
    std::string ignored;
    for (;;) {
      OW_ASSIGN_OR_RETURN(bool more, RecvPayload(&ignored));
      if (!more) return Ok();
    }
  }

  void Cancel() override {
    // The flag goes first so that an operation woken by the reset reports "call cancelled" and not
    // an unavailable stream. The call's plain fields are left alone because another thread may be
    // using them.
    cancelled_ = true;
    fs_.stream().Reset();
  }

 private:
  // The next message's bytes; false after a status 0.
  Result<bool> RecvPayload(std::string* payload) {
    if (done_) {
      OW_RETURN_IF_ERROR(Final());
      return false;
    }
    in_op_ = true;
    auto frame = fs_.ReadFrame(ctx_);
    in_op_ = false;
    // Checked after in_op_ is cleared: if the context ended during the read, the stop callback
    // skipped its reset, and Abort makes up for it here. A frame that arrived in the same moment
    // is dropped.
    if (ctx_.Done() && !cancelled_) return Abort(ContextStatus(ctx_), nullptr);
    if (!frame.ok()) {
      if (fs_.protocol_error()) {
        // DecodeRpcFrameHead gives an oversized message a coded error and other bad heads a plain
        // one, so the code decides which status the caller sees.
        const Error* coded = FirstCoded(frame.error());
        if (coded && coded->code() == RpcCodeName(RpcCode::kResourceExhausted)) {
          return Abort(RpcError(RpcCode::kResourceExhausted, kTooLargeMessage), &frame.error());
        }
        return Abort(RpcError(RpcCode::kInternal, "rpc protocol violation"), &frame.error());
      }
      return Abort(StreamError(frame.error()), nullptr);
    }
    // An empty frame is the end of the stream, which is a violation here because the status must
    // come first.
    if (!*frame) {
      Error why = Error::Plain("rpc call ended without a status");
      return Abort(RpcError(RpcCode::kInternal, "rpc protocol violation"), &why);
    }
    RpcFrame& f = **frame;
    if (f.type == RpcFrameType::kMessage) {
      *payload = std::move(f.payload);
      return true;
    }
    if (f.type == RpcFrameType::kStatus) {
      auto status = DecodeRpcStatus(f.payload);
      if (!status.ok()) {
        return Abort(RpcError(RpcCode::kInternal, "rpc protocol violation"), &status.error());
      }
      status_ = std::move(*status);
      // Set before draining, so whatever follows the status cannot change the outcome.
      done_ = true;
      DrainAfterStatus();
      OW_RETURN_IF_ERROR(Final());
      return false;
    }
    // Only header and end frames get here, and those belong to the caller: an end frame from the
    // server is reported as type 3.
    Error why =
        Error::Plain("unexpected rpc frame of type " + std::to_string(static_cast<int>(f.type)));
    return Abort(RpcError(RpcCode::kInternal, "rpc protocol violation"), &why);
  }

  Result<void> Write(std::string_view bytes) {
    in_op_ = true;
    auto r = fs_.Write(ctx_, bytes);
    in_op_ = false;
    if (ctx_.Done() && !cancelled_) return Abort(ContextStatus(ctx_), nullptr).error();
    if (r.ok()) return Ok();
    if (done_) return Final();
    return Abort(StreamError(r.error()), nullptr).error();
  }

  Error StreamError(const Error& e) {
    // An explicit Cancel wins over the context's end, and both win over the stream's own error,
    // which is often just their consequence.
    if (cancelled_) return RpcError(RpcCode::kCancelled, "call cancelled");
    if (ctx_.Done()) return ContextStatus(ctx_);
    return RpcError(RpcCode::kUnavailable, e.message());
  }

  // Ends the call with `e`, resetting the stream; a server that broke the
  // framing (`why`) is logged once.
  Result<bool> Abort(Error e, const Error* why) {
    if (why && !logged_) {
      logged_ = true;
      log_.Warning("peer " + peer_id_ + " broke the rpc framing on stream " +
                   std::to_string(fs_.stream().Id()) + ", stream reset: " + why->message());
    }
    fs_.stream().Reset();
    done_ = true;
    failure_ = e;
    return e;
  }

  Result<void> Final() {
    // A local failure comes before the server's status. Called only once done_ is set.
    if (failure_) return *failure_;
    if (status_.code != RpcCode::kOk) return RpcError(status_.code, status_.message);
    return Ok();
  }

  // After the status only the server's half-close may follow; reading it lets
  // the stream close without a reset.
  void DrainAfterStatus() {
    // Derived from the call's context, so the wait ends after five seconds or with the call,
    // whichever is sooner.
    auto [ctx, cancel] = Context::WithTimeout(ctx_, kStatusLinger);
    in_op_ = true;
    auto frame = fs_.ReadFrame(ctx);
    in_op_ = false;
    cancel();
    // Only a clean end of stream avoids the reset; a timeout, a read error or a further frame all
    // lead to it.
    if (!frame.ok() || *frame) fs_.stream().Reset();
  }

  Context ctx_;
  RpcFrameStream fs_;
  const platform::Logger log_;
  const std::string peer_id_;
  std::atomic<bool> cancelled_{false};
  // Atomic because the stop callback may run on the thread that cancels the context, not the one
  // using the call.
  std::atomic<bool> in_op_{false};
  bool sent_end_ = false;
  bool done_ = false;
  bool logged_ = false;
  RpcStatus status_;
  std::optional<Error> failure_;
  // Must stay the last member: the callback can run during construction if the context has already
  // ended, and it uses fs_ and in_op_. Being destroyed first, it also waits for a callback running
  // on another thread before those members go.
  std::stop_callback<std::function<void()>> on_cancel_;
};

}  // namespace

RpcClient::RpcClient(std::shared_ptr<MuxedConn> conn, platform::Logger log)
    : conn_(std::move(conn)), log_(std::move(log)) {}

namespace {

Result<std::unique_ptr<ClientCall>> StartCall(const Context& ctx, MuxedConn& conn,
                                              const platform::Logger& log, std::string_view service,
                                              std::string_view method, std::string_view more) {
  if (ctx.Done()) return ContextStatus(ctx);
  RpcCallHeader header{std::string(service), std::string(method), std::nullopt};
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Context::Clock::now());
    // The cast drops fractions, so 0.4 microseconds left becomes 0 and fails here without opening
    // a stream.
    if (left.count() <= 0) return RpcError(RpcCode::kDeadlineExceeded, kDeadlineExceeded);
    header.timeout = left;
  }
  auto stream = conn.OpenStream(ctx);
  if (!stream.ok()) {
    if (ctx.Done()) return ContextStatus(ctx);
    return RpcError(RpcCode::kUnavailable, stream.error().message());
  }
  auto call = std::make_unique<ClientCall>(ctx, std::move(*stream), log, conn.Peer().peer_id);
  // On failure the ClientCall is destroyed on return, which resets the stream if Start had not
  // already done so, as with an invalid method name.
  OW_RETURN_IF_ERROR(call->Start(header, more));
  return call;
}

}  // namespace

Result<void> RpcClient::Call(const Context& ctx, std::string_view service, std::string_view method,
                             const google::protobuf::MessageLite& request,
                             google::protobuf::MessageLite* reply) {
  std::string more;
  // The request is framed before StartCall, so one that cannot be encoded costs no stream.
  OW_RETURN_IF_ERROR(AppendRpcMessageFrame(more, request));
  more += EncodeRpcEndFrame();
  OW_ASSIGN_OR_RETURN(auto call, StartCall(ctx, *conn_, log_, service, method, more));
  // Without this, Finish would write a second end frame.
  call->MarkEndSent();
  OW_ASSIGN_OR_RETURN(bool got, call->Recv(reply));
  // Status 0 with no message is a success for a stream but not for a unary call, which owes a
  // reply.
  if (!got) return RpcError(RpcCode::kInternal, "unary call ended without a reply");
  std::string extra;
  // The reply alone does not settle the call: the status after it may still be an error, and then
  // Call fails although `reply` is filled.
  OW_RETURN_IF_ERROR(call->Finish());
  return Ok();
}

Result<std::unique_ptr<RpcClientCall>> RpcClient::Open(const Context& ctx, std::string_view service,
                                                       std::string_view method) {
  OW_ASSIGN_OR_RETURN(auto call, StartCall(ctx, *conn_, log_, service, method, {}));
  return std::unique_ptr<RpcClientCall>(std::move(call));
}

}  // namespace ow::p2p
