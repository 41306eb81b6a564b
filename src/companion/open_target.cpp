/*
 * Converts the open-target choice to and from its stored text and keeps it in the settings.
 * Reading never fails, because text it does not know becomes automatic.
 */
#include "companion/open_target.h"

namespace ow::companion {

QString OpenTargetText(OpenTarget target) {
  switch (target) {
    case OpenTarget::kDesktop:
      return QStringLiteral("desktop");
    case OpenTarget::kWeb:
      return QStringLiteral("web");
    // Shares the return below, which also covers a value outside the enum.
    case OpenTarget::kAutomatic:
      break;
  }
  return QStringLiteral("automatic");
}

OpenTarget OpenTargetFromText(const QString& text) {
  // The match is exact, so "Desktop" with a capital reads as automatic.
  if (text == QLatin1String("desktop")) return OpenTarget::kDesktop;
  if (text == QLatin1String("web")) return OpenTarget::kWeb;
  return OpenTarget::kAutomatic;
}

std::vector<OpenTarget> AllOpenTargets() {
  return {OpenTarget::kAutomatic, OpenTarget::kDesktop, OpenTarget::kWeb};
}

OpenTarget CurrentOpenTarget(QSettings& defaults) {
  return OpenTargetFromText(defaults.value(QStringLiteral("openTarget")).toString());
}

void SetCurrentOpenTarget(QSettings& defaults, OpenTarget target) {
  defaults.setValue(QStringLiteral("openTarget"), OpenTargetText(target));
  // Writes the change out now instead of leaving it to QSettings' own later write.
  defaults.sync();
}

}  // namespace ow::companion
