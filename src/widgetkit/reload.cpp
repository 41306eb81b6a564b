/*
 * Asks for a timeline reload by leaving a file in a per-user runtime directory, after checking
 * that the widget kind can serve as its name.
 */
#include "widgetkit/reload.h"

#include <chrono>

#include "widgetkit/files.h"

namespace ow::widgetkit {

std::optional<std::filesystem::path> ReloadRequestDir() {
  auto base = XdgRuntimeDir();
  if (!base) return std::nullopt;
  return *base / "ostrelo-widget-host" / "reload";
}

bool ValidKind(std::string_view kind) {
  // Refusing a leading dot rules out "..", and the set below has no slash, so the name stays
  // inside the directory.
  if (kind.empty() || kind.size() > 200 || kind[0] == '.') return false;
  for (char c : kind) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> WriteReloadRequest(const std::filesystem::path& dir, std::string_view kind) {
  if (!ValidKind(kind)) return Error::Coded("invalid_kind");
  OW_RETURN_IF_ERROR(MakeDirectories(dir));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Repeated requests for a kind replace one file.
  return WriteFileAtomic(dir / std::string(kind), std::to_string(ms), 0600);
}

}  // namespace ow::widgetkit
