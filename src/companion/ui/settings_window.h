// The settings window: workspace connection, preferences and about. Its typed
// origin, code and message survive closing the window; changing the language
// rebuilds every text. Main thread only.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "companion/helper_supervisor.h"
#include "companion/updater.h"

namespace ow::companion {

// Texts must stand out from the window by at least this contrast ratio
// (WCAG 2 level AA for body text).
inline constexpr double kMinimumContrast = 4.5;
// The WCAG 2 contrast ratio of two colours (1 to 21).
double ContrastRatio(const QColor& a, const QColor& b);
// The colours of secondary texts (hints) and of failures on `palette`'s
// window, each readable at kMinimumContrast.
QColor SecondaryTextColor(const QPalette& palette);
QColor ErrorTextColor(const QPalette& palette);

// The disconnect confirmation: its destructive button and Cancel, which is
// the default and the Escape button.
std::unique_ptr<QMessageBox> MakeDisconnectConfirmation(QWidget* parent);

// What the window reads and calls; the app wires it to HelperSupervisor and Updater.
struct SettingsBackend {
  std::function<bool()> received_status;
  std::function<HelperStatus()> status;
  std::function<void(const QString& method, const QMap<QString, QString>& params,
                     HelperSupervisor::Done done)>
      request;
  std::function<void()> set_locale;
  std::function<UpdaterState()> update_state;
  std::function<QString()> version;
  std::function<void()> check_updates;
  std::function<void()> install_update;
  std::function<void()> postpone_update;
  std::function<bool()> login_enabled;
  std::function<bool(bool enabled)> set_login;
  // Asks before disconnecting; the default shows a dialog.
  std::function<bool()> confirm_disconnect;
  QSettings* defaults = nullptr;
  QString web_origin;
};

class SettingsWindow : public QWidget {
 public:
  explicit SettingsWindow(SettingsBackend backend, QWidget* parent = nullptr);

  // Re-reads the helper's and updater's state.
  void Sync();
  // Rebuilds every widget with the current language.
  void Rebuild();

  // For tests and screenshots.
  QLineEdit* originField() const { return origin_edit_; }
  QLineEdit* codeField() const { return code_edit_; }
  QPushButton* connectButton() const { return connect_button_; }
  QPushButton* syncButton() const { return sync_button_; }
  QPushButton* disconnectButton() const { return disconnect_button_; }
  QComboBox* languagePicker() const { return language_combo_; }
  QLabel* messageLabel() const { return message_label_; }
  const std::optional<QString>& message() const { return message_; }
  bool working() const { return working_; }

 private:
  void AlignFormLabels();
  void run(const QString& method, const QMap<QString, QString>& params,
           std::function<void()> on_success = {});

  SettingsBackend backend_;
  // Form state kept across rebuilds.
  QString origin_;
  QString code_;
  bool working_ = false;
  std::optional<QString> message_;
  std::optional<QString> message_code_;  // the failure's code; message_ is its text
  int refresh_ = 0;

  QPointer<QWidget> content_;
  QLabel* stopped_label_ = nullptr;
  QWidget* connected_box_ = nullptr;
  QWidget* connect_box_ = nullptr;
  QLabel* origin_value_ = nullptr;
  QLabel* last_sync_label_ = nullptr;
  QLabel* last_sync_value_ = nullptr;
  QWidget* busy_row_ = nullptr;
  QLabel* status_label_ = nullptr;
  QPushButton* sync_button_ = nullptr;
  QPushButton* disconnect_button_ = nullptr;
  QLineEdit* origin_edit_ = nullptr;
  QLineEdit* code_edit_ = nullptr;
  QPushButton* connect_button_ = nullptr;
  QLabel* message_label_ = nullptr;
  QComboBox* language_combo_ = nullptr;
  QComboBox* target_combo_ = nullptr;
  QCheckBox* login_check_ = nullptr;
  QPushButton* check_button_ = nullptr;
  QWidget* update_row_ = nullptr;
  QLabel* update_label_ = nullptr;
  QProgressBar* update_progress_ = nullptr;
  QPushButton* install_button_ = nullptr;
  QPushButton* later_button_ = nullptr;
};

// The abbreviated date and short time of Unix milliseconds in a language.
QString FormatLastSync(int64_t unix_ms, const QString& language);

}  // namespace ow::companion
