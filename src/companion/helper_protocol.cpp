/*
 * Turns one JSON line from the helper into a HelperResponse, builds the request lines for the
 * other direction, and cuts a byte stream into lines. LineBuffer::Append returns lines without
 * their line feed, which is the form DecodeHelperResponse takes. Decoding is all or nothing: the
 * first bad member ends it, with the same error whatever the cause. The codec functions keep no
 * state, while LineBuffer carries an unfinished line and a discard flag from one call to the next.
 */
#include "companion/helper_protocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>
#include <cmath>

namespace ow::companion {

namespace {

Error Undecodable() { return Error::Plain("undecodable helper line"); }

// Reads an optional text member: absent or null leaves `out` empty.
bool OptionalString(const QJsonObject& o, const char* name, std::optional<QString>* out) {
  const QJsonValue v = o.value(QLatin1String(name));
  if (v.isUndefined() || v.isNull()) return true;
  if (!v.isString()) return false;
  *out = v.toString();
  return true;
}

bool RequiredBool(const QJsonObject& o, const char* name, bool* out) {
  const QJsonValue v = o.value(QLatin1String(name));
  if (!v.isBool()) return false;
  *out = v.toBool();
  return true;
}

bool RequiredString(const QJsonObject& o, const char* name, QString* out) {
  const QJsonValue v = o.value(QLatin1String(name));
  if (!v.isString()) return false;
  *out = v.toString();
  return true;
}

// An integer member: a JSON number without fraction that fits 64 bits.
bool RequiredInt(const QJsonObject& o, const char* name, int64_t* out) {
  const QJsonValue v = o.value(QLatin1String(name));
  if (!v.isDouble()) return false;
  // Qt keeps a whole number that fits as a 64-bit integer, and the variant's type shows it. Going
  // through double instead would round values above 2^53.
  const QVariant variant = v.toVariant();
  if (variant.typeId() == QMetaType::LongLong) {
    *out = variant.toLongLong();
    return true;
  }
  const double d = v.toDouble();
  // Casting a double outside the int64_t range is undefined, so the bounds come first. -2^63 is
  // accepted but 2^63 is not, hence >= at the top; 1.5 fails the trunc test and 1e30 the range.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 ||
      d >= 9.2233720368547758e18) {
    return false;
  }
  *out = static_cast<int64_t>(d);
  return true;
}

}  // namespace

Result<HelperResponse> DecodeHelperResponse(const QByteArray& line) {
  QJsonParseError parse_error;
  const QJsonDocument doc = QJsonDocument::fromJson(line, &parse_error);
  if (parse_error.error != QJsonParseError::NoError || !doc.isObject()) return Undecodable();
  const QJsonObject o = doc.object();
  HelperResponse r;
  if (!OptionalString(o, "id", &r.id) || !OptionalString(o, "event", &r.event) ||
      !OptionalString(o, "error", &r.error)) {
    return Undecodable();
  }
  const QJsonValue status = o.value(QLatin1String("status"));
  if (!status.isUndefined() && !status.isNull()) {
    if (!status.isObject()) return Undecodable();
    const QJsonObject s = status.toObject();
    HelperStatus st;
    if (!RequiredBool(s, "authenticated", &st.authenticated) ||
        !RequiredString(s, "workspace", &st.workspace) ||
        !RequiredString(s, "origin", &st.origin) || !RequiredBool(s, "confirmed", &st.confirmed) ||
        !RequiredInt(s, "lastSuccessAt", &st.lastSuccessAt) || !RequiredBool(s, "busy", &st.busy) ||
        !OptionalString(s, "error", &st.error) || !RequiredInt(s, "tasks", &st.tasks)) {
      return Undecodable();
    }
    r.status = std::move(st);
  }
  return r;
}

QByteArray EncodeHelperRequest(const QString& id, const QString& method,
                               const QMap<QString, QString>& params) {
  QJsonObject o;
  // Parameters go in first because insert replaces an existing member: one named "id" cannot
  // displace the real id.
  for (auto it = params.begin(); it != params.end(); ++it) o.insert(it.key(), it.value());
  o.insert(QStringLiteral("id"), id);
  o.insert(QStringLiteral("method"), method);
  QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
  line.append('\n');
  return line;
}

std::vector<QByteArray> LineBuffer::Append(const QByteArray& bytes) {
  std::vector<QByteArray> lines;
  qsizetype start = 0;
  while (start < bytes.size()) {
    const qsizetype nl = bytes.indexOf('\n', start);
    if (nl < 0) {
      if (!discarding_) {
        buffer_.append(bytes.constData() + start, bytes.size() - start);
        // Checked after the append, so a 10-byte piece with a limit of 8 is dropped whole;
        // discarding_ then swallows what follows up to the line feed.
        if (buffer_.size() > limit_) {
          buffer_.clear();
          discarding_ = true;
        }
      }
      break;
    }
    if (discarding_) {
      discarding_ = false;
    } else {
      buffer_.append(bytes.constData() + start, nl - start);
      // A line that ends in this chunk has not met the check above. Exactly limit_ bytes still
      // pass; a longer line is dropped without setting discarding_, since its line feed is already
      // here.
      if (buffer_.size() <= limit_) lines.push_back(buffer_);
      buffer_.clear();
    }
    start = nl + 1;
  }
  return lines;
}

void LineBuffer::Clear() {
  buffer_.clear();
  discarding_ = false;
}

}  // namespace ow::companion
