/*
 * Turns the stored language choice and the desktop's preferences into English or French text. L
 * and LF go through the one process-wide Localization, which resolves the language at the first
 * lookup and keeps the answer in `french_`. Configure and setLanguage discard that answer, so once
 * a lookup has been made, a new choice has to go through one of them to change what Lookup
 * returns. LF then hands the text to FillFormat, which puts the arguments in.
 */
#include "companion/localization.h"

#include <QLocale>
#include <QMetaType>

namespace ow::companion {

QString LanguageText(Language language) {
  switch (language) {
    case Language::kEn:
      return QStringLiteral("en");
    case Language::kFr:
      return QStringLiteral("fr");
    case Language::kSystem:
      break;
  }
  return QStringLiteral("system");
}

// The match is exact and case-sensitive: "FR" reads as kSystem, and so does the empty text that
// language() passes when nothing is stored.
Language LanguageFromText(const QString& text) {
  if (text == QLatin1String("en")) return Language::kEn;
  if (text == QLatin1String("fr")) return Language::kFr;
  return Language::kSystem;
}

std::vector<Language> AllLanguages() { return {Language::kSystem, Language::kEn, Language::kFr}; }

Localization::Localization() : preferred_(SystemPreferredLanguages) {}

Localization& Localization::Instance() {
  static Localization instance;
  return instance;
}

// An empty `preferred` falls back to SystemPreferredLanguages. Clearing `loaded_` makes the next
// Lookup resolve again from the new store and list.
void Localization::Configure(QSettings* defaults, std::function<QStringList()> preferred) {
  defaults_ = defaults;
  preferred_ = preferred ? std::move(preferred) : SystemPreferredLanguages;
  loaded_ = false;
}

Language Localization::language() const {
  if (!defaults_) return Language::kSystem;
  return LanguageFromText(defaults_->value(QStringLiteral("language")).toString());
}

void Localization::setLanguage(Language language) {
  if (defaults_) {
    defaults_->setValue(QStringLiteral("language"), LanguageText(language));
    // sync() writes the choice out now instead of at Qt's next flush. Load has to come after
    // setValue because resolved() reads the choice back from the store.
    defaults_->sync();
  }
  loaded_ = false;
  Load();
}

QString Localization::resolved() const {
  switch (language()) {
    case Language::kEn:
      return QStringLiteral("en");
    case Language::kFr:
      return QStringLiteral("fr");
    case Language::kSystem:
      break;
  }
  const QStringList preferred = preferred_ ? preferred_() : QStringList();
  // The first preference alone decides: {"de-DE", "fr"} gives "en" although French is listed. The
  // prefix test takes "fr", "fr-CA" and "fr_FR.UTF-8" alike.
  if (!preferred.isEmpty() && preferred.first().startsWith(QLatin1String("fr"))) {
    return QStringLiteral("fr");
  }
  return QStringLiteral("en");
}

void Localization::Load() {
  french_ = resolved() == QLatin1String("fr");
  loaded_ = true;
}

QString Localization::Lookup(TextKey key) {
  if (!loaded_) Load();
  return QString::fromUtf8(french_ ? key.text().fr : key.text().en);
}

QStringList SystemPreferredLanguages() {
  // LANGUAGE is a colon-separated priority list; the locale variables hold one
  // locale name such as "fr_CA.UTF-8".
  const QByteArray language = qgetenv("LANGUAGE");
  if (!language.isEmpty()) {
    QStringList out;
    for (const QByteArray& part : language.split(':')) {
      if (!part.isEmpty()) out << QString::fromLocal8Bit(part);
    }
    // A LANGUAGE of just ":" splits into empty parts and leaves `out` empty, so the locale
    // variables are tried next.
    if (!out.isEmpty()) return out;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const QByteArray value = qgetenv(name);
    // "C" and "POSIX" name no language, so the search moves on: LC_ALL=C with LANG=fr_FR.UTF-8
    // yields "fr_FR.UTF-8".
    if (!value.isEmpty() && value != "C" && value != "POSIX") {
      return {QString::fromLocal8Bit(value)};
    }
  }
  return QLocale::system().uiLanguages();
}

QString L(TextKey key) { return Localization::Instance().Lookup(key); }

QString LF(TextKey key, const QVariantList& args) {
  return FillFormat(L(key), args, Localization::Instance().resolved());
}

QString FillFormat(const QString& format, const QVariantList& args, const QString& locale_name) {
  const QLocale locale(locale_name);
  QString out;
  out.reserve(format.size() + 16);
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format.at(i);
    // A placeholder is % and a single digit from 1 to 9, so "%10" is the first argument followed
    // by "0", and the % in "100% of" is copied as it stands.
    if (c == QLatin1Char('%') && i + 1 < format.size() && format.at(i + 1) >= QLatin1Char('1') &&
        format.at(i + 1) <= QLatin1Char('9')) {
      const int index = format.at(i + 1).unicode() - '1';
      ++i;
      // A placeholder without an argument is written back unchanged: "%3" with one argument stays
      // "%3".
      if (index >= args.size()) {
        out += QLatin1Char('%');
        out += format.at(i);
        continue;
      }
      const QVariant& arg = args.at(index);
      // Integers are grouped by the locale, 12345 becoming "12,345" in "en". Other types use
      // toString(), so a version passed as the text "2.1" keeps its point in French too.
      switch (arg.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
          out += locale.toString(arg.toLongLong());
          break;
        default:
          out += arg.toString();
      }
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace ow::companion
