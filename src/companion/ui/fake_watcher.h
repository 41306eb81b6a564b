// A minimal org.kde.StatusNotifierWatcher for tests and the package check:
// records the items that register and claims a panel (a host) is present.
// Its methods may be called from any thread.
#pragma once

#include <QDBusMessage>
#include <QMutex>
#include <QObject>
#include <QStringList>

namespace ow::companion {

// A minimal org.kde.StatusNotifierWatcher: records the items that register
// and claims a panel (a host) is present.
class FakeWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const {
    QMutexLocker lock(&mu_);
    return items_;
  }
  // The bus name of the last registered item (the sender when it passed a
  // path); empty until one registers. Any thread.
  QString service() const {
    QMutexLocker lock(&mu_);
    return items_.isEmpty() ? QString() : items_.last();
  }

 public slots:
  void RegisterStatusNotifierItem(const QString& item, const QDBusMessage& message) {
    const QString service = item.startsWith(QLatin1Char('/')) ? message.service() : item;
    {
      QMutexLocker lock(&mu_);
      items_ << service;
    }
    emit StatusNotifierItemRegistered(service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  mutable QMutex mu_;
  QStringList items_;  // GUARDED_BY(mu_)
};

}  // namespace ow::companion
