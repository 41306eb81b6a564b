// ByteConn: one connected, ordered, reliable byte stream under a multiplexer.
//
// Plain TCP in tests and interop runs, TLS 1.3 over TCP on the network. The
// yamux session is written against this interface only, so it never knows
// which of the two it runs over.
//
// Thread contract: one thread may be in ReadSome while another is in WriteAll;
// two concurrent readers or two concurrent writers are not allowed. Close may
// be called from any thread at any time, more than once; it wakes a blocked
// ReadSome or WriteAll, which then fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace ow::p2p {

class ByteConn {
 public:
  virtual ~ByteConn() = default;

  // Reads at least one byte into `buf` (blocking); 0 means the peer ended the
  // stream in order. Fails once the connection broke or was closed.
  virtual Result<size_t> ReadSome(std::span<std::byte> buf) = 0;
  // Writes all of `data` (blocking); fails when the connection broke, was
  // closed or `timeout` passed before the last byte was handed to the kernel
  // (zero: no limit).
  virtual Result<void> WriteAll(std::span<const std::byte> data,
                                std::chrono::milliseconds timeout) = 0;
  // Releases the connection; idempotent.
  virtual void Close() = 0;
  // "host:port" of the other end, for logs.
  virtual std::string RemoteAddress() const = 0;
};

}  // namespace ow::p2p
