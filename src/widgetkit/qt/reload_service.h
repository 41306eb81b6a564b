// ReloadService: the host's end of the reload bus. Registers
// studio.zarvik.ostrelo.WidgetHost on the session bus (when there is one) and
// watches the request-file directory; both raise reloadRequested(kind).
// Lives on the thread that created it (the host's main thread).
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <filesystem>
#include <map>

namespace ow::widgetkit::qt {

class ReloadService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "studio.zarvik.ostrelo.WidgetHost1")

 public:
  // `request_dir`: the directory to watch (created when missing).
  ReloadService(std::filesystem::path request_dir, QObject* parent = nullptr);
  ~ReloadService() override;
  // Whether the bus name and object were registered.
  bool onBus() const { return on_bus_; }
  void Close();

 public Q_SLOTS:
  // The D-Bus method; also callable in-process.
  void ReloadAllTimelines(const QString& kind);

 Q_SIGNALS:
  void reloadRequested(const QString& kind);

 private:
  // Emits a request for each new or changed file when `announce` is set.
  void ScanRequests(bool announce);

  std::filesystem::path dir_;
  QFileSystemWatcher watcher_;
  std::map<std::string, std::filesystem::file_time_type> seen_;
  bool on_bus_ = false;
  bool closed_ = false;
};

}  // namespace ow::widgetkit::qt
