// HttpClient over QNetworkAccessManager: no caches, no redirects. Lives on
// the thread that creates it; callbacks run there.
#pragma once

#include <QNetworkAccessManager>

#include "companion/http_client.h"

namespace ow::companion {

class QtHttpClient : public HttpClient {
 public:
  QtHttpClient();
  ~QtHttpClient() override;

  void Get(const QUrl& url, int timeout_ms, qint64 max_bytes,
           std::function<void(Result<Response>)> done) override;
  void Download(const QUrl& url, const QString& path, int idle_timeout_ms, qint64 max_bytes,
                std::function<void(Result<int>)> done) override;

 private:
  QNetworkAccessManager manager_;
};

}  // namespace ow::companion
