// The release catalogue of the download server and version comparison.
// Pure functions; any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ow::companion {

struct Asset {
  QString platform;
  QString channel;
  bool primary = false;
  int64_t size = 0;
  QString sha256;  // hexadecimal, any letter case
  QString url;     // path on the download server, beginning with "/"
};

struct Release {
  QString id;
  QString version;
  std::vector<Asset> assets;
};

struct Catalogue {
  std::vector<Release> releases;
};

// Catalogues larger than this are refused before parsing.
inline constexpr qint64 kMaxCatalogueBytes = 4 << 20;

// Decodes a catalogue. Every documented key is required with its exact JSON
// type; other keys are ignored. Fails with "invalid catalogue".
Result<Catalogue> ParseCatalogue(const QByteArray& body);

// Whether version `a` is newer than `b`: pieces split at ".", empty pieces
// dropped, each read as a signed decimal integer (0 when it is not one or does
// not fit 64 bits), compared position by position with missing ones as 0.
bool Newer(const QString& a, const QString& b);

// The newest release with a primary asset for `platform` on the "release" channel;
// of equal versions the first listed wins.
std::optional<std::pair<Release, Asset>> PickNewest(
    const Catalogue& catalogue, const QString& platform = QStringLiteral("macos"));

}  // namespace ow::companion
