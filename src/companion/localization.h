// Interface language and text lookup for the companion app.
//
// `Localization` keeps the user's language choice in the app's settings
// ("language") and resolves it to "en" or "fr"; `L` and `LF` look texts up in
// the resolved language's column of the text catalogue (texts.h). Their keys
// are TextKey values, checked against the catalogue when the code is
// compiled, so every lookup has its text in both languages.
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

#include "companion/text_key.h"

namespace ow::companion {

// The user's language choice, stored as its text under "language".
enum class Language { kSystem, kEn, kFr };

// The stored text of a language: "system", "en", "fr".
QString LanguageText(Language language);
// Reads a stored text; missing or unknown text is kSystem.
Language LanguageFromText(const QString& text);
// Every case in its documented order.
std::vector<Language> AllLanguages();

class Localization {
 public:
  // The process-wide instance used by L and LF.
  static Localization& Instance();

  // `defaults` is the app's settings store (not owned; must outlive use);
  // `preferred` lists the user's preferred interface languages, first first.
  void Configure(QSettings* defaults, std::function<QStringList()> preferred);

  Language language() const;
  // Stores the choice and reloads the language in use.
  void setLanguage(Language language);
  // The language code in use: "en" or "fr".
  QString resolved() const;

  // The text of `key` in the language in use.
  QString Lookup(TextKey key);

 private:
  Localization();
  void Load();

  QSettings* defaults_ = nullptr;
  std::function<QStringList()> preferred_;
  bool loaded_ = false;
  bool french_ = false;
};

// The user's preferred interface languages as the desktop reports them
// (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG; Qt's system locale otherwise).
QStringList SystemPreferredLanguages();

// The text of `key` in the language in use.
QString L(TextKey key);
// The text of `key` used as a format whose placeholders %1, %2, ... are
// filled with `args`; integers are written with the resolved locale's digits
// and grouping.
QString LF(TextKey key, const QVariantList& args);

// Fills %1..%9 of `format` with `args` in one pass (an argument's own text is
// never scanned for placeholders). Exposed for tests.
QString FillFormat(const QString& format, const QVariantList& args, const QString& locale);

}  // namespace ow::companion
