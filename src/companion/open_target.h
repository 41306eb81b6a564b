// Where the companion opens the to-do service: the user's choice, stored as
// text under "openTarget" in the app's settings. Main thread only.
#pragma once

#include <QSettings>
#include <QString>
#include <vector>

namespace ow::companion {

enum class OpenTarget { kAutomatic, kDesktop, kWeb };

// "automatic", "desktop", "web".
QString OpenTargetText(OpenTarget target);
// Missing or unknown text reads as kAutomatic.
OpenTarget OpenTargetFromText(const QString& text);
std::vector<OpenTarget> AllOpenTargets();

// The stored choice.
OpenTarget CurrentOpenTarget(QSettings& defaults);
void SetCurrentOpenTarget(QSettings& defaults, OpenTarget target);

}  // namespace ow::companion
