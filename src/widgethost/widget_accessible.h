// The accessibility of a widget window: the window is a client area whose
// children are the display list's accessible elements (rows, headers, ticks,
// links, page buttons), each with the label, value and hint the widget gives
// it. A task's tick is a check box that can be pressed or toggled; links and
// buttons can be pressed; either runs the same click as the pointer would.
// Qt's accessibility bridge carries these to AT-SPI on Linux desktops.
// Main thread only.
#pragma once

#include <QAccessibleWidget>

namespace ow::widgethost {

class WidgetWindow;

// Installs the factory that gives every WidgetWindow the interface below.
void InstallWidgetAccessibility();

class WidgetWindowAccessible : public QAccessibleWidget {
 public:
  explicit WidgetWindowAccessible(WidgetWindow* window);
  int childCount() const override;
  QAccessibleInterface* child(int index) const override;
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override;
  QString text(QAccessible::Text t) const override;

 private:
  WidgetWindow* widgetWindow() const;
};

}  // namespace ow::widgethost
