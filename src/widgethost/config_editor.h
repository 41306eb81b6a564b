// The widget configuration editor, built from an intent schema: a choice
// list per enumeration, a check box per Boolean, a tag picker (with a search
// field fed by the entity query) per entity, a checkable list per entity
// list. Modal; main thread only.
#pragma once

#include <optional>
#include <string>

#include "widgetkit/extension.h"

class QWidget;

namespace ow::widgethost {

// The edited values, or absent when the user cancelled.
std::optional<widgetkit::ConfigValues> EditConfiguration(QWidget* parent,
                                                         const widgetkit::IntentSchema& schema,
                                                         const widgetkit::ConfigValues& current,
                                                         widgetkit::WidgetExtension& extension,
                                                         const std::string& language);

}  // namespace ow::widgethost
