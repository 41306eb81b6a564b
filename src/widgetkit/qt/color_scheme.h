// ColorScheme: whether the desktop asks for dark or light, and when that
// changes. Reads the freedesktop appearance setting "color-scheme" through
// the settings portal (org.freedesktop.portal.Settings on the session bus)
// and follows its SettingChanged signal; where the portal is missing or has
// no preference, the application palette decides (a dark window colour means
// dark) and its changes are followed too. Main thread only.
#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <optional>

namespace ow::widgetkit::qt {

class ColorScheme : public QObject {
  Q_OBJECT
 public:
  // The portal's values of "color-scheme".
  enum class Preference { kNone = 0, kDark = 1, kLight = 2 };

  // `bus`: where the portal is asked (tests give a bus of their own).
  explicit ColorScheme(QDBusConnection bus = QDBusConnection::sessionBus(),
                       QObject* parent = nullptr);
  bool dark() const { return dark_; }
  // What the portal said; absent when it did not answer.
  std::optional<Preference> portal() const { return portal_; }

  // Whether the palette's window colour is a dark one.
  static bool PaletteIsDark();

 signals:
  void changed(bool dark);

 private slots:
  void settingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Update();

  std::optional<Preference> portal_;
  bool dark_ = false;
};

}  // namespace ow::widgetkit::qt
