// The script that replaces the application directory with a verified update
// after the app has quit. Run as:
//   /bin/sh -c <script> sh <pid> <app> <backup> <candidate> <tool>
// It waits for <pid> to end, copies <candidate> beside <app>, exchanges the
// two in one atomic rename (`<tool> exchange`), so <app> always names a
// complete application, old or new; then drops the old copy and the staging
// directory, registers the plug-ins and starts the app again. Re-running it
// after an interruption is safe.
#pragma once

#include <QString>

namespace ow::companion {

QString InstallScript();

}  // namespace ow::companion
