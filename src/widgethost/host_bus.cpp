/*
 * Lets another process add a widget to the running host over the session D-Bus. HostBus exports
 * the AddWidget slot, which calls the injected function, and AddThroughRunningHost is the calling
 * side. A refusal by the host comes back as a failed Result, recognised by its error name's
 * prefix, while an absent value means that no usable answer came.
 */
#include "widgethost/host_bus.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace ow::widgethost {

HostBus::HostBus(Add add, QObject* parent) : QObject(parent), add_(std::move(add)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // on_bus_ records whether the path was really claimed, so that the destructor does not
  // unregister an object that another owner put there.
  on_bus_ =
      bus.isConnected() && bus.registerObject(kWidgetsPath, this, QDBusConnection::ExportAllSlots);
}

HostBus::~HostBus() {
  if (on_bus_) QDBusConnection::sessionBus().unregisterObject(kWidgetsPath);
}

QString HostBus::AddWidget(const QString& family, const QString& config_json) {
  Result<std::string> id = add_(family.toStdString(), config_json.toStdString());
  if (!id.ok()) {
    sendErrorReply(QStringLiteral("studio.zarvik.ostrelo.WidgetHost1.Error.InvalidArguments"),
                   QString::fromStdString(id.error().message()));
    // QtDBus ignores the return value once an error reply was sent.
    return {};
  }
  return QString::fromStdString(*id);
}

std::optional<Result<std::string>> AddThroughRunningHost(const std::string& family,
                                                         const std::string& config_json) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kHostService, kWidgetsPath, kWidgetsInterface, "AddWidget");
  call << QString::fromStdString(family) << QString::fromStdString(config_json);
  // Blocks for at most five seconds. A missing service or a timeout yields an error without the
  // host's prefix and so ends in nullopt.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    return Result<std::string>(reply.arguments().first().toString().toStdString());
  }
  if (reply.errorName().startsWith(QLatin1String("studio.zarvik.ostrelo.WidgetHost1.Error"))) {
    return Result<std::string>(Error::Plain(reply.errorMessage().toStdString()));
  }
  return std::nullopt;
}

}  // namespace ow::widgethost
