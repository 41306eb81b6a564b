/*
 * Settles one dark-or-light flag from two sources. The constructor asks the portal once and
 * subscribes to its changes, and an event filter on the application object reports palette
 * changes. Each of these paths ends in Update(), which picks the source that counts and emits
 * changed only when the flag flips.
 */
#include "widgetkit/qt/color_scheme.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace ow::widgetkit::qt {

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.Settings";
constexpr char kNamespace[] = "org.freedesktop.appearance";
constexpr char kKey[] = "color-scheme";

// The portal wraps the value in one or two variants depending on its
// version; unwraps and reads the unsigned number.
std::optional<ColorScheme::Preference> FromVariant(QVariant v) {
  // A uint 1 inside two QDBusVariants takes two turns and leaves 1. The bound of three keeps the
  // unwrapping finite.
  for (int i = 0;
       i < 3 && v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>();
       ++i) {
    v = v.value<QDBusVariant>().variant();
  }
  bool ok = false;
  const uint n = v.toUInt(&ok);
  // Guards the cast below: 3, or a value that is no number, counts as no answer.
  if (!ok || n > 2) return std::nullopt;
  return static_cast<ColorScheme::Preference>(n);
}

}  // namespace

ColorScheme::ColorScheme(QDBusConnection bus, QObject* parent) : QObject(parent) {
  if (bus.isConnected()) {
    QDBusMessage read = QDBusMessage::createMethodCall(kPortal, kPath, kInterface, "Read");
    read << QString::fromLatin1(kNamespace) << QString::fromLatin1(kKey);
    // Holds up the constructor for at most 1000 ms; an error or timeout leaves portal_ empty.
    const QDBusMessage reply = bus.call(read, QDBus::Block, 1000);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      portal_ = FromVariant(reply.arguments().first());
    }
    // QtDBus finds the slot by this text at run time, so it must match the declaration of
    // settingChanged.
    bus.connect(kPortal, kPath, kInterface, "SettingChanged", this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
  }
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
  // A dark start emits changed(true) before a caller can connect, so callers read dark() first.
  Update();
}

bool ColorScheme::PaletteIsDark() {
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void ColorScheme::settingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
  if (ns != QLatin1String(kNamespace) || key != QLatin1String(kKey)) return;
  // An unreadable value clears portal_, which hands the decision back to the palette.
  portal_ = FromVariant(value.variant());
  Update();
}

bool ColorScheme::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() &&
      event->type() == QEvent::ApplicationPaletteChange) {
    Update();
  }
  return QObject::eventFilter(watched, event);
}

// kNone is treated like a missing answer. With a dark palette, portal value 2 gives false, while 0
// gives true.
void ColorScheme::Update() {
  const bool dark =
      portal_ && *portal_ != Preference::kNone ? *portal_ == Preference::kDark : PaletteIsDark();
  if (dark == dark_) return;
  dark_ = dark;
  emit changed(dark_);
}

}  // namespace ow::widgetkit::qt
