/*
 * Builds a modal form from a widget's parameter schema and returns the edited values, or nothing
 * if the user backs out. Each supported parameter adds a control filled from its current or
 * default value, plus a closure that later reads that control. The closures run only after OK, on
 * a copy of the current values, so cancelling changes nothing. Labels and entity choices come from
 * the extension, which is also queried while the dialog is open.
 */
#include "widgethost/config_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>
#include <functional>
#include <set>

namespace ow::widgethost {

using widgetkit::ConfigValue;
using widgetkit::ConfigValues;
using widgetkit::Parameter;
using widgetkit::ParameterKind;

// Blocks in the dialog's own event loop until it closes, so it must be called on the GUI thread.
// An empty optional means cancelled, which differs from an accepted but empty set of values.
std::optional<ConfigValues> EditConfiguration(QWidget* parent,
                                              const widgetkit::IntentSchema& schema,
                                              const ConfigValues& current,
                                              widgetkit::WidgetExtension& ext,
                                              const std::string& language) {
  auto L = [&](const std::string& s) { return QString::fromStdString(ext.Localized(s, language)); };
  QDialog dialog(parent);
  dialog.setWindowTitle(L(schema.title));
  auto* outer = new QVBoxLayout(&dialog);
  auto* form = new QFormLayout();
  outer->addLayout(form);
  // Filled in form order. The closures hold raw pointers to controls owned by the dialog, so they
  // must run before it goes out of scope.
  std::vector<std::function<void(ConfigValues&)>> collect;

  auto value_of = [&](const Parameter& p) -> ConfigValue {
    auto it = current.find(p.name);
    return it == current.end() ? p.default_value : it->second;
  };

  for (const Parameter& p : schema.parameters) {
    const ConfigValue v = value_of(p);
    switch (p.kind) {
      case ParameterKind::kEnum: {
        auto* box = new QComboBox(&dialog);
        for (const auto& e : schema.enums) {
          if (e.name != p.enum_type) continue;
          for (const auto& c : e.cases) box->addItem(L(c.display), QString::fromStdString(c.raw));
        }
        if (const auto* s = std::get_if<std::string>(&v)) {
          // findData gives -1 for a raw value that is not among the cases; the box then stays on
          // its first entry.
          int i = box->findData(QString::fromStdString(*s));
          if (i >= 0) box->setCurrentIndex(i);
        }
        form->addRow(L(p.title), box);
        collect.push_back([box, name = p.name](ConfigValues& out) {
          out[name] = box->currentData().toString().toStdString();
        });
        break;
      }
      case ParameterKind::kBool: {
        auto* box = new QCheckBox(&dialog);
        // A value of another type gives a null pointer here and shows as unchecked.
        const bool* b = std::get_if<bool>(&v);
        box->setChecked(b && *b);
        form->addRow(L(p.title), box);
        collect.push_back(
            [box, name = p.name](ConfigValues& out) { out[name] = box->isChecked(); });
        break;
      }
      case ParameterKind::kEntity: {
        auto* search = new QLineEdit(&dialog);
        search->setPlaceholderText(QStringLiteral("🔍"));
        auto* box = new QComboBox(&dialog);
        const std::string chosen = std::get_if<std::string>(&v) ? std::get<std::string>(v) : "";
        // Used for the first fill and again on each change of the search text. It captures box and
        // type by value because it outlives this case block; ext is a reference and stays valid
        // while the dialog runs.
        auto fill = [&ext, box, type = p.entity_type, chosen](const QString& text) {
          box->clear();
          // The dash row carries an empty id, which the collector below reads as no choice.
          box->addItem(QStringLiteral("—"), QString());
          auto entities = text.isEmpty() ? ext.SuggestedEntities(type)
                                         : ext.EntitiesMatching(type, text.toStdString());
          for (const auto& e : entities) {
            box->addItem(QString::fromStdString(e.title), QString::fromStdString(e.id));
          }
          int i = box->findData(QString::fromStdString(chosen));
          box->setCurrentIndex(i >= 0 ? i : 0);
        };
        fill(QString());
        QObject::connect(search, &QLineEdit::textChanged, box, fill);
        auto* row = new QVBoxLayout();
        row->addWidget(search);
        row->addWidget(box);
        form->addRow(L(p.title), row);
        collect.push_back([box, name = p.name](ConfigValues& out) {
          std::string id = box->currentData().toString().toStdString();
          if (id.empty()) {
            // Removing the key, rather than storing an empty id, makes value_of fall back to the
            // parameter's default next time.
            out.erase(name);
          } else {
            out[name] = id;
          }
        });
        break;
      }
      case ParameterKind::kEntityList: {
        auto* list = new QListWidget(&dialog);
        std::set<std::string> chosen;
        if (const auto* l = std::get_if<std::vector<std::string>>(&v))
          chosen = {l->begin(), l->end()};
        for (const auto& e : ext.SuggestedEntities(p.entity_type)) {
          // Passing the list as parent both adds the item and gives the list ownership of it.
          auto* item = new QListWidgetItem(QString::fromStdString(e.title), list);
          item->setData(Qt::UserRole, QString::fromStdString(e.id));
          item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
          item->setCheckState(chosen.contains(e.id) ? Qt::Checked : Qt::Unchecked);
        }
        list->setMaximumHeight(120);
        form->addRow(L(p.title), list);
        collect.push_back([list, name = p.name](ConfigValues& out) {
          std::vector<std::string> ids;
          // Ids are gathered in the order shown, not the order in which they were ticked.
          for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->checkState() == Qt::Checked) {
              ids.push_back(list->item(i)->data(Qt::UserRole).toString().toStdString());
            }
          }
          if (ids.empty()) {
            out.erase(name);
          } else {
            out[name] = ids;
          }
        });
        break;
      }
      case ParameterKind::kInt:
      case ParameterKind::kString:
        // With no closure added, a stored value of these kinds passes through unchanged in the
        // copy made below.
        break;  // not offered in the editor
    }
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  outer->addWidget(buttons);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // Starting from the current values keeps entries that have no control in the form.
  ConfigValues out = current;
  for (auto& c : collect) c(out);
  return out;
}

}  // namespace ow::widgethost
