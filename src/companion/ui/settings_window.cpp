/*
 * Builds the settings window and keeps it in step with state that it reads through optional
 * callbacks. Rebuild creates the whole widget tree in the current language and ends in Sync, which
 * creates nothing and just updates texts, visibility and enabled states. Workspace actions go
 * through run, which marks the window as working, sends the request and calls Sync again when the
 * answer comes. The typed origin and code, the working flag and the failure code live in members
 * rather than widgets, so they outlast a rebuild. Text colours are chosen by measuring contrast
 * against the palette's window colour.
 */
#include "ui/settings_window.h"

#include <QDateTime>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>

#include "companion/localization.h"
#include "companion/open_target.h"

namespace ow::companion {

namespace {

// The colour is worked out from the palette at the time of the call and then fixed in the style
// sheet; a later palette change needs another call.
void Red(QLabel* label) {
  label->setStyleSheet(QStringLiteral("color: %1;").arg(ErrorTextColor(label->palette()).name()));
}
void Secondary(QLabel* label) {
  label->setStyleSheet(
      QStringLiteral("color: %1;").arg(SecondaryTextColor(label->palette()).name()));
}

// Relative luminance as WCAG 2 defines it, from 0 for black to 1 for white. The weights add up to
// 1, and green counts most because the eye is most sensitive to it.
double Luminance(const QColor& c) {
  // Undoes the sRGB encoding, since luminance must be summed over linear light. Dark values use
  // the straight segment, the others the power curve; at 0.04045 both give about 0.0031, so there
  // is no jump.
  auto channel = [](double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// HSL lightness runs from 0 to 255, so 128 splits it in the middle: a window of #f0f0f0 has 240
// and counts as light.
bool DarkWindow(const QPalette& p) { return p.color(QPalette::Window).lightness() < 128; }

// Of `candidates`, the first that stands out from the window enough.
QColor Readable(const QPalette& p, std::initializer_list<QColor> candidates) {
  const QColor window = p.color(QPalette::Window);
  // The order is the preference: callers list the softer colour first and the stronger one second.
  for (const QColor& c : candidates) {
    if (ContrastRatio(c, window) >= kMinimumContrast) return c;
  }
  // Reached when no candidate gets to 4.5. On a #808080 window, for example, the two secondary
  // greys for light windows reach only about 1.5 and 2.6, so the palette's own text colour is
  // used.
  return p.color(QPalette::WindowText);
}

}  // namespace

// The lighter colour is always the numerator, so the order of the arguments does not matter. Black
// and white give (1 + 0.05) / (0 + 0.05) = 21, two equal colours give 1; the 0.05 also keeps the
// divisor above zero.
double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Light greys for dark windows, dark greys for light ones. On white, #5f6368 reaches about 6 and
// is taken at once; #404040 is tried when the window is too dark for it.
QColor SecondaryTextColor(const QPalette& p) {
  return DarkWindow(p) ? Readable(p, {QColor(0xb0, 0xb0, 0xb0), QColor(0xd0, 0xd0, 0xd0)})
                       : Readable(p, {QColor(0x5f, 0x63, 0x68), QColor(0x40, 0x40, 0x40)});
}

// Same scheme as SecondaryTextColor, with pale reds for dark windows and deep reds for light ones.
// On white the first red reaches about 5.6.
QColor ErrorTextColor(const QPalette& p) {
  return DarkWindow(p) ? Readable(p, {QColor(0xef, 0x9a, 0x9a), QColor(0xff, 0xcd, 0xd2)})
                       : Readable(p, {QColor(0xc6, 0x28, 0x28), QColor(0x9a, 0x00, 0x07)});
}

// The box has a Qt parent as well as the returned owner, so the caller must release it while the
// parent is still alive.
std::unique_ptr<QMessageBox> MakeDisconnectConfirmation(QWidget* parent) {
  auto box =
      std::make_unique<QMessageBox>(QMessageBox::Warning, L("settings.disconnect"),
                                    L("settings.confirmDisconnect"), QMessageBox::NoButton, parent);
  // The caller recognises consent by this role, not by the button's text or position, so the role
  // must stay in step with the check in Rebuild.
  box->addButton(L("settings.disconnect"), QMessageBox::DestructiveRole);
  // Return or Escape must never disconnect by accident.
  QPushButton* cancel = box->addButton(L("settings.cancel"), QMessageBox::RejectRole);
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  return box;
}

// The time is shown in the machine's local time zone. Month names and the short time format come
// from the locale.
QString FormatLastSync(int64_t unix_ms, const QString& language) {
  const QLocale locale(language);
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(unix_ms).toLocalTime();
  // The pattern sets just the order of the parts: day first for exactly "fr", month first for any
  // other language code.
  const QString date =
      locale.toString(when.date(), language == QLatin1String("fr") ? QStringLiteral("d MMM yyyy")
                                                                   : QStringLiteral("MMM d, yyyy"));
  return date + QLatin1Char(' ') + locale.toString(when.time(), QLocale::ShortFormat);
}

// origin_ is read from backend_, because the parameter has already been moved from. This relies on
// backend_ being declared before origin_ in the class.
SettingsWindow::SettingsWindow(SettingsBackend backend, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      backend_(std::move(backend)),
      origin_(backend_.web_origin) {
  // Closing merely hides the window, so the same object with its form state can be shown again.
  setAttribute(Qt::WA_DeleteOnClose, false);
  auto* layout = new QVBoxLayout(this);
  // Ties the window to its content's size hint, so it grows and shrinks as Sync shows and hides
  // rows, and the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  Rebuild();
}

// Replaces all content in one go instead of retranslating widgets one by one. The member pointers
// to the old widgets dangle from the delete until they are reassigned further down, so nothing in
// between may call Sync.
void SettingsWindow::Rebuild() {
  ++refresh_;
  if (content_) {
    // Keep what the user typed.
    if (origin_edit_) origin_ = origin_edit_->text();
    if (code_edit_) code_ = code_edit_->text();
    // Deletes at once, children included, so this method must not run inside a signal sent by one
    // of those children. The first call finds content_ null and skips this block.
    delete content_;
  }
  content_ = new QWidget(this);
  content_->setFixedWidth(440);
  layout()->addWidget(content_);
  auto* root = new QVBoxLayout(content_);

  // Workspace.
  auto* workspace = new QGroupBox(L("settings.workspace"), content_);
  auto* ws = new QVBoxLayout(workspace);
  stopped_label_ = new QLabel(L("status.stopped"), workspace);
  ws->addWidget(stopped_label_);

  connected_box_ = new QWidget(workspace);
  auto* cform = new QFormLayout(connected_box_);
  cform->setContentsMargins(0, 0, 0, 0);
  origin_value_ = new QLabel(connected_box_);
  origin_value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  cform->addRow(L("settings.connectedTo"), origin_value_);
  last_sync_label_ = new QLabel(L("settings.lastSync"), connected_box_);
  last_sync_value_ = new QLabel(connected_box_);
  cform->addRow(last_sync_label_, last_sync_value_);
  busy_row_ = new QWidget(connected_box_);
  auto* busy = new QHBoxLayout(busy_row_);
  busy->setContentsMargins(0, 0, 0, 0);
  auto* spinner = new QProgressBar(busy_row_);
  // An empty range turns the bar into a moving busy indicator without a percentage.
  spinner->setRange(0, 0);
  spinner->setFixedWidth(60);
  spinner->setMaximumHeight(10);
  busy->addWidget(spinner);
  busy->addWidget(new QLabel(L("status.syncing"), busy_row_));
  busy->addStretch();
  cform->addRow(busy_row_);
  status_label_ = new QLabel(connected_box_);
  status_label_->setWordWrap(true);
  cform->addRow(status_label_);
  auto* buttons = new QHBoxLayout();
  sync_button_ = new QPushButton(L("settings.syncNow"), connected_box_);
  disconnect_button_ = new QPushButton(L("settings.disconnect"), connected_box_);
  disconnect_button_->setStyleSheet(
      QStringLiteral("color: %1;").arg(ErrorTextColor(palette()).name()));
  buttons->addWidget(sync_button_);
  buttons->addWidget(disconnect_button_);
  buttons->addStretch();
  cform->addRow(buttons);
  ws->addWidget(connected_box_);
  connect(sync_button_, &QPushButton::clicked, this, [this] { run(QStringLiteral("sync"), {}); });
  connect(disconnect_button_, &QPushButton::clicked, this, [this] {
    bool confirmed = false;
    // A supplied callback replaces the dialog entirely, which lets the question be answered
    // without a modal loop.
    if (backend_.confirm_disconnect) {
      confirmed = backend_.confirm_disconnect();
    } else {
      std::unique_ptr<QMessageBox> box = MakeDisconnectConfirmation(this);
      box->exec();
      // With custom buttons the result of exec() does not tell which was pressed, so the role of
      // the clicked button decides. No clicked button counts as a refusal.
      confirmed = box->clickedButton() &&
                  box->buttonRole(box->clickedButton()) == QMessageBox::DestructiveRole;
    }
    if (confirmed) run(QStringLiteral("disconnect"), {});
  });

  connect_box_ = new QWidget(workspace);
  auto* uform = new QFormLayout(connect_box_);
  uform->setContentsMargins(0, 0, 0, 0);
  auto* hint = new QLabel(L("settings.connectHint"), connect_box_);
  hint->setWordWrap(true);
  Secondary(hint);
  uform->addRow(hint);
  // The kept text is set before textChanged is connected below. Otherwise this would call Sync
  // while later widgets do not exist yet.
  origin_edit_ = new QLineEdit(origin_, connect_box_);
  origin_edit_->setPlaceholderText(QStringLiteral("https://"));
  uform->addRow(L("settings.origin"), origin_edit_);
  code_edit_ = new QLineEdit(code_, connect_box_);
  code_edit_->setEchoMode(QLineEdit::Password);
  uform->addRow(L("settings.code"), code_edit_);
  connect_button_ = new QPushButton(L("settings.connect"), connect_box_);
  connect_button_->setDefault(true);
  connect_button_->setAutoDefault(true);
  uform->addRow(QString(), connect_button_);
  ws->addWidget(connect_box_);
  // Shared by the button and by Return in either field. Return still arrives while the button is
  // disabled, hence the check, which reuses the conditions that Sync applied: both fields filled
  // and no request running.
  auto do_connect = [this] {
    if (!connect_button_->isEnabled()) return;
    run(QStringLiteral("connect"),
        {{QStringLiteral("origin"), origin_edit_->text()},
         {QStringLiteral("code"), code_edit_->text()}},
        [this] {
          // The code is dropped on success alone; after a failure it stays for another try.
          // Clearing the field fires textChanged and thus Sync while working_ is still true, and
          // run calls Sync once more after resetting it. The member is read when the answer comes,
          // so a field made by a Rebuild in the meantime is the one cleared.
          code_.clear();
          if (code_edit_) code_edit_->clear();
        });
  };
  connect(connect_button_, &QPushButton::clicked, this, do_connect);
  connect(code_edit_, &QLineEdit::returnPressed, this, do_connect);
  connect(origin_edit_, &QLineEdit::returnPressed, this, do_connect);
  // Sync runs on each edit so that the Connect button follows the text. It never writes to the two
  // input fields, so this cannot loop.
  connect(origin_edit_, &QLineEdit::textChanged, this, [this](const QString& t) {
    origin_ = t;
    Sync();
  });
  connect(code_edit_, &QLineEdit::textChanged, this, [this](const QString& t) {
    code_ = t;
    Sync();
  });

  message_label_ = new QLabel(workspace);
  message_label_->setWordWrap(true);
  Red(message_label_);
  ws->addWidget(message_label_);
  root->addWidget(workspace);

  // Preferences.
  auto* prefs = new QGroupBox(L("settings.preferences"), content_);
  auto* pform = new QFormLayout(prefs);
  language_combo_ = new QComboBox(prefs);
  // The item data holds the stable value that is stored and compared, while the visible text may
  // change with the language.
  language_combo_->addItem(L("settings.language.system"), LanguageText(Language::kSystem));
  language_combo_->addItem(QStringLiteral("English"), LanguageText(Language::kEn));
  language_combo_->addItem(QString::fromUtf8("Fran\u00e7ais"), LanguageText(Language::kFr));
  // Selected before the signal is connected further down; otherwise every rebuild would look like
  // a language choice and queue another rebuild.
  language_combo_->setCurrentIndex(
      language_combo_->findData(LanguageText(Localization::Instance().language())));
  pform->addRow(L("settings.language"), language_combo_);
  target_combo_ = new QComboBox(prefs);
  target_combo_->addItem(L("settings.openIn.automatic"), OpenTargetText(OpenTarget::kAutomatic));
  target_combo_->addItem(L("settings.openIn.desktop"), OpenTargetText(OpenTarget::kDesktop));
  target_combo_->addItem(L("settings.openIn.web"), OpenTargetText(OpenTarget::kWeb));
  // Without a settings store the first item, automatic, stays selected.
  if (backend_.defaults) {
    target_combo_->setCurrentIndex(
        target_combo_->findData(OpenTargetText(CurrentOpenTarget(*backend_.defaults))));
  }
  pform->addRow(L("settings.openIn"), target_combo_);
  login_check_ = new QCheckBox(L("settings.login"), prefs);
  login_check_->setChecked(backend_.login_enabled && backend_.login_enabled());
  pform->addRow(login_check_);
  root->addWidget(prefs);
  connect(language_combo_, &QComboBox::currentIndexChanged, this, [this](int index) {
    const QString text = language_combo_->itemData(index).toString();
    // The language changes first, so that the callback and the queued rebuild both see the new
    // one.
    Localization::Instance().setLanguage(LanguageFromText(text));
    if (backend_.set_locale) backend_.set_locale();
    // Rebuild after this signal has returned: the combo box goes away with it.
    QMetaObject::invokeMethod(
        this,
        [this] {
          Rebuild();
          setWindowTitle(L("settings.title"));
        },
        Qt::QueuedConnection);
  });
  connect(target_combo_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (backend_.defaults) {
      SetCurrentOpenTarget(*backend_.defaults,
                           OpenTargetFromText(target_combo_->itemData(index).toString()));
    }
  });
  // The box must show the real login setting, not the wish. If set_login is missing or reports
  // failure, the state is read back: ticking the box, getting false and reading "not enabled"
  // unticks it again.
  connect(login_check_, &QCheckBox::toggled, this, [this](bool on) {
    if (backend_.set_login && backend_.set_login(on)) return;
    const bool now = backend_.login_enabled && backend_.login_enabled();
    // Without the blocker, putting the tick back would fire toggled and call set_login a second
    // time with the opposite value.
    QSignalBlocker block(login_check_);
    login_check_->setChecked(now);
  });

  // About.
  auto* about = new QGroupBox(L("settings.about"), content_);
  auto* aform = new QFormLayout(about);
  aform->addRow(L("settings.version"),
                new QLabel(backend_.version ? backend_.version() : QString(), about));
  check_button_ = new QPushButton(L("settings.checkUpdates"), about);
  aform->addRow(check_button_);
  update_row_ = new QWidget(about);
  auto* urow = new QHBoxLayout(update_row_);
  urow->setContentsMargins(0, 0, 0, 0);
  update_progress_ = new QProgressBar(update_row_);
  update_progress_->setRange(0, 0);
  update_progress_->setFixedWidth(60);
  update_progress_->setMaximumHeight(10);
  update_label_ = new QLabel(update_row_);
  update_label_->setWordWrap(true);
  install_button_ = new QPushButton(L("update.install"), update_row_);
  later_button_ = new QPushButton(L("update.later"), update_row_);
  urow->addWidget(update_progress_);
  // The stretch gives the label the spare width, so long texts wrap there and the buttons keep
  // their size.
  urow->addWidget(update_label_, 1);
  urow->addWidget(install_button_);
  urow->addWidget(later_button_);
  aform->addRow(update_row_);
  root->addWidget(about);
  // The three update handlers just forward the click. They do not call Sync, so the window shows
  // the updater's new state at the next Sync from elsewhere.
  connect(check_button_, &QPushButton::clicked, this, [this] {
    if (backend_.check_updates) backend_.check_updates();
  });
  connect(install_button_, &QPushButton::clicked, this, [this] {
    if (backend_.install_update) backend_.install_update();
  });
  connect(later_button_, &QPushButton::clicked, this, [this] {
    if (backend_.postpone_update) backend_.postpone_update();
  });

  // Needs all forms in place, since it measures across sections. Sync comes last because it writes
  // to widgets of both the workspace and the about section.
  AlignFormLabels();
  setWindowTitle(L("settings.title"));
  Sync();
}

// Every section's labels take the width of the widest, so that the fields of
// all sections start in one column.
void SettingsWindow::AlignFormLabels() {
  // The search is recursive and includes forms that Sync will hide, so the column does not shift
  // when the window switches between the connected and the connect view.
  const QList<QFormLayout*> forms = content_->findChildren<QFormLayout*>();
  int widest = 0;
  QList<QWidget*> labels;
  for (QFormLayout* form : forms) {
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int row = 0; row < form->rowCount(); ++row) {
      QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole);
      // Rows that span both columns, such as the hint or the check box, have no label item.
      if (!item || !item->widget()) continue;
      labels << item->widget();
      widest = std::max(widest, item->widget()->sizeHint().width());
    }
  }
  // A second pass, because the maximum is known only after all forms were measured: widths of 80,
  // 120 and 95 all become 120.
  for (QWidget* label : labels) label->setMinimumWidth(widest);
}

// Can be called at any time, as it derives everything shown from the callbacks and members. A
// missing callback falls back to a default value.
void SettingsWindow::Sync() {
  if (!content_) return;
  const bool received = backend_.received_status && backend_.received_status();
  const HelperStatus s = backend_.status ? backend_.status() : HelperStatus{};
  // Exactly one of the three views shows: stopped until a status was received, then the connected
  // box or the connect form depending on authentication.
  stopped_label_->setVisible(!received);
  connected_box_->setVisible(received && s.authenticated);
  connect_box_->setVisible(received && !s.authenticated);

  origin_value_->setText(s.origin);
  // Zero or a negative time means there is no sync to show, so the label goes together with its
  // value.
  const bool show_last = s.lastSuccessAt >= 1;
  last_sync_label_->setVisible(show_last);
  last_sync_value_->setVisible(show_last);
  if (show_last) {
    last_sync_value_->setText(FormatLastSync(s.lastSuccessAt, Localization::Instance().resolved()));
  }
  busy_row_->setVisible(s.busy);
  // Removes the red of an earlier failure, which would otherwise colour the unconfirmed text too.
  status_label_->setStyleSheet(QString());
  // Busy wins over an error, and an error over a missing confirmation, so at most one of them is
  // shown.
  if (s.busy) {
    status_label_->setVisible(false);
  } else if (s.error) {
    status_label_->setVisible(true);
    status_label_->setText(HelperFailureText(*s.error));
    Red(status_label_);
  } else if (!s.confirmed) {
    status_label_->setVisible(true);
    status_label_->setText(L("status.unconfirmed"));
  } else {
    status_label_->setVisible(false);
  }
  sync_button_->setEnabled(!s.busy && !working_);
  connect_button_->setEnabled(!origin_.isEmpty() && !code_.isEmpty() && !working_);

  // The failure is kept as its code, so that it reads in the current language.
  message_ =
      message_code_ ? std::optional<QString>(HelperFailureText(*message_code_)) : std::nullopt;
  message_label_->setVisible(message_.has_value());
  message_label_->setText(message_.value_or(QString()));

  const UpdaterState u = backend_.update_state ? backend_.update_state() : UpdaterState{};
  // No new check can be started while one is running or a download is under way, nor without a
  // configured updater. After a failure or with an update on offer it stays possible.
  check_button_->setEnabled(u.kind != UpdaterState::Kind::kChecking &&
                            u.kind != UpdaterState::Kind::kDownloading &&
                            u.kind != UpdaterState::Kind::kNotConfigured);
  update_row_->setVisible(u.kind != UpdaterState::Kind::kIdle);
  update_progress_->setVisible(u.kind == UpdaterState::Kind::kChecking);
  install_button_->setVisible(u.kind == UpdaterState::Kind::kAvailable);
  later_button_->setVisible(u.kind == UpdaterState::Kind::kAvailable);
  update_label_->setStyleSheet(QString());
  switch (u.kind) {
    case UpdaterState::Kind::kUpToDate:
      update_label_->setText(L("update.upToDate"));
      Secondary(update_label_);
      break;
    case UpdaterState::Kind::kDownloading:
      update_label_->setText(L("update.downloading"));
      Secondary(update_label_);
      break;
    case UpdaterState::Kind::kAvailable:
      // The meaning of payload depends on the kind: here it is filled into the translated
      // sentence, for a failure it is the complete text.
      update_label_->setText(LF("update.available", {u.payload}));
      break;
    case UpdaterState::Kind::kFailed:
      update_label_->setText(u.payload);
      Red(update_label_);
      break;
    case UpdaterState::Kind::kNotConfigured:
      update_label_->setText(L("update.notConfigured"));
      Secondary(update_label_);
      break;
    default:
      // Idle and checking end up here; clearing keeps an old result from lingering in the label.
      update_label_->clear();
  }
  // While checking, the moving bar stands alone; the other visible states are told by text.
  update_label_->setVisible(u.kind != UpdaterState::Kind::kChecking);
}

// Sends one request and tracks it from start to answer. The first Sync disables Sync now and
// Connect and removes the previous failure message; the second shows the outcome.
void SettingsWindow::run(const QString& method, const QMap<QString, QString>& params,
                         std::function<void()> on_success) {
  working_ = true;
  message_code_.reset();
  Sync();
  if (!backend_.request) return;
  // The answer may come after the window is gone. The guard is tested before on_success too,
  // because that callback uses the window through a plain this.
  QPointer<SettingsWindow> self(this);
  backend_.request(method, params,
                   [self, on_success = std::move(on_success)](Result<HelperStatus> r) {
                     if (!self) return;
                     if (r.ok()) {
                       if (on_success) on_success();
                     } else {
                       self->message_code_ = QString::fromStdString(CodeOr(r.error(), ""));
                     }
                     // Must be reset before Sync, which reads it to enable the buttons again.
                     self->working_ = false;
                     self->Sync();
                   });
}

}  // namespace ow::companion
