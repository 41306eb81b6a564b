// The companion's side of the helper's line protocol: one compact JSON object
// a line in each direction. Pure codec: no I/O; any thread.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"

namespace ow::companion {

// The companion's copy of the helper's status record.
struct HelperStatus {
  bool authenticated = false;
  QString workspace;
  QString origin;
  bool confirmed = false;
  int64_t lastSuccessAt = 0;  // Unix milliseconds of the last confirmed sync; 0 when never
  bool busy = false;
  std::optional<QString> error;  // the helper's failure code
  int64_t tasks = 0;

  bool operator==(const HelperStatus&) const = default;
};

// One decoded line from the helper. Every member is optional.
struct HelperResponse {
  std::optional<QString> id;
  std::optional<QString> event;
  std::optional<HelperStatus> status;
  std::optional<QString> error;
};

// Decodes one line (without its line feed). Member names are matched exactly;
// unknown members are ignored; null reads as absent. A line that is not a
// JSON object, a member of the wrong type, or a "status" lacking one of its
// required members is an error ("undecodable helper line").
Result<HelperResponse> DecodeHelperResponse(const QByteArray& line);

// Encodes a request: the parameters plus "id" and "method", as one compact
// JSON object followed by a line feed.
QByteArray EncodeHelperRequest(const QString& id, const QString& method,
                               const QMap<QString, QString>& params);

// The helper reads lines of at most this many bytes before the line feed; a
// longer one ends the helper, so the client never sends one.
inline constexpr qsizetype kMaxRequestLineBytes = 65535;

// Splits a byte stream into lines at line feeds. Bytes after the last line
// feed wait for the next Append. A run of more than `limit` bytes without a
// line feed is discarded up to and including its eventual line feed, so a
// helper printing endless garbage cannot grow the buffer without bound.
class LineBuffer {
 public:
  explicit LineBuffer(qsizetype limit = 16 << 20) : limit_(limit) {}

  // Appends `bytes` and returns every line completed by them, in order.
  std::vector<QByteArray> Append(const QByteArray& bytes);
  void Clear();
  qsizetype pending() const { return buffer_.size(); }

 private:
  qsizetype limit_;
  QByteArray buffer_;
  bool discarding_ = false;
};

}  // namespace ow::companion
