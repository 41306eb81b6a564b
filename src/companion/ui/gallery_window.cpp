/*
 * Shows a tab for each widget family with a card for each collection, and leaves the drawing and
 * placing to the widget host program. Build creates the cards and stores their labels and buttons
 * in maps under a shared key, through which the other methods reach them. Refresh runs the host's
 * "gallery" command into a temporary directory, and LoadPreviews reads the images once it
 * succeeded. Add runs the "add" command and emits placed with the id it printed. drawing_ is the
 * current drawing process, or null when none runs.
 */
#include "ui/gallery_window.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QPalette>
#include <QPixmap>
#include <QScrollArea>
#include <QVBoxLayout>
#include <iterator>

#include "companion/localization.h"

namespace ow::companion {

namespace {

// Also the base name of the image the host writes, as in "medium-all.png", so the format cannot
// change on this side alone.
QString Key(const QString& family, const QString& collection) {
  return family + QLatin1Char('-') + collection;
}

// Previews are drawn at two device pixels per point; shown at their size in
// points, except the larger families, which are shown smaller so that a row
// fits a screen.
double ShownScale(const QString& family) { return family == QLatin1String("small") ? 1.0 : 0.75; }

// The tab title of each family and the caption of each collection, in the
// order of kFamilies and kCollections.
constexpr TextKey kFamilyTitles[] = {"gallery.small", "gallery.medium", "gallery.large"};
constexpr TextKey kCollectionCaptions[] = {
    "gallery.collection.all", "gallery.collection.today", "gallery.collection.upcoming",
    "gallery.collection.overdue", "gallery.collection.undated"};
// These checks catch a missing title or caption, but not a wrong order, which would compile and
// label the wrong card.
static_assert(std::size(kFamilyTitles) == std::size(GalleryWindow::kFamilies));
static_assert(std::size(kCollectionCaptions) == std::size(GalleryWindow::kCollections));

}  // namespace

GalleryWindow::GalleryWindow(GalleryBackend backend, QWidget* parent)
    : QWidget(parent, Qt::Window), backend_(std::move(backend)) {
  // Without a callback the theme counts as dark when the window colour's lightness, 0 to 255, is
  // below 128. From here on dark can be called without a check.
  if (!backend_.dark) {
    backend_.dark = [] {
      return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    };
  }
  // Build comes first because Retranslate dereferences the labels and buttons it finds in the
  // maps.
  Build();
  Retranslate();
}

GalleryWindow::~GalleryWindow() {
  if (drawing_) {
    // Disconnected first, so that the end of the killed process does not call into a window being
    // destroyed. The wait lets it end before its QProcess and the output directory go.
    drawing_->disconnect(this);
    drawing_->kill();
    drawing_->waitForFinished(1000);
  }
}

void GalleryWindow::Build() {
  auto* layout = new QVBoxLayout(this);
  hint_ = new QLabel(this);
  hint_->setWordWrap(true);
  layout->addWidget(hint_);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_, 1);
  status_ = new QLabel(this);
  layout->addWidget(status_);
  for (const char* f : kFamilies) {
    const QString family = QString::fromLatin1(f);
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(8);
    // The five small cards fit one row; the wider families take rows of three and two.
    const int columns = family == QLatin1String("small") ? 5 : 3;
    int i = 0;
    for (const char* c : kCollections) {
      const QString collection = QString::fromLatin1(c);
      const QString key = Key(family, collection);
      auto* card = new QVBoxLayout;
      auto* image = new QLabel(page);
      image->setAlignment(Qt::AlignCenter);
      image->setMinimumSize(120, 120);
      auto* caption = new QLabel(page);
      caption->setAlignment(Qt::AlignHCenter);
      auto* add = new QPushButton(page);
      // Captured by value, because the strings are gone when the button is clicked.
      connect(add, &QPushButton::clicked, this,
              [this, family, collection] { Add(family, collection); });
      card->addWidget(image, 0, Qt::AlignHCenter);
      card->addWidget(caption);
      card->addWidget(add, 0, Qt::AlignHCenter);
      // With three columns, card 4 lands in row 1, column 1.
      grid->addLayout(card, (i / columns) * 1, i % columns, Qt::AlignTop);
      previews_[key] = image;
      captions_[key] = caption;
      buttons_[key] = add;
      ++i;
    }
    // The row after the last card takes the spare height, which keeps the cards at the top.
    grid->setRowStretch(grid->rowCount(), 1);
    auto* scroll = new QScrollArea;
    scroll->setWidget(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Retranslate sets the title by index, so tabs must be added in the order of kFamilies.
    tabs_->addTab(scroll, QString());
  }
  resize(1000, 720);
}

void GalleryWindow::Retranslate() {
  setWindowTitle(L("gallery.title"));
  hint_->setText(L("gallery.hint"));
  for (size_t tab = 0; tab < std::size(kFamilies); ++tab) {
    const QString family = QString::fromLatin1(kFamilies[tab]);
    tabs_->setTabText(static_cast<int>(tab), L(kFamilyTitles[tab]));
    for (size_t c = 0; c < std::size(kCollections); ++c) {
      const QString key = Key(family, QString::fromLatin1(kCollections[c]));
      captions_[key]->setText(L(kCollectionCaptions[c]));
      buttons_[key]->setText(L("gallery.add"));
      // Fifteen buttons share the same visible text, so the accessible name adds the caption and
      // the tab title. Both must be set before this line, as they are read back from the widgets.
      buttons_[key]->setAccessibleName(L("gallery.add") + QStringLiteral(" ") +
                                       captions_[key]->text() + QStringLiteral(", ") +
                                       tabs_->tabText(static_cast<int>(tab)));
    }
  }
  if (!ready_ && drawing_) status_->setText(L("gallery.loading"));
}

void GalleryWindow::Refresh() {
  // A drawing still under way is dropped, and disconnecting it keeps the kill from being shown as
  // a failure. This has to happen before out_ is replaced, since that deletes the directory the
  // old process writes to.
  if (drawing_) {
    drawing_->disconnect(this);
    drawing_->kill();
    drawing_->waitForFinished(1000);
    drawing_->deleteLater();
    drawing_ = nullptr;
  }
  ready_ = false;
  out_ = std::make_unique<QTemporaryDir>();
  QStringList args{QStringLiteral("gallery"), QStringLiteral("--out-dir"), out_->path()};
  if (!backend_.widget_directory.isEmpty()) {
    args << QStringLiteral("--widget-dir") << backend_.widget_directory;
  }
  if (backend_.dark()) args << QStringLiteral("--dark");
  auto* p = new QProcess(this);
  p->setProgram(backend_.host);
  p->setArguments(args);
  p->setStandardInputFile(QProcess::nullDevice());
  p->setStandardOutputFile(QProcess::nullDevice());
  // Standard output is discarded, while the host's error messages go to the companion's own
  // standard error.
  p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  connect(p, &QProcess::finished, this, [this, p](int code, QProcess::ExitStatus status) {
    // Only the current process may change the window's state.
    if (p != drawing_) return;
    drawing_ = nullptr;
    p->deleteLater();
    if (status != QProcess::NormalExit || code != 0) {
      status_->setText(L("gallery.failed"));
      return;
    }
    LoadPreviews();
  });
  connect(p, &QProcess::errorOccurred, this, [this, p](QProcess::ProcessError e) {
    // A process that cannot start never emits finished, so it is handled here. After a crash
    // finished does follow, and handling that here too would treat it twice.
    if (e != QProcess::FailedToStart || p != drawing_) return;
    drawing_ = nullptr;
    p->deleteLater();
    status_->setText(L("gallery.failed"));
  });
  // Both this and the loading text must be set before start(), which may report a failed start at
  // once: the handler compares with drawing_, and its message would otherwise be overwritten.
  drawing_ = p;
  status_->setText(L("gallery.loading"));
  p->start();
}

void GalleryWindow::LoadPreviews() {
  for (const char* f : kFamilies) {
    const QString family = QString::fromLatin1(f);
    for (const char* c : kCollections) {
      const QString key = Key(family, QString::fromLatin1(c));
      QPixmap pm(out_->filePath(key + QStringLiteral(".png")));
      // A missing or unreadable image leaves the card as it was and does not stop the others.
      if (pm.isNull()) continue;
      // Large has 728 by 764 pixels; the ratio 2 / 0.75 shows it at 273 by 286.5 points with all
      // its pixels kept.
      pm.setDevicePixelRatio(2.0 / ShownScale(family));
      previews_[key]->setPixmap(pm);
      previews_[key]->setAccessibleName(captions_[key]->text());
    }
  }
  ready_ = true;
  status_->clear();
}

// Independent of drawing_, so adding works while previews are drawn, and several additions can run
// at once.
void GalleryWindow::Add(const QString& family, const QString& collection) {
  auto* p = new QProcess(this);
  p->setProgram(backend_.host);
  p->setArguments({QStringLiteral("add"), QStringLiteral("--family"), family,
                   QStringLiteral("--config"),
                   QStringLiteral("{\"collection\":\"%1\"}").arg(collection)});
  p->setStandardInputFile(QProcess::nullDevice());
  connect(p, &QProcess::finished, this, [this, p](int code, QProcess::ExitStatus status) {
    p->deleteLater();
    // Reading after deleteLater() works because the deletion waits for the event loop.
    const QString id = QString::fromUtf8(p->readAllStandardOutput()).trimmed();
    // An exit code of 0 without an id also counts as not placed, so placed never carries an empty
    // id.
    if (status != QProcess::NormalExit || code != 0 || id.isEmpty()) {
      status_->setText(L("gallery.notPlaced"));
      return;
    }
    status_->setText(L("gallery.placed"));
    emit placed(id);
  });
  connect(p, &QProcess::errorOccurred, this, [this, p](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    p->deleteLater();
    status_->setText(L("gallery.notPlaced"));
  });
  p->start();
}

QLabel* GalleryWindow::preview(const QString& family, const QString& collection) const {
  // value() gives null for an unknown pair and, unlike operator[], adds nothing to the map.
  return previews_.value(Key(family, collection));
}

QPushButton* GalleryWindow::addButton(const QString& family, const QString& collection) const {
  return buttons_.value(Key(family, collection));
}

}  // namespace ow::companion
