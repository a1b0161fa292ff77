// TForm28 " Rauschen hinzufügen".
#include "ui/processing/NoiseDialog.h"

#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/LivePreviewDialogs.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

namespace quenlith {

namespace {
// Window title source for the first show in a translated language. OpenNoiseDialog overwrites it
// with the current text of the menu item; without an item the last stored caption stays.
QString g_menuCaption = QStringLiteral("&Rauschen hinzufügen");
} // namespace

TForm28::TForm28(QWidget *parent) : QDialog(parent, Qt::Tool) {
  setWindowTitle(QStringLiteral(" Rauschen hinzufügen"));
  auto *grid = new QGridLayout(this);

  Label3 = new QLabel(QStringLiteral("Stärke (rms)"), this);
  TrackBar2 = new QSlider(Qt::Vertical, this);
  // The inverted scale puts 0 at the top, and TrackBar2Change turns low positions into high
  // strengths, so pushing the slider up means more noise. The start values are set before the
  // signals are connected, so they trigger neither a conversion nor a computation.
  TrackBar2->setRange(0, 100);
  TrackBar2->setValue(91);
  TrackBar2->setInvertedAppearance(true);
  Edit1 = new QLineEdit(QStringLiteral("10.0"), this);
  auto *strength = new QVBoxLayout;
  strength->addWidget(Label3);
  strength->addWidget(TrackBar2, 1, Qt::AlignHCenter);
  strength->addWidget(Edit1);
  grid->addLayout(strength, 0, 0, 3, 1);

  auto *distribution = new QGroupBox(QStringLiteral("Verteilung"), this);
  auto *dl = new QVBoxLayout(distribution);
  Gauss = new QRadioButton(QStringLiteral("Gauss"), distribution);
  Random = new QRadioButton(QStringLiteral("Random"), distribution);
  Gauss->setChecked(true);
  dl->addWidget(Gauss);
  dl->addWidget(Random);
  grid->addWidget(distribution, 0, 1);

  auto *frequency = new QGroupBox(QStringLiteral("Frequenz"), this);
  auto *fl = new QVBoxLayout(frequency);
  Constant = new QRadioButton(QStringLiteral("Konstant"), frequency);
  LowPass = new QRadioButton(QStringLiteral("Tiefpass"), frequency);
  Constant->setChecked(true);
  fl->addWidget(Constant);
  fl->addWidget(LowPass);
  grid->addWidget(frequency, 1, 1);

  CheckBox1 = new QCheckBox(QStringLiteral("Stärke der Bildhelligkeit anpassen"), this);
  grid->addWidget(CheckBox1, 2, 1);

  auto *buttons = new QHBoxLayout;
  Button1 = new QPushButton(QStringLiteral("&Ok"), this);
  Button2 = new QPushButton(QStringLiteral("&Abbrechen"), this);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  grid->addLayout(buttons, 3, 0, 1, 2);

  // The timer repeats until Timer1Timer stops it. Each start() begins the 20 ms anew, so a burst
  // of key strokes or slider moves ends in one computation.
  Timer1 = new QTimer(this);
  Timer1->setInterval(20);

  connect(TrackBar2, &QSlider::valueChanged, this, [this](int v) { RunGuarded([this, v] { TrackBar2Change(v); }); });
  connect(Edit1, &QLineEdit::textChanged, this, [this] {
    if (!suppress_)
      Timer1->start();
  });
  // clicked is emitted for user actions but not for setChecked, so ShowParams can set these
  // controls without starting a computation. A click computes at once instead of waiting for the
  // timer.
  for (QAbstractButton *b : std::initializer_list<QAbstractButton *>{Gauss, Random, Constant, LowPass, CheckBox1})
    connect(b, &QAbstractButton::clicked, this, [this] { RunGuarded([this] { Timer1Timer(); }); });
  connect(Timer1, &QTimer::timeout, this, [this] { RunGuarded([this] { Timer1Timer(); }); });
  // A new colour model or layer set of the source or result: the noise is added again.
  RegisterLivePreviewDialog(28, this, [this](int) { Timer1->start(); });
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });
}

// Infinite and NaN values are refused like text that is no number, and params then stays
// untouched. An accepted text clears badText_, so the same wrong text typed again later brings its
// message again.
bool TForm28::ReadParams(TNoiseParams &params) {
  double strength = 0;
  if (!TryStrToFloatAnySep(Edit1->text().toStdString(), strength) || !std::isfinite(strength)) {
    if (badText_ != Edit1->text()) {
      badText_ = Edit1->text();
      MessageDialog(ConversionError(badText_.toStdString()).what(), DialogKind::Error);
    }
    return false;
  }
  badText_.clear();
  params.Strength = strength;
  params.Distribution = Random->isChecked() ? NoiseUniform : NoiseGauss;
  params.Frequency = LowPass->isChecked() ? NoiseLowPass : NoiseConstant;
  params.AdaptToBrightness = CheckBox1->isChecked();
  return true;
}

// suppress_ keeps the textChanged handler from starting Timer1 while the fields are filled;
// showEvent starts it once afterwards.
void TForm28::ShowParams(const TNoiseParams &params) {
  suppress_ = true;
  Edit1->setText(QString::fromStdString(FormatGeneral(params.Strength)));
  (params.Distribution == NoiseUniform ? Random : Gauss)->setChecked(true);
  (params.Frequency == NoiseLowPass ? LowPass : Constant)->setChecked(true);
  CheckBox1->setChecked(params.AdaptToBrightness);
  suppress_ = false;
}

// The slots are taken from the globals on the first show only. locked_ makes a later show event
// return early, so the busy lock is taken once and the slots are kept until Finish gives both
// back.
void TForm28::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  if (locked_)
    return;
  freeResult_ = true;
  source_ = SourceSlot;
  result_ = ResultSlot;
  SetBusyLock(true);
  locked_ = true;
  if (RememberedNoise.Valid)
    ShowParams(TNoiseParams{RememberedNoise.Strength, RememberedNoise.Distribution, RememberedNoise.Frequency,
                            RememberedNoise.AdaptToBrightness});
  // ConsumeFirstShow stands first in the condition, so the first show counts as used even when no
  // language is active.
  if (ConsumeFirstShow(28) && LangActive) {
    setWindowTitle(CaptionWithoutAmpersand(g_menuCaption));
    TranslateFormByTags(this);
    Gauss->setText(QString::fromStdString(GetLangText(1054, "Gauss")));
    Random->setText(QString::fromStdString(GetLangText(1310, "Random")));
    Constant->setText(QString::fromStdString(GetLangText(1822, "Konstant")));
    LowPass->setText(QString::fromStdString(GetLangText(2078, "Tiefpass")));
  }
  Timer1->start();
}

// The strength grows with the square of the distance from 100, which gives fine steps for weak
// noise: position 91 gives (9/3)² = 9.00, position 70 gives 100.00 and position 0 gives 1111.11.
// Setting the text then starts Timer1 through textChanged.
void TForm28::TrackBar2Change(int position) {
  const double a = 100 - position;
  Edit1->setText(QString::fromStdString(FormatFixed((a / 3) * (a / 3), 2)));
}

// Can be entered again while AddNoise is still running. Such a call only requests the abort and
// keeps the timer going, so the new values are computed by a later tick.
void TForm28::Timer1Timer() {
  if (suppress_ || finished_)
    return;
  if (NoiseComputing) {
    AbortRequested = true; // the timer fires again once the running computation stopped
    if (!Timer1->isActive())
      Timer1->start();
    return;
  }
  // Stopped before the work, so that afterwards only a change made during the run makes the timer
  // fire again.
  Timer1->stop();
  TNoiseParams p;
  if (!ReadParams(p))
    return;
  // The dialog may be deleted before AddNoise returns; in that case no member may be touched any
  // more.
  QPointer<TForm28> self(this);
  lastRunComplete_ = AddNoise(source_, result_, p.Distribution, p.AdaptToBrightness, p.Strength, p.Frequency);
  if (!self)
    return;
  RedrawImage(result_);
  // Here the buttons pressed during the run take effect. An OK whose run did not report completion
  // computes once more before the image is kept. Timer1 is stopped first, because a tick during
  // that second run would find NoiseComputing set and request its abort.
  if (pending_ == TPending::Ok) {
    if (!lastRunComplete_ && IsUsedSlot(result_)) {
      Timer1->stop();
      lastRunComplete_ = AddNoise(source_, result_, p.Distribution, p.AdaptToBrightness, p.Strength, p.Frequency);
    }
    pending_ = TPending::None;
    Button1Click();
  } else if (pending_ == TPending::Close) {
    pending_ = TPending::None;
    close();
  }
}

// During a computation the click is only noted in pending_; Timer1Timer calls this method again
// once AddNoise has returned.
void TForm28::Button1Click() {
  if (NoiseComputing) {
    pending_ = TPending::Ok;
    return;
  }
  if (IsUsedSlot(result_)) {
    // With the untranslated texts and strength 10.0 the history entry reads "Rauschen hinzufügen
    // Stärke (rms) 10.0"; trimmed() drops the leading blank of the window title.
    const std::string text = CaptionWithoutAmpersand(windowTitle()).trimmed().toStdString() + " " +
                             Label3->text().toStdString() + " " + Edit1->text().toStdString();
    AddHistory(result_, text, 1);
    ComputeHistogram(result_, false, true);
    RefreshHistogramWindow();
  }
  // Must be cleared before close(), because closeEvent runs Finish, which frees the result while
  // the flag is set.
  freeResult_ = false;
  close();
}

// While a computation runs, closeEvent refuses this close and notes it, and Timer1Timer closes the
// dialog later.
void TForm28::Button2Click() {
  freeResult_ = true;
  close();
}

void TForm28::closeEvent(QCloseEvent *event) {
  if (NoiseComputing) {
    // The result is in use by the running loop: stop it and close once it has returned.
    if (pending_ != TPending::Ok)
      pending_ = TPending::Close;
    AbortRequested = true;
    event->ignore();
    return;
  }
  Finish();
  QDialog::closeEvent(event);
}

// Ends the session once, however the dialog is closed. finished_ also makes a late timer tick
// return without work. The slot globals are set to this dialog's images while the lock is released
// and to -1 afterwards, and a result_ still at -1 is never freed.
void TForm28::Finish() {
  if (finished_)
    return;
  finished_ = true;
  Timer1->stop();
  SourceSlot = source_;
  ResultSlot = result_;
  if (locked_)
    SetBusyLock(false);
  locked_ = false;
  SourceSlot = -1;
  ResultSlot = -1;
  if (freeResult_ && result_ > 0 && IsUsedSlot(result_))
    FreeSlot(result_);
  ReleaseNoiseScratch();
}

void RegisterNoiseDialog() {
  RegisterToolForm(
      28, [] { return static_cast<QWidget *>(new TForm28(MainForm())); }, false);
}

// An open dialog is only raised, so no second copy of the image is made.
void OpenNoiseDialog(QAction *item) {
  if (FormCreated[28] && ToolForm(28)) {
    ToolForm(28)->raise();
    return;
  }
  if (!DuplicateActiveImage())
    return;
  // Stored before the form is shown, since showEvent builds the title from it.
  if (item)
    g_menuCaption = item->text();
  // The slot numbers are held in locals and written back after the window and marker calls,
  // because showEvent takes its source and result from the globals.
  const int source = SourceSlot, result = ResultSlot;
  ShowImageWindow(result);
  CopyMarkers(source, result);
  SourceSlot = source;
  ResultSlot = result;
  if (EnsureToolForm(28))
    FadeInForm(ToolForm(28));
  if (item)
    AddLastFunction(item);
}

} // namespace quenlith
