/*
 * Draws the tray symbol at several sizes and keeps a tray icon in step with the menu entries, the
 * update state and the palette. The menu exists from construction, while the icon may come later,
 * so Update stores its state and CreateIcon reads it back. On xcb with a session bus, creation
 * waits for a watcher service or a timeout; otherwise it happens at once. A chosen entry reaches
 * activate_ through its action, and a click on the icon reaches activated_.
 */
#include "ui/tray.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

#include "companion/localization.h"

namespace ow::companion {

// Lightness runs from 0 to 255, so 128 splits it in the middle.
bool PanelIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

QIcon MenuIcon(bool update_available, bool dark_panel) {
  QIcon icon;
  for (int size : {16, 22, 32, 64}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Shapes are laid out on a grid of 22 units and scaled: at size 16 a unit is about 0.73
    // pixels, so the 1.8 unit pen is about 1.3 pixels wide.
    const double u = size / 22.0;
    QPen pen(dark_panel ? QColor(0xee, 0xee, 0xee) : QColor(0x30, 0x30, 0x30), 1.8 * u,
             Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    for (int row = 0; row < 3; ++row) {
      // The rows are centred at 5, 11 and 17 units.
      const double y = (5 + row * 6) * u;
      if (update_available) {
        p.drawRoundedRect(QRectF(2.5 * u, y - 2 * u, 4 * u, 4 * u), 0.8 * u, 0.8 * u);
      } else {
        QPainterPath check;
        check.moveTo(2.5 * u, y);
        check.lineTo(4 * u, y + 1.6 * u);
        check.lineTo(7 * u, y - 1.8 * u);
        p.drawPath(check);
      }
      p.drawLine(QPointF(9.5 * u, y), QPointF(19 * u, y));
    }
    if (update_available) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0xE5, 0x39, 0x35));
      // Drawn last so that it lies over the rows. At size 22 it covers x 15 to 22 and y 0 to 7,
      // and so hides the end of the first line.
      p.drawEllipse(QRectF(size - 7 * u, 0, 7 * u, 7 * u));
    }
    // Painting has to end before the pixmap is handed to the icon.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

namespace {

constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";

bool WatcherPresent() {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  // interface() is null without a bus connection, which counts as no watcher.
  return bus && bus->isServiceRegistered(QString::fromLatin1(kWatcherService));
}

}  // namespace

namespace {

// Calls `changed` after each application palette change.
class PaletteWatch : public QObject {
 public:
  explicit PaletteWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    qApp->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A filter on the application object also sees events meant for other objects, hence the test
    // on watched. Returning false lets every event continue to its receiver.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) changed_();
    return false;
  }

 private:
  std::function<void()> changed_;
};

}  // namespace

Tray::Tray(std::function<void(MenuItemId)> activate)
    : activate_(std::move(activate)), menu_(std::make_unique<QMenu>()) {
  palette_watch_ = std::make_unique<PaletteWatch>([this] {
    if (icon_) icon_->setIcon(MenuIcon(update_available_, PanelIsDark()));
  });
  const bool status_notifier = QGuiApplication::platformName() == QLatin1String("xcb") &&
                               QDBusConnection::sessionBus().isConnected();
  if (!status_notifier) {
    CreateIcon();
    return;
  }
  // Set up before the WatcherPresent check, so a watcher that registers between the two steps is
  // still noticed.
  watcher_ = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(kWatcherService),
                                                   QDBusConnection::sessionBus(),
                                                   QDBusServiceWatcher::WatchForRegistration);
  QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, watcher_.get(), [this] {
    // The fallback is no longer needed once a watcher has appeared, even if the icon already
    // exists.
    fallback_.stop();
    if (!icon_) {
      CreateIcon();
      return;
    }
    // Showing again registers the item with the new watcher.
    icon_->hide();
    icon_->show();
  });
  if (WatcherPresent()) {
    CreateIcon();
    return;
  }
  fallback_.setSingleShot(true);
  fallback_.setInterval(kXEmbedFallbackMs);
  QObject::connect(&fallback_, &QTimer::timeout, &fallback_, [this] {
    if (!icon_) CreateIcon();
  });
  fallback_.start();
}

// Members are destroyed in reverse order of declaration: the palette watch, timer and service
// watcher, whose callbacks use icon_, go before it, and the icon goes before the menu it points
// to.
Tray::~Tray() {
  if (icon_) icon_->hide();
}

void Tray::CreateIcon() {
  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setContextMenu(menu_.get());
  icon_->setIcon(MenuIcon(update_available_, PanelIsDark()));
  icon_->setToolTip(update_available_ ? L("menu.updateAvailableIcon") : L("app.name"));
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     // activated_ is looked up at each click, so OnActivated may be called before
                     // or after the icon is created.
                     if (activated_) activated_(reason);
                   });
  icon_->show();
}

void Tray::OnActivated(std::function<void(QSystemTrayIcon::ActivationReason)> activated) {
  activated_ = std::move(activated);
}

void Tray::Update(const std::vector<MenuItem>& items, bool update_available) {
  // Clearing deletes the actions the menu owns, and their connections with them, so old entries
  // cannot fire after an update.
  menu_->clear();
  for (const MenuItem& item : items) {
    if (item.id == MenuItemId::kSeparator) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(item.text);
    action->setEnabled(item.enabled);
    action->setData(static_cast<int>(item.id));
    if (!item.shortcut.isEmpty()) action->setShortcut(QKeySequence(item.shortcut));
    const MenuItemId id = item.id;
    QObject::connect(action, &QAction::triggered, menu_.get(), [this, id] { activate_(id); });
  }
  // Stored before the early return so that an icon created later starts with the right symbol and
  // tooltip.
  update_available_ = update_available;
  if (!icon_) return;
  icon_->setIcon(MenuIcon(update_available, PanelIsDark()));
  icon_->setToolTip(update_available ? L("menu.updateAvailableIcon") : L("app.name"));
}

}  // namespace ow::companion
