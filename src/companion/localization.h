// Interface language and text lookup for the companion app.
//
// `Localization` keeps the user's language choice in the app's settings
// ("language") and resolves it to "en" or "fr"; `L` and `LF` look texts up in
// the resolved language's table. The tables are compiled in (see
// localization_tables.cpp); a key missing from a table reads as the key itself.
//
// Main thread only: the process-wide instance is configured once at start-up
// (tests configure it with their own settings file).
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <optional>
#include <vector>

namespace ow::companion {

// The user's language choice, stored as its text under "language".
enum class Language { kSystem, kEn, kFr };

// The stored text of a language: "system", "en", "fr".
QString LanguageText(Language language);
// Reads a stored text; missing or unknown text is kSystem.
Language LanguageFromText(const QString& text);
// Every case in its documented order.
std::vector<Language> AllLanguages();

// One language's table of texts, keyed by the dotted localisation key.
using StringTable = std::vector<std::pair<const char*, const char*>>;
const StringTable& EnglishTable();
const StringTable& FrenchTable();
// Every key the app looks up (the tables must each hold all of them).
const std::vector<const char*>& AllKeys();

class Localization {
 public:
  // The process-wide instance used by L and LF.
  static Localization& Instance();

  // `defaults` is the app's settings store (not owned; must outlive use);
  // `preferred` lists the user's preferred interface languages, first first.
  void Configure(QSettings* defaults, std::function<QStringList()> preferred);

  Language language() const;
  // Stores the choice and reloads the table.
  void setLanguage(Language language);
  // The language code in use: "en" or "fr".
  QString resolved() const;

  // The text for `key` in the current table, or nullopt when it lacks the key.
  std::optional<QString> Lookup(const char* key);

 private:
  Localization();
  void Load();

  QSettings* defaults_ = nullptr;
  std::function<QStringList()> preferred_;
  bool loaded_ = false;
  QString loaded_code_;
  const StringTable* table_ = nullptr;
};

// The user's preferred interface languages as the desktop reports them
// (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG; Qt's system locale otherwise).
QStringList SystemPreferredLanguages();

// The text for `key`; the key itself when the table lacks it; when that text
// is empty, `fallback` if given, else the key.
QString L(const char* key, const QString& fallback = QString());
// The text for `key` used as a format whose placeholders %1, %2, ... are
// filled with `args`; integers are written with the resolved locale's digits
// and grouping.
QString LF(const char* key, const QVariantList& args);

// Fills %1..%9 of `format` with `args` in one pass (an argument's own text is
// never scanned for placeholders). Exposed for tests.
QString FillFormat(const QString& format, const QVariantList& args, const QString& locale);

}  // namespace ow::companion
