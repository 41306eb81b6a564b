// A frameless, always-below desktop window showing one widget's display list.
// Clicks go to the host (hit-tested in points); dragging moves the window;
// the context menu offers editing and removal. Main thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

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
};

}  // namespace ow::widgethost
