/*
 * Checks the text catalogue, the choice between English and French, and the filling of
 * placeholders. The fixture points the process-wide Localization at a settings file in a temporary
 * directory and at a preference list that the tests can change. Tests of lookup go through
 * setLanguage, which reloads the language that L and LF use, while the resolution test writes to
 * the settings directly and asks language() and resolved(), which read them at every call.
 * FillFormat takes its locale as an argument and is tested without the fixture.
 */
#include "companion/localization.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <set>
#include <string>

#include "companion/qt_test_support.h"
#include "testing/temp_dir.h"

namespace ow::companion {
namespace {

class LocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    settings_ = testing::SettingsAt(QString::fromStdString((dir_ / "defaults.ini").string()));
    // The lambda reads `preferred_` at the time of the call, so a test can assign a new list
    // without configuring again.
    Localization::Instance().Configure(settings_.get(), [this] { return preferred_; });
  }
  // The instance outlives each test, so it has to let go of the settings pointer and of the lambda
  // holding `this` before the fixture is destroyed.
  void TearDown() override { Localization::Instance().Configure(nullptr, nullptr); }

  // Declared before `settings_` so that it is destroyed after it: the settings object can still
  // write its file while the directory exists.
  ow::testing::TempDir dir_;
  std::unique_ptr<QSettings> settings_;
  QStringList preferred_ = {QStringLiteral("en-US")};
};

// Every key of the catalogue is there once with both its texts, and the two
// texts of a key have the same placeholders (texts.h also asserts this when
// it is compiled).
TEST_F(LocalizationTest, EveryKeyHasBothTexts) {
  std::set<std::string> seen;
  const QRegularExpression placeholder(QStringLiteral("%[1-9]"));
  for (const Text& t : kTexts) {
    // insert() reports false in `second` when the key was already in the set, which is how a
    // repeated key shows up.
    EXPECT_TRUE(seen.insert(t.key).second) << "repeated key " << t.key;
    EXPECT_STRNE(t.en, "") << t.key;
    EXPECT_STRNE(t.fr, "") << t.key;
    EXPECT_EQ(QString::fromUtf8(t.en).count(placeholder),
              QString::fromUtf8(t.fr).count(placeholder))
        << t.key;
    const std::optional<TextKey> key = TextKey::Find(t.key);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(key.has_value()) << t.key;
    EXPECT_STREQ(key->name(), t.key);
  }
  EXPECT_EQ(TextKey::Find("no.such.key"), std::nullopt);
  // "menu" begins real keys such as "menu.quit"; a lookup must match the whole key, not a prefix.
  EXPECT_EQ(TextKey::Find("menu"), std::nullopt);
}

TEST_F(LocalizationTest, ResolvesLanguage) {
  // A null `stored` stands for a settings file without the "language" entry. The rows cover both
  // ways of reaching a language: an explicit "en" or "fr" beats the preference list, and anything
  // else leaves the decision to the first entry of that list.
  struct Case {
    const char* stored;
    QStringList preferred;
    const char* resolved;
    Language language;
  } cases[] = {
      {nullptr, {"fr-CA", "en"}, "fr", Language::kSystem},
      {nullptr, {"de-DE", "fr"}, "en", Language::kSystem},
      {nullptr, {}, "en", Language::kSystem},
      {"system", {"fr_FR.UTF-8"}, "fr", Language::kSystem},
      {"en", {"fr"}, "en", Language::kEn},
      {"fr", {"de"}, "fr", Language::kFr},
      {"FR", {"de"}, "en", Language::kSystem},  // unknown text reads as system
      {"klingon", {"fr"}, "fr", Language::kSystem},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      settings_->setValue("language", c.stored);
    } else {
      // The rows share one settings object, so the value of an earlier row has to be removed, not
      // just left unset.
      settings_->remove("language");
    }
    preferred_ = c.preferred;
    EXPECT_EQ(Localization::Instance().language(), c.language) << (c.stored ? c.stored : "-");
    EXPECT_EQ(Localization::Instance().resolved(), QString(c.resolved))
        << (c.stored ? c.stored : "-") << " " << c.preferred.join(',').toStdString();
  }
}

TEST_F(LocalizationTest, LookupFollowsTheChosenLanguage) {
  Localization::Instance().setLanguage(Language::kEn);
  EXPECT_EQ(settings_->value("language").toString(), "en");
  EXPECT_EQ(L("menu.quit"), "Quit Ostrelo Widgets");
  Localization::Instance().setLanguage(Language::kFr);
  EXPECT_EQ(settings_->value("language").toString(), "fr");
  EXPECT_EQ(L("menu.quit"), "Quitter Ostrelo Widgets");
  // With kSystem the fixture's default list, "en-US", decides, so the text returns to English
  // after French.
  Localization::Instance().setLanguage(Language::kSystem);
  EXPECT_EQ(settings_->value("language").toString(), "system");
  EXPECT_EQ(L("menu.quit"), "Quit Ostrelo Widgets");
}

// The one failure the user can mend outside the app says how, in both
// languages, instead of the generic text.
TEST_F(LocalizationTest, UnavailableKeyringSaysWhatToDo) {
  Localization::Instance().setLanguage(Language::kEn);
  EXPECT_EQ(L("error.credential_store_unavailable"),
            "Your keyring is not available, so the sign-in could not be saved. Unlock or start "
            "your keyring (for example GNOME Keyring), then try again with the same code.");
  Localization::Instance().setLanguage(Language::kFr);
  EXPECT_EQ(L("error.credential_store_unavailable"),
            QString::fromUtf8("Votre trousseau n\u2019est pas disponible, la connexion n\u2019a "
                              "donc pas pu \u00eatre enregistr\u00e9e. D\u00e9verrouillez ou "
                              "d\u00e9marrez votre trousseau (par exemple GNOME Keyring), puis "
                              "r\u00e9essayez avec le m\u00eame code."));
  Localization::Instance().setLanguage(Language::kSystem);
}

TEST_F(LocalizationTest, FormatsArgumentsInTheResolvedLocale) {
  Localization::Instance().setLanguage(Language::kEn);
  // The integer is grouped for the locale: 12345 becomes "12,345" here and, in French below, "12
  // 345" with a narrow no-break space (U+202F).
  EXPECT_EQ(LF("status.connected", {12345}), QString::fromUtf8("Up to date \u00b7 12,345 tasks"));
  // The version is passed as text, so number formatting does not touch it.
  EXPECT_EQ(LF("update.available", {QStringLiteral("2.1")}), "Version 2.1 is available.");
  Localization::Instance().setLanguage(Language::kFr);
  EXPECT_EQ(LF("status.connected", {12345}),
            QString::fromUtf8("\u00c0 jour \u00b7 12\u202f345 t\u00e2ches"));
}

TEST(FillFormatTest, FillsPlaceholdersOnce) {
  testing::EnsureApp();
  // The first argument is itself "%2". It must come out literally, giving "%2 and x"; a second
  // pass over the result would give "x and x".
  EXPECT_EQ(FillFormat("%1 and %2", {QString("%2"), QString("x")}, "en"), "%2 and x");
  // The first % is followed by a space, not a digit, so it is ordinary text.
  EXPECT_EQ(FillFormat("100% of %1", {7}, "en"), "100% of 7");
  // One argument fills %1 at most, so %3 stays visible in the output.
  EXPECT_EQ(FillFormat("%3 missing", {1}, "en"), "%3 missing");
}

}  // namespace
}  // namespace ow::companion
