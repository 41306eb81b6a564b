// The HTTP operations the updater needs, behind an interface so the logic
// stays free of the network module. Implementations call back on the thread
// that owns them (the main thread).
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>

#include "base/result.h"

namespace ow::companion {

class HttpClient {
 public:
  struct Response {
    int status = 0;
    QByteArray body;
  };

  virtual ~HttpClient() = default;

  // GET without caches or redirects, within `timeout_ms`. Fails on network
  // errors and on a body longer than `max_bytes`.
  virtual void Get(const QUrl& url, int timeout_ms, qint64 max_bytes,
                   std::function<void(Result<Response>)> done) = 0;
  // GET into the file `path` (created or truncated); yields the HTTP status.
  // Fails on network errors, a stall of `idle_timeout_ms`, or more than
  // `max_bytes` of body.
  virtual void Download(const QUrl& url, const QString& path, int idle_timeout_ms, qint64 max_bytes,
                        std::function<void(Result<int>)> done) = 0;
};

}  // namespace ow::companion
