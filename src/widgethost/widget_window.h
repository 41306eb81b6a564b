// A frameless, always-below desktop window showing one widget's display list.
// Clicks go to the host (hit-tested in points); dragging moves the window;
// the context menu offers editing and removal. Main thread only.
#pragma once

#include <QAccessible>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "widgetkit/display_list.h"

namespace ow::widgethost {

class WidgetWindow : public QWidget {
  Q_OBJECT

 public:
  struct Callbacks {
    std::function<void(double x, double y)> click;
    std::function<void()> edit;
    std::function<void()> remove;
    std::function<void(int x, int y)> moved;
  };
  WidgetWindow(Callbacks callbacks, bool dark);
  void SetDisplay(widgetkit::DisplayList display);
  void SetDark(bool dark);
  bool dark() const { return dark_; }
  const widgetkit::DisplayList& display() const { return display_; }
  // Indexes into display().elements of what assistive technologies see:
  // every element not hidden that has a label or can be clicked.
  const std::vector<int>& accessibleElements() const { return accessible_; }
  // The registered accessibility interface of accessible element `index`,
  // made by `make` (returning its id) the first time; forgotten when the
  // display changes.
  QAccessibleInterface* AccessibleChild(int index, const std::function<QAccessible::Id()>& make);
  // A click at a point, in points, as the pointer makes it.
  void ClickAt(double x, double y);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void contextMenuEvent(QContextMenuEvent*) override;

 private:
  Callbacks callbacks_;
  bool dark_;
  widgetkit::DisplayList display_;
  QPoint press_global_;
  QPoint press_pos_;
  bool dragging_ = false;
  std::vector<int> accessible_;
  std::map<int, QAccessible::Id> accessible_ids_;
};

}  // namespace ow::widgethost
