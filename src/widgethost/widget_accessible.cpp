#include "widgethost/widget_accessible.h"

#include <QAccessibleActionInterface>
#include <QWindow>

#include "widgethost/widget_window.h"

namespace ow::widgethost {

namespace {

using widgetkit::Element;
using widgetkit::ElementKind;

bool IsToggle(const Element& e) {
  return e.kind == ElementKind::kButton && e.intent.intent == "CompleteTaskIntent";
}

// One element of the window's current display list.
class ElementAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  ElementAccessible(WidgetWindow* window, int index) : window_(window), index_(index) {}

  bool isValid() const override {
    return window_ && index_ < static_cast<int>(window_->accessibleElements().size());
  }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return window_ ? window_->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override {
    return window_ ? QAccessible::queryAccessibleInterface(window_.data()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    const Element* e = element();
    if (!e) return {};
    switch (t) {
      case QAccessible::Name:
        return QString::fromStdString(e->accessibility.label.empty() ? e->text
                                                                     : e->accessibility.label);
      case QAccessible::Value:
        return QString::fromStdString(e->accessibility.value);
      case QAccessible::Description:
        return QString::fromStdString(e->accessibility.hint);
      default:
        return {};
    }
  }
  void setText(QAccessible::Text, const QString&) override {}

  QRect rect() const override {
    const Element* e = element();
    if (!e) return {};
    const QPoint origin = window_->mapToGlobal(QPoint(0, 0));
    return QRect(origin.x() + static_cast<int>(e->frame.x),
                 origin.y() + static_cast<int>(e->frame.y), static_cast<int>(e->frame.width),
                 static_cast<int>(e->frame.height));
  }

  QAccessible::Role role() const override {
    const Element* e = element();
    if (!e) return QAccessible::NoRole;
    if (IsToggle(*e)) return QAccessible::CheckBox;
    if (e->kind == ElementKind::kLink) return QAccessible::Link;
    if (e->kind == ElementKind::kButton) return QAccessible::Button;
    if (e->accessibility.traits & widgetkit::kTraitHeader) return QAccessible::Heading;
    if (e->kind == ElementKind::kGroup) return QAccessible::ListItem;
    return QAccessible::StaticText;
  }

  QAccessible::State state() const override {
    QAccessible::State s;
    const Element* e = element();
    if (!e) {
      s.invalid = true;
      return s;
    }
    if (e->disabled || (e->accessibility.traits & widgetkit::kTraitNotEnabled)) s.disabled = true;
    if (IsToggle(*e)) {
      s.checkable = true;
      // The tick's intent sets the opposite of the task's state.
      auto it = e->intent.parameters.find("completed");
      s.checked = it != e->intent.parameters.end() && std::holds_alternative<bool>(it->second) &&
                  !std::get<bool>(it->second);
    }
    if (e->kind == ElementKind::kLink) s.linked = true;
    if (e->kind == ElementKind::kLink || e->kind == ElementKind::kButton) s.focusable = true;
    return s;
  }

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  QStringList actionNames() const override {
    const Element* e = element();
    if (!e || e->disabled) return {};
    if (IsToggle(*e)) return {pressAction(), toggleAction()};
    if (e->kind == ElementKind::kLink || e->kind == ElementKind::kButton) return {pressAction()};
    return {};
  }
  void doAction(const QString& name) override {
    if (!actionNames().contains(name)) return;
    const Element* e = element();
    window_->ClickAt(e->frame.x + e->frame.width / 2, e->frame.y + e->frame.height / 2);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  const Element* element() const {
    if (!isValid()) return nullptr;
    return &window_->display().elements[window_->accessibleElements()[index_]];
  }

  QPointer<WidgetWindow> window_;
  int index_;
};

QAccessibleInterface* Factory(const QString& class_name, QObject* object) {
  if (class_name == QLatin1String("ow::widgethost::WidgetWindow")) {
    if (auto* w = qobject_cast<WidgetWindow*>(object)) return new WidgetWindowAccessible(w);
  }
  return nullptr;
}

}  // namespace

void InstallWidgetAccessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(Factory);
}

WidgetWindowAccessible::WidgetWindowAccessible(WidgetWindow* window)
    : QAccessibleWidget(window, QAccessible::Client) {}

WidgetWindow* WidgetWindowAccessible::widgetWindow() const {
  return static_cast<WidgetWindow*>(widget());
}

int WidgetWindowAccessible::childCount() const {
  return static_cast<int>(widgetWindow()->accessibleElements().size());
}

QAccessibleInterface* WidgetWindowAccessible::child(int index) const {
  if (index < 0 || index >= childCount()) return nullptr;
  return widgetWindow()->AccessibleChild(index, [this, index] {
    auto* child = new ElementAccessible(widgetWindow(), index);
    return QAccessible::registerAccessibleInterface(child);
  });
}

int WidgetWindowAccessible::indexOfChild(const QAccessibleInterface* child) const {
  for (int i = 0; i < childCount(); ++i) {
    if (this->child(i) == child) return i;
  }
  return -1;
}

QAccessibleInterface* WidgetWindowAccessible::childAt(int x, int y) const {
  for (int i = childCount() - 1; i >= 0; --i) {
    QAccessibleInterface* c = child(i);
    if (c && c->rect().contains(x, y)) return c;
  }
  return nullptr;
}

QString WidgetWindowAccessible::text(QAccessible::Text t) const {
  if (t == QAccessible::Name) return widgetWindow()->windowTitle();
  return QAccessibleWidget::text(t);
}

}  // namespace ow::widgethost
