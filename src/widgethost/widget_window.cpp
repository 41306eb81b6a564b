#include "widgethost/widget_window.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include "widgetkit/qt/renderer.h"

namespace ow::widgethost {

WidgetWindow::WidgetWindow(Callbacks callbacks, bool dark)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint | Qt::Tool),
      callbacks_(std::move(callbacks)),
      dark_(dark) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void WidgetWindow::SetDisplay(widgetkit::DisplayList display) {
  display_ = std::move(display);
  for (const auto& [index, id] : accessible_ids_) QAccessible::deleteAccessibleInterface(id);
  accessible_ids_.clear();
  accessible_.clear();
  for (size_t i = 0; i < display_.elements.size(); ++i) {
    const widgetkit::Element& e = display_.elements[i];
    if (e.accessibility.hidden) continue;
    const bool interactive =
        e.kind == widgetkit::ElementKind::kLink || e.kind == widgetkit::ElementKind::kButton;
    if (!interactive && e.accessibility.label.empty() && e.text.empty()) continue;
    accessible_.push_back(static_cast<int>(i));
  }
  if (QAccessible::isActive()) {
    QAccessibleEvent reorder(this, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&reorder);
  }
  setFixedSize(static_cast<int>(display_.size.width), static_cast<int>(display_.size.height));
  update();
}

void WidgetWindow::SetDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  update();
}

QAccessibleInterface* WidgetWindow::AccessibleChild(int index,
                                                    const std::function<QAccessible::Id()>& make) {
  auto it = accessible_ids_.find(index);
  if (it == accessible_ids_.end()) it = accessible_ids_.emplace(index, make()).first;
  return QAccessible::accessibleInterface(it->second);
}

void WidgetWindow::ClickAt(double x, double y) {
  if (callbacks_.click) callbacks_.click(x, y);
}

void WidgetWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  widgetkit::qt::Paint(p, display_, {dark_, 1, true});
}

void WidgetWindow::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  press_global_ = e->globalPosition().toPoint();
  press_pos_ = pos();
  dragging_ = false;
}

void WidgetWindow::mouseMoveEvent(QMouseEvent* e) {
  if (!(e->buttons() & Qt::LeftButton)) return;
  QPoint delta = e->globalPosition().toPoint() - press_global_;
  // The distance is |dx| + |dy|: an offset of (3, 2) gives 5 and stays a click, (3, 3) gives 6 and
  // starts a drag. Once dragging, the threshold no longer applies, so the window can return to its
  // start.
  if (!dragging_ && delta.manhattanLength() < 6) return;
  dragging_ = true;
  move(press_pos_ + delta);
}

void WidgetWindow::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  if (dragging_) {
    dragging_ = false;
    if (callbacks_.moved) callbacks_.moved(pos().x(), pos().y());
    return;
  }
  if (callbacks_.click) callbacks_.click(e->position().x(), e->position().y());
}

void WidgetWindow::contextMenuEvent(QContextMenuEvent* e) {
  QMenu menu(this);
  QAction* edit = menu.addAction(tr("Edit Widget…"));
  QAction* remove = menu.addAction(tr("Remove Widget"));
  // Blocks until the menu closes; a dismissed menu returns null, which matches neither action.
  QAction* chosen = menu.exec(e->globalPos());
  if (chosen == edit && callbacks_.edit) callbacks_.edit();
  if (chosen == remove && callbacks_.remove) callbacks_.remove();
}

}  // namespace ow::widgethost
