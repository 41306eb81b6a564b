/*
 * Sends the reload request over D-Bus first and, without a confirmed reply, leaves a request file
 * for the host's directory watch to find. The kind is checked before either route.
 */
#include "widgetkit/qt/reload_client.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include "widgetkit/reload.h"

namespace ow::widgetkit::qt {

Result<void> ReloadAllTimelines(std::string_view kind) {
  if (!ValidKind(kind)) return Error::Coded("invalid_kind");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall(kReloadService, kReloadPath,
                                                       kReloadInterface, kReloadMethod);
    call << QString::fromUtf8(kind.data(), static_cast<qsizetype>(kind.size()));
    QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    // Error replies and timeouts are not ReplyMessage either, so they too lead to the request
    // file.
    if (reply.type() == QDBusMessage::ReplyMessage) return Ok();
  }
  auto dir = ReloadRequestDir();
  if (!dir) return Error::Coded("reload_failed", Error::Plain("no runtime directory"));
  auto r = WriteReloadRequest(*dir, kind);
  if (!r.ok()) return Error::Coded("reload_failed", std::move(r).error());
  return Ok();
}

}  // namespace ow::widgetkit::qt
