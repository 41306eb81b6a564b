/*
 * Fetches URLs over Qt's network stack, either into memory or into a file, and reports through a
 * callback. Both calls start a request and return. Data is then gathered piece by piece as it
 * arrives, and the reply's finished signal settles the outcome. The handlers share their buffers,
 * counters and failure flags through shared pointers, since they run after the starting call has
 * returned. An abort also ends in finished, so that handler is the one place that reports once a
 * request is under way.
 */
#include "companion/qt_http_client.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <memory>

namespace ow::companion {

namespace {

QNetworkRequest MakeRequest(const QUrl& url) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // A redirect is not followed, so the caller receives the 3xx status itself.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  return request;
}

}  // namespace

QtHttpClient::QtHttpClient() { manager_.setCache(nullptr); }

QtHttpClient::~QtHttpClient() = default;

void QtHttpClient::Get(const QUrl& url, int timeout_ms, qint64 max_bytes,
                       std::function<void(Result<Response>)> done) {
  QNetworkReply* reply = manager_.get(MakeRequest(url));
  auto body = std::make_shared<QByteArray>();
  auto too_large = std::make_shared<bool>(false);
  // As a child of the reply the timer goes away with it. It is not restarted when data arrives, so
  // it limits the whole request, whereas `Download` limits idle time.
  auto timer = new QTimer(reply);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, reply, &QNetworkReply::abort);
  timer->start(timeout_ms);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body, too_large, max_bytes] {
    body->append(reply->readAll());
    // Exactly `max_bytes` is still accepted. The flag is set before the abort because the finished
    // handler may run inside that call.
    if (body->size() > max_bytes) {
      *too_large = true;
      reply->abort();
    }
  });
  QObject::connect(
      reply, &QNetworkReply::finished, reply, [reply, body, too_large, done = std::move(done)] {
        // The reply is still emitting this signal, so it may only be deleted later, from the event
        // loop.
        reply->deleteLater();
        // Checked before the status, since an oversized reply usually has a valid one.
        if (*too_large) {
          done(Error::Coded("response_too_large"));
          return;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status means that no HTTP response came. An answer such as 404 has one and is passed
        // on as a response.
        if (!status.isValid()) {
          done(Error::Coded("offline", Error::Plain(reply->errorString().toStdString())));
          return;
        }
        body->append(reply->readAll());
        done(Response{status.toInt(), *body});
      });
}

// Once the file is open, a failure leaves it at `path`, and removing it is up to the caller.
void QtHttpClient::Download(const QUrl& url, const QString& path, int idle_timeout_ms,
                            qint64 max_bytes, std::function<void(Result<int>)> done) {
  auto file = std::make_shared<QFile>(path);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    // Here `done` runs before `Download` returns, so callers must be ready for that.
    done(Error::Plain("cannot create the download file"));
    return;
  }
  file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  QNetworkRequest request = MakeRequest(url);
  // Counts time without progress, so a slow download may take longer than this in total.
  request.setTransferTimeout(idle_timeout_ms);
  QNetworkReply* reply = manager_.get(request);
  auto failure = std::make_shared<std::optional<Error>>();
  auto count = std::make_shared<qint64>(0);
  QObject::connect(reply, &QNetworkReply::readyRead, reply,
                   [reply, file, failure, count, max_bytes] {
                     // Keeps the first failure and writes nothing more after it.
                     if (failure->has_value()) return;
                     const QByteArray chunk = reply->readAll();
                     *count += chunk.size();
                     // The running total is checked before the write, so the chunk that passes the
                     // limit never reaches the file.
                     if (*count > max_bytes) {
                       *failure = Error::Coded("response_too_large");
                       reply->abort();
                       return;
                     }
                     if (file->write(chunk) != chunk.size()) {
                       *failure = Error::Plain("cannot write the download file");
                       reply->abort();
                     }
                   });
  QObject::connect(
      reply, &QNetworkReply::finished, reply,
      [reply, file, failure, count, max_bytes, done = std::move(done)] {
        reply->deleteLater();
        if (!failure->has_value()) {
          // Takes what arrived after the last readyRead, under the same limit. The flush brings
          // out write errors while they can still be reported.
          const QByteArray rest = reply->readAll();
          *count += rest.size();
          if (*count > max_bytes) {
            *failure = Error::Coded("response_too_large");
          } else if (file->write(rest) != rest.size() || !file->flush()) {
            *failure = Error::Plain("cannot write the download file");
          }
        }
        // Closed before `done` is called, so the callback can open or move the file.
        file->close();
        if (failure->has_value()) {
          done(**failure);
          return;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid() || reply->error() != QNetworkReply::NoError) {
          if (status.isValid()) {
            done(status.toInt());
          } else {
            done(Error::Coded("offline", Error::Plain(reply->errorString().toStdString())));
          }
          return;
        }
        done(status.toInt());
      });
}

}  // namespace ow::companion
