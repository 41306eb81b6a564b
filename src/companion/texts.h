// The companion's texts: each localisation key once, with its English and
// its French text. The key list, the lookup and the checks below are derived
// from this one table; a key used in code that is not here fails to compile
// (TextKey in text_key.h), and so does an entry with a missing text, a
// repeated key or texts whose placeholders differ.
#pragma once

#include <cstddef>
#include <string_view>

namespace ow::companion {

// Holds the interface's wording in one compile-time table and checks three rules about it in each
// build. A row pairs a key with its two texts; TextKey in text_key.h searches the rows from the
// front, keeps the index of the match and later hands back that row. The functions in
// texts_internal walk the same table, and the static_asserts at the end call them, so a bad row
// stops the build instead of reaching a menu. All of it is constexpr, so there is no state to set
// up and no order of calls to keep.
struct Text {
  const char* key;  // dotted localisation key
  // May hold the placeholders %1 to %9; the French text must then use the same ones equally often.
  const char* en;
  const char* fr;
};

// Neighbouring literals without a comma between them join into one text, which is how long texts
// span several lines. A comma forgotten between the two languages therefore merges them: {"k", "A"
// "B"} gives en "AB" and leaves fr null, which EveryTextFilled rejects. A TextKey holds a row's
// position, so adding or moving rows changes the index behind a key; the name is the stable form
// to save or send, not the index.
inline constexpr Text kTexts[] = {
    {"app.name", "Ostrelo Widgets", "Ostrelo Widgets"},
    {"menu.updateAvailableIcon", "Ostrelo Widgets, update available",
     "Ostrelo Widgets, mise \u00e0 jour disponible"},
    {"status.stopped", "Helper not running", "Assistant arr\u00eat\u00e9"},
    {"status.disconnected", "No workspace connected", "Aucun espace de travail connect\u00e9"},
    {"status.syncing", "Syncing\u2026", "Synchronisation\u2026"},
    {"status.failed", "Sync failed", "\u00c9chec de la synchronisation"},
    {"status.connected", "Up to date \u00b7 %1 tasks", "\u00c0 jour \u00b7 %1 t\u00e2ches"},
    {"status.unconfirmed", "Waiting for the server", "En attente du serveur"},
    {"menu.open", "Open Ostrelo", "Ouvrir Ostrelo"},
    {"menu.add", "Add Task", "Ajouter une t\u00e2che"},
    {"menu.sync", "Sync Now", "Synchroniser maintenant"},
    {"menu.update", "Install Update %1\u2026", "Installer la mise \u00e0 jour %1\u2026"},
    {"menu.checkUpdates", "Check for Updates\u2026", "Rechercher des mises \u00e0 jour\u2026"},
    {"menu.settings", "Settings\u2026", "R\u00e9glages\u2026"},
    {"menu.quit", "Quit Ostrelo Widgets", "Quitter Ostrelo Widgets"},
    {"settings.title", "Ostrelo Widgets Settings", "R\u00e9glages d\u2019Ostrelo Widgets"},
    {"settings.workspace", "Workspace", "Espace de travail"},
    {"settings.preferences", "Preferences", "Pr\u00e9f\u00e9rences"},
    {"settings.about", "About", "\u00c0 propos"},
    {"settings.connectedTo", "Connected to", "Connect\u00e9 \u00e0"},
    {"settings.lastSync", "Last sync", "Derni\u00e8re synchronisation"},
    {"settings.syncNow", "Sync Now", "Synchroniser"},
    {"settings.disconnect", "Disconnect", "D\u00e9connecter"},
    {"settings.confirmDisconnect",
     "Disconnect this workspace? The widgets stay empty until you connect again.",
     "D\u00e9connecter cet espace de travail\u00a0? Les widgets resteront vides jusqu\u2019\u00e0 "
     "la prochaine connexion."},
    {"settings.cancel", "Cancel", "Annuler"},
    {"settings.connectHint",
     "Open Ostrelo in your browser, create a widget sign-in code under Settings, and enter it here "
     "with the address of your Ostrelo web app.",
     "Ouvrez Ostrelo dans votre navigateur, cr\u00e9ez un code de connexion pour les widgets dans "
     "les R\u00e9glages, puis saisissez-le ici avec l\u2019adresse de votre application web "
     "Ostrelo."},
    {"settings.origin", "Web app address", "Adresse de l\u2019application web"},
    {"settings.code", "Sign-in code", "Code de connexion"},
    {"settings.connect", "Connect", "Connecter"},
    {"settings.language", "Language", "Langue"},
    {"settings.language.system", "System", "Syst\u00e8me"},
    {"settings.openIn", "Open tasks in", "Ouvrir les t\u00e2ches dans"},
    {"settings.openIn.automatic", "Automatic", "Automatique"},
    {"settings.openIn.desktop", "Desktop app", "Application de bureau"},
    {"settings.openIn.web", "Web browser", "Navigateur web"},
    {"settings.login", "Open at login", "Ouvrir \u00e0 l\u2019ouverture de session"},
    {"settings.version", "Version", "Version"},
    {"settings.checkUpdates", "Check for Updates", "Rechercher des mises \u00e0 jour"},
    {"update.upToDate", "Ostrelo Widgets is up to date.", "Ostrelo Widgets est \u00e0 jour."},
    {"update.notConfigured", "Updates are not configured",
     "Les mises \u00e0 jour ne sont pas configur\u00e9es"},
    {"status.connected.one", "Up to date \u00b7 1 task", "\u00c0 jour \u00b7 1 t\u00e2che"},
    {"menu.addWidget", "Add Widget\u2026", "Ajouter un widget\u2026"},
    {"gallery.title", "Add Widget", "Ajouter un widget"},
    {"gallery.hint", "Choose a widget to place it on your desktop. Previews show your tasks now.",
     "Choisissez un widget pour le placer sur votre bureau. Les aper\u00e7us montrent vos "
     "t\u00e2ches actuelles."},
    {"gallery.small", "Small", "Petit"},
    {"gallery.medium", "Medium", "Moyen"},
    {"gallery.large", "Large", "Grand"},
    {"gallery.collection.all", "All tasks", "Toutes les t\u00e2ches"},
    {"gallery.collection.today", "Today", "Aujourd\u2019hui"},
    {"gallery.collection.upcoming", "Upcoming", "\u00c0 venir"},
    {"gallery.collection.overdue", "Overdue", "En retard"},
    {"gallery.collection.undated", "No due date", "Sans \u00e9ch\u00e9ance"},
    {"gallery.add", "Add", "Ajouter"},
    {"gallery.loading", "Drawing previews\u2026", "Pr\u00e9paration des aper\u00e7us\u2026"},
    {"gallery.failed", "The widget host could not draw the previews.",
     "L\u2019h\u00f4te des widgets n\u2019a pas pu dessiner les aper\u00e7us."},
    {"gallery.placed", "Placed on your desktop.", "Plac\u00e9 sur votre bureau."},
    {"gallery.notPlaced", "The widget could not be placed.",
     "Le widget n\u2019a pas pu \u00eatre plac\u00e9."},
    {"update.downloading", "Downloading the update\u2026",
     "T\u00e9l\u00e9chargement de la mise \u00e0 jour\u2026"},
    {"update.available", "Version %1 is available.", "La version %1 est disponible."},
    {"update.install", "Install", "Installer"},
    {"update.later", "Later", "Plus tard"},
    {"update.failed.check", "Could not check for updates. Try again later.",
     "Impossible de rechercher des mises \u00e0 jour. R\u00e9essayez plus tard."},
    {"update.failed.verify", "The downloaded update could not be verified. Nothing was changed.",
     "La mise \u00e0 jour t\u00e9l\u00e9charg\u00e9e n\u2019a pas pu \u00eatre v\u00e9rifi\u00e9e. "
     "Rien n\u2019a \u00e9t\u00e9 modifi\u00e9."},
    {"update.failed.install", "The update could not be installed. Nothing was changed.",
     "La mise \u00e0 jour n\u2019a pas pu \u00eatre install\u00e9e. Rien n\u2019a \u00e9t\u00e9 "
     "modifi\u00e9."},
    {"error.generic", "Something went wrong. Try again.",
     "Une erreur s\u2019est produite. R\u00e9essayez."},
    {"error.helper_stopped", "The background helper is not running.",
     "L\u2019assistant en arri\u00e8re-plan ne fonctionne pas."},
    {"error.invalid_request", "The helper did not understand the request.",
     "L\u2019assistant n\u2019a pas compris la demande."},
    {"error.invalid_locale", "This language is not supported.",
     "Cette langue n\u2019est pas prise en charge."},
    {"error.invalid_origin",
     "Enter the web app address starting with https:// (for example https://app.ostrelo.com).",
     "Saisissez l\u2019adresse de l\u2019application web en commen\u00e7ant par https:// (par "
     "exemple https://app.ostrelo.com)."},
    {"error.disconnect_failed", "The workspace could not be disconnected. Try again.",
     "L\u2019espace de travail n\u2019a pas pu \u00eatre d\u00e9connect\u00e9. R\u00e9essayez."},
    {"error.sync_failed", "Sync failed. Try again later.",
     "\u00c9chec de la synchronisation. R\u00e9essayez plus tard."},
    {"error.widget_write_failed", "The widgets' data could not be saved.",
     "Les donn\u00e9es des widgets n\u2019ont pas pu \u00eatre enregistr\u00e9es."},
    {"error.invalid_config", "The sync configuration is invalid.",
     "La configuration de synchronisation n\u2019est pas valide."},
    {"error.invalid_operation", "A change was rejected as invalid.",
     "Une modification a \u00e9t\u00e9 refus\u00e9e."},
    {"error.invalid_value", "A change was rejected as invalid.",
     "Une modification a \u00e9t\u00e9 refus\u00e9e."},
    {"error.invalid_source", "A change was rejected as invalid.",
     "Une modification a \u00e9t\u00e9 refus\u00e9e."},
    {"error.invalid_task", "A task was rejected as invalid.",
     "Une t\u00e2che a \u00e9t\u00e9 refus\u00e9e."},
    {"error.namespace_mismatch", "This workspace does not hold Ostrelo tasks.",
     "Cet espace de travail ne contient pas de t\u00e2ches Ostrelo."},
    {"error.invalid_identity", "This device's identity does not match the workspace.",
     "L\u2019identit\u00e9 de cet appareil ne correspond pas \u00e0 l\u2019espace de travail."},
    {"error.invalid_workspace", "The workspace could not be opened.",
     "L\u2019espace de travail n\u2019a pas pu \u00eatre ouvert."},
    {"error.sign_in_required", "Sign in again with a new code.",
     "Reconnectez-vous avec un nouveau code."},
    {"error.identity_mismatch", "This code belongs to another workspace or account.",
     "Ce code appartient \u00e0 un autre espace de travail ou \u00e0 un autre compte."},
    {"error.invalid_response", "The server sent an unexpected answer.",
     "Le serveur a envoy\u00e9 une r\u00e9ponse inattendue."},
    {"error.offline", "The server cannot be reached. Check your connection.",
     "Le serveur est injoignable. V\u00e9rifiez votre connexion."},
    {"error.response_too_large", "The server's answer was too large.",
     "La r\u00e9ponse du serveur est trop volumineuse."},
    {"error.not_found", "The server does not offer sync at this address.",
     "Le serveur ne propose pas de synchronisation \u00e0 cette adresse."},
    {"error.rate_limited", "Too many attempts. Wait a moment and try again.",
     "Trop de tentatives. Patientez un instant puis r\u00e9essayez."},
    {"error.server_error", "The server reported an error. Try again later.",
     "Le serveur a signal\u00e9 une erreur. R\u00e9essayez plus tard."},
    {"error.invalid_packet", "The server refused the changes sent to it.",
     "Le serveur a refus\u00e9 les modifications envoy\u00e9es."},
    {"error.unknown_user", "This account is not a member of the workspace.",
     "Ce compte n\u2019est pas membre de l\u2019espace de travail."},
    {"error.method_not_allowed", "The server does not offer sync at this address.",
     "Le serveur ne propose pas de synchronisation \u00e0 cette adresse."},
    {"error.payload_too_large", "The changes sent were too large for the server.",
     "Les modifications envoy\u00e9es \u00e9taient trop volumineuses pour le serveur."},
    {"error.server_busy", "The server is busy. It will be tried again shortly.",
     "Le serveur est occup\u00e9. Un nouvel essai aura lieu sous peu."},
    {"error.network_unavailable",
     "The private sync network cannot be reached right now. Sync goes on as before.",
     "Le r\u00e9seau priv\u00e9 de synchronisation est injoignable pour l\u2019instant. La "
     "synchronisation continue comme avant."},
    {"error.invalid_ancestor", "The sync history could not be completed.",
     "L\u2019historique de synchronisation est incomplet."},
    {"error.invalid_ack", "The server confirmed an unknown change.",
     "Le serveur a confirm\u00e9 une modification inconnue."},
    {"error.history_limit", "The sync history is too deep to load.",
     "L\u2019historique de synchronisation est trop profond."},
    {"error.sync_incomplete", "Sync did not finish. Try again.",
     "La synchronisation n\u2019a pas abouti. R\u00e9essayez."},
    {"error.https_required", "The address must use https://.",
     "L\u2019adresse doit commencer par https://."},
    {"error.invalid_code", "This sign-in code is not valid. Create a new one.",
     "Ce code de connexion n\u2019est pas valide. Cr\u00e9ez-en un nouveau."},
    {"error.credential_store_unavailable",
     "Your keyring is not available, so the sign-in could not be saved. Unlock or start your "
     "keyring (for example GNOME Keyring), then try again with the same code.",
     "Votre trousseau n\u2019est pas disponible, la connexion n\u2019a donc pas pu \u00eatre "
     "enregistr\u00e9e. D\u00e9verrouillez ou d\u00e9marrez votre trousseau (par exemple GNOME "
     "Keyring), puis r\u00e9essayez avec le m\u00eame code."},
};

namespace texts_internal {

// A member left out of a row's braces is initialised to nullptr, so the first test catches a row
// that is too short and the second a text written as an empty literal. The null test has to come
// first: reading text[0] through a null pointer is not a constant expression, and the build would
// stop with an error about that instead of the assertion's message.
constexpr bool Filled(const char* text) { return text != nullptr && text[0] != '\0'; }

// How often each of %1..%9 appears in `text`.
struct Placeholders {
  // Slot n - 1 counts %n, so count[0] belongs to %1 and count[8] to %9. The empty braces set all
  // nine to zero, which the counting relies on.
  int count[9] = {};
  // Compares the counts slot by slot, so the order of placeholders does not matter and a
  // translation may change the word order: "%1 of %2" agrees with "%2: %1", but "%1 %1" does not
  // agree with "%1".
  constexpr bool operator==(const Placeholders&) const = default;
};
// Looks at each pair of neighbouring characters once and counts those that form a placeholder;
// "Version %1 is available." gives 1 in slot 0 and 0 elsewhere. The text must not be null, because
// a string_view cannot be built from a null pointer in a constant expression.
constexpr Placeholders PlaceholdersOf(std::string_view text) {
  Placeholders p;
  // The loop ends one character early because each step also reads text[i + 1], so a lone % at the
  // very end counts as plain text. The bound is written as i + 1 < size because size - 1 would
  // wrap round to a huge number for an empty text.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    // Subtracting '1' turns the digit into its slot: for %3, '3' - '1' is 2. A single digit is
    // read, so %12 counts as %1 followed by a plain 2, and %0 or %% is not counted. In UTF-8 the
    // bytes of accented letters lie outside ASCII and cannot be mistaken for a % or a digit.
    if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9') ++p.count[text[i + 1] - '1'];
  }
  return p;
}

// Gives up at the first bad row, so a failing build shows the assertion's message but not which
// row caused it.
constexpr bool EveryTextFilled() {
  for (const Text& t : kTexts) {
    // The key is tested too, since the other checks and the lookup in TextKey build string_views
    // from it or compare against it and need it to be non-null.
    if (!Filled(t.key) || !Filled(t.en) || !Filled(t.fr)) return false;
  }
  return true;
}

// Compares every pair of rows. Without this check a repeated key would go unnoticed: the search in
// TextKey returns the first match, so the texts of the later row would never be used.
constexpr bool EveryKeyOnce() {
  // The work grows with the square of the table, n * (n - 1) / 2 comparisons, so 100 rows take
  // 4,950. They run during compilation, and compilers limit how many steps a constant expression
  // may take, which matters if the table grows many times over.
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    // Starting at i + 1 keeps a row from being compared with itself, which would always match, and
    // visits each pair once. For the last row j starts at the end of the table and the loop does
    // not run.
    for (size_t j = i + 1; j < std::size(kTexts); ++j) {
      // One side has to be a string_view so that == compares characters; between two const char*
      // it would compare addresses. Whole keys are compared, so "status.connected" and
      // "status.connected.one" count as different.
      if (std::string_view(kTexts[i].key) == kTexts[j].key) return false;
    }
  }
  return true;
}

// Catches a translation that loses or gains a placeholder. For "status.connected" both languages
// count 1 in slot 0 and agree; if the French text dropped its %1, the counts would be 1 and 0 and
// the build would stop.
constexpr bool PlaceholdersAgree() {
  for (const Text& t : kTexts) {
    // The languages are compared only with each other, not with the code that fills in the values.
    // Adding a %2 to both texts passes here, so the callers of that key have to be updated by
    // hand.
    if (!(PlaceholdersOf(t.en) == PlaceholdersOf(t.fr))) return false;
  }
  // Rows without placeholders pass as well, since both sides then hold nine zeros.
  return true;
}

}  // namespace texts_internal

// The assertions must stay below the functions they call, because a constexpr function has to be
// defined before a constant expression can use it. Each is evaluated on its own, so a row with a
// null text fails here and can also produce a second error from the placeholder check; correct
// this one first.
static_assert(texts_internal::EveryTextFilled(), "a text of kTexts is missing or empty");
// This covers keys only. Rows may share their wording, as "error.invalid_value" and
// "error.invalid_source" do.
static_assert(texts_internal::EveryKeyOnce(), "a key of kTexts is listed twice");
// The checks name en and fr explicitly, so a further language added to Text is not covered until
// EveryTextFilled and PlaceholdersAgree are extended as well.
static_assert(texts_internal::PlaceholdersAgree(),
              "the English and French texts of a key have different placeholders");

}  // namespace ow::companion
