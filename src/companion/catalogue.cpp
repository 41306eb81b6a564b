/*
 * Turns the JSON body of a release catalogue into plain structs, orders dotted version strings and
 * picks one release and asset for a platform. ParseCatalogue is all or nothing: one missing or
 * mistyped key refuses the whole body, so PickNewest can rely on filled-in fields. PickNewest
 * walks the releases in listed order and leaves the version comparison to Newer, which compares
 * lists of integers, not text.
 */
#include "companion/catalogue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariant>
#include <cmath>

namespace ow::companion {

namespace {

Error Invalid() { return Error::Plain("invalid catalogue"); }

// A missing key yields an undefined value, which fails the type check just as a wrong type does;
// `out` then stays untouched.
bool Text(const QJsonObject& o, const char* key, QString* out) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isString()) return false;
  *out = v.toString();
  return true;
}

bool Integer(const QJsonObject& o, const char* key, int64_t* out) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isDouble()) return false;
  const QVariant variant = v.toVariant();
  // Taking the 64-bit integer directly keeps digits that a double would round off above 2^53.
  if (variant.typeId() == QMetaType::LongLong) {
    *out = variant.toLongLong();
    return true;
  }
  const double d = v.toDouble();
  // The bound is 2^63: converting a double that large to int64_t is undefined, so it is refused
  // before the cast. 1.5 fails because truncation changes it.
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2233720368547758e18) {
    return false;
  }
  *out = static_cast<int64_t>(d);
  return true;
}

int64_t Piece(const QString& piece) {
  QStringView digits(piece);
  bool negative = false;
  if (digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-'))) {
    negative = digits.front() == QLatin1Char('-');
    digits = digits.mid(1);
  }
  if (digits.isEmpty()) return 0;
  uint64_t value = 0;
  for (QChar c : digits) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return 0;
    const uint64_t digit = c.unicode() - '0';
    // Tested before multiplying, so value never passes 2^63, the magnitude of INT64_MIN. At
    // 922337203685477580 a next digit 8 is accepted and gives exactly 2^63; a 9 lowers the limit
    // to 922337203685477579 and the piece counts as 0.
    if (value > (UINT64_C(9223372036854775808) - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  if (negative) {
    // 2^63 does not fit a positive int64_t, so it cannot be cast and negated like smaller values.
    return value == UINT64_C(9223372036854775808) ? INT64_MIN : -static_cast<int64_t>(value);
  }
  if (value > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(value);
}

std::vector<int64_t> Pieces(const QString& version) {
  std::vector<int64_t> out;
  for (const QString& piece : version.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
    out.push_back(Piece(piece));
  }
  return out;
}

}  // namespace

Result<Catalogue> ParseCatalogue(const QByteArray& body) {
  if (body.size() > kMaxCatalogueBytes) return Invalid();
  QJsonParseError parse_error;
  const QJsonDocument doc = QJsonDocument::fromJson(body, &parse_error);
  if (parse_error.error != QJsonParseError::NoError || !doc.isObject()) return Invalid();
  const QJsonValue releases = doc.object().value(QLatin1String("releases"));
  if (!releases.isArray()) return Invalid();
  Catalogue catalogue;
  for (const QJsonValue& rv : releases.toArray()) {
    if (!rv.isObject()) return Invalid();
    const QJsonObject r = rv.toObject();
    Release release;
    if (!Text(r, "id", &release.id) || !Text(r, "version", &release.version)) return Invalid();
    const QJsonValue assets = r.value(QLatin1String("assets"));
    if (!assets.isArray()) return Invalid();
    for (const QJsonValue& av : assets.toArray()) {
      if (!av.isObject()) return Invalid();
      const QJsonObject a = av.toObject();
      Asset asset;
      const QJsonValue primary = a.value(QLatin1String("primary"));
      if (!primary.isBool()) return Invalid();
      asset.primary = primary.toBool();
      if (!Text(a, "platform", &asset.platform) || !Text(a, "channel", &asset.channel) ||
          !Integer(a, "size", &asset.size) || !Text(a, "sha256", &asset.sha256) ||
          !Text(a, "url", &asset.url)) {
        return Invalid();
      }
      release.assets.push_back(std::move(asset));
    }
    catalogue.releases.push_back(std::move(release));
  }
  return catalogue;
}

bool Newer(const QString& a, const QString& b) {
  const std::vector<int64_t> x = Pieces(a);
  const std::vector<int64_t> y = Pieces(b);
  const size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t p = i < x.size() ? x[i] : 0;
    const int64_t q = i < y.size() ? y[i] : 0;
    // The first difference decides: "1.10" beats "1.9" because 10 > 9, whatever follows.
    if (p != q) return p > q;
  }
  return false;
}

std::optional<std::pair<Release, Asset>> PickNewest(const Catalogue& catalogue,
                                                    const QString& platform) {
  std::optional<std::pair<Release, Asset>> kept;
  for (const Release& release : catalogue.releases) {
    for (const Asset& asset : release.assets) {
      if (asset.platform != platform || asset.channel != QLatin1String("release") ||
          !asset.primary) {
        continue;
      }
      // Newer is strict, so an equal version does not replace the one already kept.
      if (!kept || Newer(release.version, kept->first.version)) kept.emplace(release, asset);
      // One matching asset settles this release; later assets in it are not looked at.
      break;
    }
  }
  return kept;
}

}  // namespace ow::companion
