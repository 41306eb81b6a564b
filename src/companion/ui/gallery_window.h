// GalleryWindow: "Add Widget…": every widget family (tabs Small, Medium,
// Large) with every collection, each as a live preview of the current
// snapshot drawn by the widget host (`ostrelo-widget-host gallery`), and an
// Add button that places that widget on the desktop through the host
// (`ostrelo-widget-host add`, which goes through a running host). Texts
// follow the app's language. Main thread only.
#pragma once

#include <QLabel>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QWidget>
#include <functional>
#include <memory>

namespace ow::companion {

struct GalleryBackend {
  QString host;              // ostrelo-widget-host
  QString widget_directory;  // the shared widget directory (the snapshot)
  // Whether previews are drawn dark; unset: the palette decides.
  std::function<bool()> dark;
};

class GalleryWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kFamilies[] = {"small", "medium", "large"};
  static constexpr const char* kCollections[] = {"all", "today", "upcoming", "overdue", "undated"};

  explicit GalleryWindow(GalleryBackend backend, QWidget* parent = nullptr);
  ~GalleryWindow() override;

  // Draws the previews again (the snapshot or the colour scheme changed);
  // a drawing under way is replaced.
  void Refresh();
  // Texts again in the current language.
  void Retranslate();

  bool previewsReady() const { return ready_; }
  QLabel* preview(const QString& family, const QString& collection) const;
  QPushButton* addButton(const QString& family, const QString& collection) const;
  QTabWidget* tabs() const { return tabs_; }
  QLabel* statusLabel() const { return status_; }

 signals:
  // A widget was placed (its id).
  void placed(const QString& id);

 private:
  void Build();
  void LoadPreviews();
  void Add(const QString& family, const QString& collection);

  GalleryBackend backend_;
  QTabWidget* tabs_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* status_ = nullptr;
  QMap<QString, QLabel*> previews_;  // "<family>-<collection>"
  QMap<QString, QLabel*> captions_;
  QMap<QString, QPushButton*> buttons_;
  std::unique_ptr<QTemporaryDir> out_;
  QProcess* drawing_ = nullptr;
  bool ready_ = false;
};

}  // namespace ow::companion
