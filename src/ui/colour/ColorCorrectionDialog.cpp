// TForm18 "Farbkorrektur".
#include "ui/colour/ColorCorrectionDialog.h"

#include "colour/ColourCommands.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/MenuState.h"
#include "core/NumberText.h"
#include "core/PlaneNames.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/ColourButtonLock.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/OpenDialog.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/DisplayToolLists.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>

namespace quenlith {

namespace {

const std::string QnfFilter = "Quenlith Farbkorrektur|*.qnf";
// Pause after the last change of a field before the preview is computed.
constexpr int PreviewDelayMs = 500;

QString Text(int id, const char *german) {
  return QString::fromStdString(GetLangText(static_cast<std::uint32_t>(id), german));
}

// The name with its extension replaced by ".qnf".
std::string QnfName(const std::string &name) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  // A dot counts as the start of an extension only after the last slash: "a/b.txt" becomes
  // "a/b.qnf", while "a.b/c" has none and becomes "a.b/c.qnf".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExt ? name.substr(0, dot) : name) + ".qnf";
}

} // namespace

// ---- The percent field ----

TPercentSpinBox::TPercentSpinBox(QWidget *parent) : QDoubleSpinBox(parent) {
  setDecimals(6);
  setRange(-ColourMatrixPercentLimit, ColourMatrixPercentLimit);
  setSingleStep(5.0);
  // valueChanged fires while the user types, not just on leaving the field; the delay timer
  // gathers these changes.
  setKeyboardTracking(true);
}

QString TPercentSpinBox::textFromValue(double value) const {
  // ReadParams stores this same text, so the format decides what goes into the settings as well as
  // what the field shows.
  return QString::fromStdString(FormatGeneral(value, 10));
}

double TPercentSpinBox::valueFromText(const QString &text) const {
  double v = 0.0;
  // Text that is no finite number, such as a half-typed "1e", yields the present value and so
  // changes nothing.
  return TryStrToFloatAnySep(text.toStdString(), v) && std::isfinite(v) ? v : value();
}

// Intermediate lets typing go on, Invalid refuses the keystroke. An empty field or a lone sign is
// a beginning; a complete number is judged by the range; anything else passes only while it
// consists of characters a number can contain, so "1e" stays and "1x" is refused.
QValidator::State TPercentSpinBox::validate(QString &input, int &) const {
  const QString t = input.trimmed();
  if (t.isEmpty() || t == QStringLiteral("-") || t == QStringLiteral("+"))
    return QValidator::Intermediate;
  double v = 0.0;
  if (TryStrToFloatAnySep(t.toStdString(), v) && std::isfinite(v))
    return v >= minimum() && v <= maximum() ? QValidator::Acceptable : QValidator::Invalid;
  // A number being typed ("1e", "12,"): not yet a value.
  for (QChar c : t)
    if (!c.isDigit() && c != QLatin1Char('.') && c != QLatin1Char(',') && c != QLatin1Char('-') &&
        c != QLatin1Char('+') && c != QLatin1Char('e') && c != QLatin1Char('E'))
      return QValidator::Invalid;
  return QValidator::Intermediate;
}

// ---- The dialog ----

TForm18::FileScript &TForm18::FileDialogScript() {
  // One script shared by all instances; when it is set, ChooseFile calls it in place of running
  // the dialog modally.
  static FileScript script;
  return script;
}

TForm18::TForm18(QWidget *parent)
    : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("Form18"));
  setWindowTitle(QStringLiteral("Farbkorrektur"));
  auto *layout = new QVBoxLayout(this);
  auto *grid = new QGridLayout;
  const char *rows[3] = {"Rot:", "Grün:", "Blau:"};
  // Columns tinted light red, light green and light blue: the input channel they multiply.
  const char *tints[3] = {"#ffd0d0", "#d0ffd0", "#d0d0ff"};
  for (int r = 0; r < 3; ++r) {
    RowLabels[static_cast<std::size_t>(r)] = new QLabel(QString::fromUtf8(rows[r]), this);
    grid->addWidget(RowLabels[static_cast<std::size_t>(r)], r, 0);
    for (int c = 0; c < 3; ++c) {
      auto *spin = new TPercentSpinBox(this);
      // Row by row: row 1, column 2 is index 5 and is named RxSpinEdit6. ReadParams, ShowParams
      // and the stored texts rely on the same order.
      const int i = r * 3 + c;
      spin->setObjectName(QStringLiteral("RxSpinEdit%1").arg(i + 1));
      spin->setStyleSheet(QStringLiteral("QDoubleSpinBox { background: %1; }").arg(QLatin1String(tints[c])));
      // 100 on the diagonal and 0 elsewhere leaves the colours as they are. The value is set
      // before the signal is connected, because the handler uses Timer1, which is created further
      // down.
      spin->setValue(r == c ? 100.0 : 0.0);
      RxSpinEdits[static_cast<std::size_t>(i)] = spin;
      grid->addWidget(spin, r, 1 + c);
      connect(spin, &QDoubleSpinBox::valueChanged, this, [this] { RunGuarded([this] { SpinEdit2Change(); }); });
    }
    grid->addWidget(new QLabel(QStringLiteral("%"), this), r, 4);
  }
  layout->addLayout(grid);

  auto *buttons = new QHBoxLayout;
  SpeedButton1 = new QToolButton(this);
  SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
  SpeedButton1->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
  SetPlainToolTip(SpeedButton1, QStringLiteral("Werte laden"));
  SpeedButton2 = new QToolButton(this);
  SpeedButton2->setObjectName(QStringLiteral("SpeedButton2"));
  SpeedButton2->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  SetPlainToolTip(SpeedButton2, QStringLiteral("Werte speichern"));
  Button3 = new QPushButton(QStringLiteral("Reset"), this);
  Button1 = new QPushButton(QStringLiteral("&Ok"), this);
  Button2 = new QPushButton(QStringLiteral("&Abbruch"), this);
  // Push buttons in a dialog are auto-default unless told otherwise. With these two switched off,
  // Ok is the one that Enter triggers from a field.
  Button3->setAutoDefault(false);
  Button2->setAutoDefault(false);
  buttons->addWidget(SpeedButton1);
  buttons->addWidget(SpeedButton2);
  buttons->addStretch();
  buttons->addWidget(Button3);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  layout->addLayout(buttons);

  Timer1 = new QTimer(this);
  Timer1->setInterval(PreviewDelayMs);
  // Each change restarts the timer, so a run of changes gives one preview: changes at 0, 200 and
  // 400 ms lead to a single one at about 900 ms.
  Timer1->setSingleShot(true);
  connect(Timer1, &QTimer::timeout, this, [this] { RunGuarded([this] { SpinEdit1Change(); }); });
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button3Click(); }); });
  connect(SpeedButton1, &QToolButton::clicked, this, [this] { RunGuarded([this] { SpeedButton1Click(); }); });
  connect(SpeedButton2, &QToolButton::clicked, this, [this] { RunGuarded([this] { SpeedButton2Click(); }); });
}

TColourMatrixSettings TForm18::ReadParams() const {
  TColourMatrixSettings s;
  for (std::size_t i = 0; i < 9; ++i)
    s.Texts[i] = RxSpinEdits[i]->textFromValue(RxSpinEdits[i]->value()).toStdString();
  return s;
}

void TForm18::ShowParams(const TColourMatrixSettings &settings) {
  for (std::size_t i = 0; i < 9; ++i) {
    double v = 0.0;
    // An unreadable entry is skipped and its field keeps the value it had.
    if (!TryStrToFloatAnySep(settings.Texts[i], v) || !std::isfinite(v))
      continue;
    // Filling the fields must not start the delay timer; the callers run Preview themselves.
    // setValue also limits the number to the field's range.
    const QSignalBlocker block(RxSpinEdits[i]);
    RxSpinEdits[i]->setValue(v);
  }
}

void TForm18::Preview() {
  // Stored even when there is nothing to preview, since ApplyColorCorrection is given only the
  // slots and the next showing fills the fields from these settings.
  ColourMatrixSettings = ReadParams();
  // Source and result must be two different slots: each preview is computed afresh from the
  // untouched source, whereas in place the corrections would pile up.
  if (!active_ || !IsUsedSlot(SourceSlot) || !IsUsedSlot(ResultSlot) || SourceSlot == ResultSlot)
    return;
  if (ApplyColorCorrection(SourceSlot, ResultSlot)) {
    ++previewCount_;
    RedrawImage(ResultSlot);
  }
}

void TForm18::SpinEdit2Change() {
  Timer1->stop();
  Timer1->start();
}

void TForm18::SpinEdit1Change() {
  // False while Button3Click or SpeedButton1Click fills the fields.
  if (!PreviewEnabled)
    return;
  Timer1->stop();
  Preview();
}

void TForm18::Button3Click() {
  PreviewEnabled = false;
  // The texts of a newly made settings object are the reset values.
  ShowParams(TColourMatrixSettings{});
  // A timer tick that is already due is delivered here, while PreviewEnabled is false, and is
  // dropped. One preview of the finished set of values follows below.
  ProcessPendingEvents();
  PreviewEnabled = true;
  Timer1->stop();
  Preview();
}

bool TForm18::ChooseFile(bool save, QString &name) {
  // The tool tips serve as titles, so the dialog follows the language that showEvent gave the
  // buttons.
  QFileDialog dialog(this, save ? SpeedButton2->toolTip() : SpeedButton1->toolTip());
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  KeepFileDialogReadable(dialog);
  dialog.setNameFilters(QtNameFilters(QnfFilter));
  // Added to a name typed without an extension, so the dialog's own question about replacing a
  // file refers to the full name.
  dialog.setDefaultSuffix(QStringLiteral("qnf"));
  const QString &last = save ? lastSaveName_ : lastOpenName_;
  if (!last.isEmpty())
    dialog.selectFile(last);
  const bool ok = FileDialogScript() ? FileDialogScript()(dialog) : dialog.exec() == QDialog::Accepted;
  const QStringList chosen = dialog.selectedFiles();
  // On cancel, name is left untouched.
  if (!ok || chosen.isEmpty())
    return false;
  name = chosen.first();
  return true;
}

void TForm18::SpeedButton1Click() {
  QString name;
  if (!ChooseFile(false, name))
    return;
  PreviewEnabled = false;
  const bool loaded = LoadColorCorrection(name.toStdString());
  // Loading puts the values into the shared ColourMatrixSettings, from which the fields are then
  // filled. After a failed load the fields stay, but PreviewEnabled still has to be set back
  // before returning.
  if (loaded)
    ShowParams(ColourMatrixSettings);
  ProcessPendingEvents();
  PreviewEnabled = true;
  if (!loaded)
    return;
  lastOpenName_ = name;
  // Saving next proposes the file just loaded, and loading proposes the one just saved.
  lastSaveName_ = name;
  Timer1->stop();
  Preview();
}

void TForm18::SpeedButton2Click() {
  QString name;
  if (!ChooseFile(true, name))
    return;
  const std::string target = QnfName(name.toStdString());
  // The dialog asked about the name it showed; a name whose extension is replaced is asked
  // about here.
  std::error_code ec;
  // With "farbe.txt" chosen, the target is "farbe.qnf", which the dialog has not asked about. The
  // error_code overload does not throw; a failed check counts as not existing.
  if (target != name.toStdString() && std::filesystem::exists(target, ec) &&
      MessageDialog(target + " existiert bereits.\nSoll die Datei ersetzt werden?", DialogKind::Confirmation,
                    DialogButtons::YesNo) != DialogAnswer::Yes)
    return;
  // Read anew from the fields, because a change still waiting for the timer is not in the settings
  // yet.
  ColourMatrixSettings = ReadParams();
  if (!SaveColorCorrection(target))
    return;
  lastOpenName_ = QString::fromStdString(target);
  lastSaveName_ = lastOpenName_;
}

void TForm18::Button1Click() {
  Timer1->stop();
  if (!active_)
    return;
  // Kept in a local because hide() leads to hideEvent, which sets ResultSlot to -1.
  const int result = ResultSlot;
  if (IsUsedSlot(result) && result > 0) {
    // The preview may be up to 500 ms behind the fields: the kept result is the one shown.
    Preview();
    std::array<double, 9> percent{};
    // If the texts do not convert, the history records the neutral matrix.
    if (!ReadParams().Values(percent))
      percent = {100, 0, 0, 0, 100, 0, 0, 0, 100};
    AddHistory(result, CaptionWithoutAmpersand(windowTitle()).toStdString(), 0);
    const std::array<std::string, 3> rows = ColourCorrectionHistoryRows(percent);
    for (std::size_t r = 0; r < 3; ++r)
      AddHistory(result, rows[r], r == 2 ? 1 : 0);
  }
  // Cleared before hide(): hideEvent takes a window hidden while active_ is set for a minimised
  // one and would keep the slots and the colour button lock.
  active_ = false;
  SetBusyLock(false);
  if (IsUsedSlot(result) && result > 0)
    ComputeHistogram(result, false, true);
  RefreshHistogramWindow();
  hide();
}

void TForm18::Button2Click() {
  Timer1->stop();
  if (active_) {
    active_ = false;
    SetBusyLock(false);
    const int result = ResultSlot;
    // Cleared before the slot is freed, so that the global never names a freed image. Slot 0 is
    // not freed here.
    ResultSlot = -1;
    if (result > 0 && IsUsedSlot(result))
      FreeSlot(result);
  }
  hide();
}

void TForm18::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // Still active means the window comes back after being minimised; fields, locks and result are
  // kept.
  if (active_)
    return;
  // ConsumeFirstShow stands first, so the first showing is used up even when no language is
  // active.
  if (ConsumeFirstShow(18) && LangActive) {
    setWindowTitle(CaptionWithoutAmpersand(menuCaption_));
    for (std::size_t r = 0; r < 3; ++r)
      RowLabels[r]->setText(QString::fromStdString(PlaneColourNames[r] + ":"));
    Button3->setText(Text(774, "Reset"));
    Button1->setText(Text(262, "&Ok"));
    Button2->setText(Text(1286, "&Abbruch"));
    SetPlainToolTip(SpeedButton1, Text(278, "Werte laden"));
    SetPlainToolTip(SpeedButton2, Text(3349, "Werte speichern"));
  }
  active_ = true;
  // The two locks end in different places: this one in Button1Click or Button2Click, the colour
  // button lock in hideEvent.
  SetBusyLock(true);
  LockColourButtons(true);
  // The settings outlive the window's session, so the last values used or loaded appear again, and
  // the preview below applies them at once.
  ShowParams(ColourMatrixSettings);
  PreviewEnabled = true;
  Preview();
}

void TForm18::hideEvent(QHideEvent *event) {
  QDialog::hideEvent(event);
  if (active_)
    return; // minimised with the main window: the session goes on
  // A tick after the end of the session would have no slots to work on.
  Timer1->stop();
  LockColourButtons(false);
  SourceSlot = -1;
  ResultSlot = -1;
}

void TForm18::closeEvent(QCloseEvent *event) {
  // The window's close box acts as "&Abbruch".
  if (active_)
    Button2Click();
  QDialog::closeEvent(event);
}

QWidget *CreateColorCorrectionDialog(QWidget *parent) {
  return new TForm18(parent);
}

void Farbkorrektur1Click(QAction *item) {
  // The window is looked up, not created: without an existing one the command does nothing.
  auto *dialog = ToolFormAs<TForm18>(18);
  if (!dialog)
    return;
  // A running session is brought forward and not started a second time.
  if (dialog->isVisible()) {
    dialog->raise();
    return;
  }
  // Comes before the window is shown, because showEvent runs Preview at once and that needs two
  // used slots.
  if (!StartColorCorrection())
    return;
  if (item)
    dialog->SetMenuCaption(item->text());
  CentreOnScreen(dialog);
  FadeInForm(dialog);
  if (item)
    AddLastFunction(item);
}

} // namespace quenlith
