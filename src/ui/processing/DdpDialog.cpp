// TForm16 "DDP".
#include "ui/processing/DdpDialog.h"

#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/MenuState.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/ColourButtonLock.h"
#include "ui/common/MainToolBar.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/DisplayToolLists.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quenlith {

namespace {

// Develops a copy of an image in ResultSlot and ends by keeping or freeing it. DDP1Click prepares
// the slots and shows the form; showEvent takes the busy lock and queues the first Compute, and
// the sliders, mask choices and button lead to further ones. Events get through while ComputeDdp
// runs, so a click on Ok or cancel is noted in pending_ and carried out once it has returned.
// FinishOk or CancelWork sets finished_ and releases the lock; only then does hideEvent clear the
// slots and store the slider positions.
QString g_menuCaption = QStringLiteral("&DDP");

QString Text(int id, const char *german) {
  return QString::fromStdString(GetLangText(static_cast<std::uint32_t>(id), german));
}

// A row of the four mask choices; the buttons' ids are the TDdpMask values.
QButtonGroup *MaskGroup(QWidget *parent, QGridLayout *grid, int row, QLabel *label, const char *name, int checked) {
  grid->addWidget(label, row, 0);
  // The buttons of all three rows share one parent, where radio buttons exclude each other by
  // default; a group per row lets each row keep its own choice.
  auto *group = new QButtonGroup(parent);
  group->setObjectName(QString::fromLatin1(name));
  const char *items[] = {"R", "G", "B", "L"};
  for (int i = 0; i < 4; ++i) {
    auto *b = new QRadioButton(QString::fromLatin1(items[i]), parent);
    b->setObjectName(QString::fromLatin1(name) + QString::number(i));
    group->addButton(b, i);
    grid->addWidget(b, row, 1 + i);
  }
  group->button(checked)->setChecked(true);
  return group;
}

} // namespace

TForm16::TForm16(QWidget *parent) : QDialog(parent, Qt::Tool) {
  setWindowTitle(QStringLiteral("DDP"));
  auto *layout = new QVBoxLayout(this);
  auto *sliders = new QGridLayout;
  Label4 = new QLabel(QStringLiteral("Gammawert:"), this);
  Label4->setProperty("Tag", 276);
  TrackBar1 = new QSlider(Qt::Horizontal, this);
  TrackBar1->setObjectName(QStringLiteral("TrackBar1"));
  TrackBar1->setRange(DdpGammaMin, DdpGammaMax);
  TrackBar1->setValue(DdpGammaDefault);
  Label5 = new QLabel(QStringLiteral("Radius:"), this);
  Label5->setProperty("Tag", 532);
  TrackBar3 = new QSlider(Qt::Horizontal, this);
  TrackBar3->setObjectName(QStringLiteral("TrackBar3"));
  TrackBar3->setRange(DdpRadiusMin, DdpRadiusMax);
  TrackBar3->setValue(DdpRadiusDefault);
  // The slider counts in tenths, so a position of 25 reads 2.5.
  Label8 = new QLabel(QString::fromStdString(FormatGeneral(DdpRadiusDefault * 0.1)), this);
  Label8->setMinimumWidth(30);
  sliders->addWidget(Label4, 0, 0);
  sliders->addWidget(TrackBar1, 0, 1);
  sliders->addWidget(Label5, 1, 0);
  sliders->addWidget(TrackBar3, 1, 1);
  sliders->addWidget(Label8, 1, 2);
  layout->addLayout(sliders);

  GroupBox1 = new QGroupBox(QStringLiteral("Farbverstärkung"), this);
  GroupBox1->setProperty("Tag", 1044);
  auto *masks = new QGridLayout(GroupBox1);
  Label9 = new QLabel(QStringLiteral("Rotmaske"), GroupBox1);
  Label9->setProperty("Tag", 1300);
  Label10 = new QLabel(QStringLiteral("Grünmaske"), GroupBox1);
  Label10->setProperty("Tag", 1556);
  Label11 = new QLabel(QStringLiteral("Blaumaske"), GroupBox1);
  Label11->setProperty("Tag", 1812);
  RadioGroup1 = MaskGroup(GroupBox1, masks, 0, Label9, "RadioGroup1", 0);
  RadioGroup2 = MaskGroup(GroupBox1, masks, 1, Label10, "RadioGroup2", 1);
  RadioGroup3 = MaskGroup(GroupBox1, masks, 2, Label11, "RadioGroup3", 2);
  layout->addWidget(GroupBox1);

  auto *buttons = new QHBoxLayout;
  Button1 = new QPushButton(QStringLiteral("&Berechnen"), this);
  // The same text id as in CalculateText, with which Button1Click compares the button's text.
  Button1->setProperty("Tag", 1030);
  Button2 = new QPushButton(QStringLiteral("&Ok"), this);
  Button2->setProperty("Tag", 262);
  Button3 = new QPushButton(QStringLiteral("&Abbruch"), this);
  Button3->setProperty("Tag", 1286);
  // Push buttons in a dialog are auto-default unless told otherwise; switching it off here leaves
  // the Enter key to Button2.
  Button1->setAutoDefault(false);
  Button3->setAutoDefault(false);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  buttons->addWidget(Button3);
  layout->addLayout(buttons);

  Timer1 = new QTimer(this);
  Timer1->setInterval(300);
  Timer1->setSingleShot(true);

  connect(TrackBar1, &QSlider::valueChanged, this, [this] { RunGuarded([this] { TrackBar1Change(); }); });
  connect(TrackBar3, &QSlider::valueChanged, this, [this](int v) { RunGuarded([this, v] { TrackBar3Change(v); }); });
  // idClicked comes from user clicks only, so setChecked in ShowParams starts no computation.
  for (QButtonGroup *g : {RadioGroup1, RadioGroup2, RadioGroup3})
    connect(g, &QButtonGroup::idClicked, this, [this] { RunGuarded([this] { RadioGroup1Click(); }); });
  connect(Timer1, &QTimer::timeout, this, [this] { RunGuarded([this] { Timer1Timer(); }); });
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button3Click(); }); });
}

TDdpParams TForm16::ReadParams() const {
  TDdpParams p;
  p.Gamma = TrackBar1->value();
  p.Radius = TrackBar3->value();
  const QButtonGroup *groups[3] = {RadioGroup1, RadioGroup2, RadioGroup3};
  // checkedId() is -1 when nothing is checked; the clamp turns that into 0 and keeps the cast
  // within the four masks.
  for (int i = 0; i < 3; ++i)
    p.Masks[static_cast<std::size_t>(i)] = static_cast<TDdpMask>(std::clamp(groups[i]->checkedId(), 0, 3));
  return p;
}

void TForm16::ShowParams(const TDdpParams &params) {
  // Without the blocker, setting the gamma would start Timer1. TrackBar3 needs none, as its
  // handler only updates the button and the label.
  const QSignalBlocker b1(TrackBar1);
  TrackBar1->setValue(std::clamp(params.Gamma, DdpGammaMin, DdpGammaMax));
  TrackBar3->setValue(std::clamp(params.Radius, DdpRadiusMin, DdpRadiusMax));
  Label8->setText(QString::fromStdString(FormatGeneral(TrackBar3->value() * 0.1)));
  QButtonGroup *groups[3] = {RadioGroup1, RadioGroup2, RadioGroup3};
  for (int i = 0; i < 3; ++i)
    groups[i]->button(static_cast<int>(params.Masks[static_cast<std::size_t>(i)]))->setChecked(true);
}

void TForm16::EnableMaskGroups(bool colour) {
  for (QButtonGroup *g : {RadioGroup1, RadioGroup2, RadioGroup3})
    for (QAbstractButton *b : g->buttons())
      b->setEnabled(colour);
}

QString TForm16::CalculateText() const {
  return Text(1030, "&Berechnen");
}

void TForm16::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // A show event with the lock still held, as after minimising, continues the running session
  // instead of starting another.
  if (locked_)
    return;
  // A window shown again (not freed in between) starts a new session.
  finished_ = false;
  pending_ = TPending::None;
  SetBusyLock(true);
  locked_ = true;
  Button1->setEnabled(false);
  DdpAppliedGamma = TrackBar1->value();
  // Read first to keep the current mask choices; only gamma and radius are replaced by the stored
  // values, which ShowParams clamps to the sliders' ranges.
  TDdpParams p = ReadParams();
  p.Gamma = GetFparam3Digits(DdpGammaDigits);
  p.Radius = GetFparam3Digits(DdpRadiusDigits);
  ShowParams(p);
  if (ConsumeFirstShow(16) && LangActive) {
    setWindowTitle(CaptionWithoutAmpersand(g_menuCaption));
    TranslateFormByTags(this);
  }
  LockColourButtons(true);
  // One less than the slider's position, so the radius counts as not yet blurred: at position 20
  // this becomes 19.
  DdpBlurredRadius = TrackBar3->value() - 1;
  AbortRequested = false;
  // The first computation runs once the window is up: its blur lets events through, which
  // must not happen in the middle of showing the window.
  QTimer::singleShot(0, this, [this] {
    // The session may have ended before this queued call runs, hence the second look at both
    // flags.
    RunGuarded([this] {
      if (locked_ && !finished_)
        Compute();
    });
  });
}

void TForm16::Compute() {
  // Events handled during ComputeDdp can lead back here; a second run must not start inside the
  // first.
  if (computing_ || finished_)
    return;
  computing_ = true;
  // The form may be deleted while events are handled inside ComputeDdp; after that no member may
  // be touched.
  QPointer<TForm16> self(this);
  lastOutcome_ = ComputeDdp(ReadParams());
  if (!self)
    return;
  // Must be cleared before the finishing calls below: their close() reaches closeEvent, which
  // refuses to close while this is set.
  computing_ = false;
  Button1->setText(CalculateText());
  // Enabled while the radius differs from the blur's: after a stop (which forces a new
  // blur) and after a radius move made while the computation ran.
  Button1->setEnabled(TrackBar3->value() != DdpBlurredRadius);
  AbortRequested = false;
  const TPending pending = pending_;
  pending_ = TPending::None;
  // Lost outranks a waiting Ok, so the session is then cancelled.
  if (pending == TPending::Cancel || lastOutcome_ == TDdpOutcome::Lost)
    FinishCancel();
  else if (pending == TPending::Ok)
    FinishOk();
}

void TForm16::TrackBar1Change() {
  // Starting a running timer begins its interval again, so a quick drag causes one computation
  // after it ends, not one per step.
  Timer1->start();
}

void TForm16::TrackBar3Change(int position) {
  // During a computation the button may be serving as the stop button, so a radius move must not
  // disable it; Compute compares the radius again at the end.
  if (!computing_)
    Button1->setEnabled(position != DdpBlurredRadius);
  Label8->setText(QString::fromStdString(FormatGeneral(position * 0.1)));
}

void TForm16::Timer1Timer() {
  Timer1->stop();
  if (computing_) {
    Timer1->start(); // again once the running computation has returned
    return;
  }
  // An enabled button means the radius awaits a new blur, and the gamma is then picked up by that
  // click. A slider moved away and back to the applied gamma needs no work.
  if (!Button1->isEnabled() && TrackBar1->value() != DdpAppliedGamma)
    Compute();
}

void TForm16::RadioGroup1Click() {
  // With a new radius waiting, the mask choice is read by ReadParams at the next click on the
  // button.
  if (!Button1->isEnabled() && !computing_)
    Compute();
}

void TForm16::Button1Click() {
  // The button's text decides its role. Compute returns only when the work is done, so the click
  // that stops it arrives nested inside this call and takes the else branch.
  if (!computing_ && Button1->text() == CalculateText()) {
    Button1->setText(Text(1542, "&Unterbrechen"));
    AbortRequested = false;
    Compute();
  } else {
    AbortRequested = true;
  }
}

void TForm16::Button2Click() {
  // No stop is requested here: the running computation goes on, and Compute calls FinishOk
  // afterwards.
  if (computing_) {
    pending_ = TPending::Ok;
    return;
  }
  FinishOk();
}

void TForm16::Button3Click() {
  if (computing_) {
    // The result and the blur are in use by the running loop: stop it and finish after.
    pending_ = TPending::Cancel;
    AbortRequested = true;
    return;
  }
  FinishCancel();
}

void TForm16::FinishOk() {
  if (finished_)
    return;
  // Set before close(), because closeEvent would otherwise treat the session as cancelled and free
  // the result.
  finished_ = true;
  if (locked_)
    SetBusyLock(false);
  locked_ = false;
  FreeDdpHelpers();
  const int result = ResultSlot;
  if (result > 0 && IsUsedSlot(result)) {
    AddHistory(result, CaptionWithoutAmpersand(windowTitle()).toStdString(), 1);
    ComputeHistogram(result, false, true);
  }
  close();
  RefreshHistogramWindow();
}

void TForm16::FinishCancel() {
  if (finished_)
    return;
  CancelWork();
  close();
}

// Does not close the window itself, so closeEvent can use it as well as FinishCancel.
void TForm16::CancelWork() {
  finished_ = true;
  if (locked_)
    SetBusyLock(false);
  locked_ = false;
  const int result = ResultSlot;
  // Cleared first so that the shared number no longer names the slot while it is being freed.
  ResultSlot = -1;
  if (result > 0 && IsUsedSlot(result))
    FreeSlot(result);
  FreeDdpHelpers();
}

void TForm16::hideEvent(QHideEvent *event) {
  QDialog::hideEvent(event);
  if (!finished_)
    return; // minimising or a hide by the system: nothing ends
  LockColourButtons(false);
  SourceSlot = -1;
  ResultSlot = -1;
  // Stored after a cancel as well as after Ok; showEvent reads both positions back for the next
  // session.
  SetFparam3Digits(DdpGammaDigits, TrackBar1->value());
  SetFparam3Digits(DdpRadiusDigits, TrackBar3->value());
}

void TForm16::closeEvent(QCloseEvent *event) {
  // The window stays open until the computation returns; Compute then sees the Cancel and closes
  // it through FinishCancel.
  if (computing_) {
    pending_ = TPending::Cancel;
    AbortRequested = true;
    event->ignore();
    return;
  }
  if (!finished_)
    CancelWork(); // the window's close box acts as "&Abbruch"
  // A gamma move still waiting for its 300 ms must not start a computation after the close.
  Timer1->stop();
  QDialog::closeEvent(event);
}

void RegisterDdpDialog() {
  RegisterToolForm(
      16, [] { return static_cast<QWidget *>(new TForm16(MainForm())); }, false);
}

void DDP1Click(QAction *item) {
  if (FormCreated[16] && ToolForm(16) && ToolForm(16)->isVisible()) {
    ToolForm(16)->raise();
    return;
  }
  if (!EnsureToolForm(16))
    return;
  auto *dialog = ToolFormAs<TForm16>(16);
  // StartDdp comes after the form is known to exist, so no work is begun for a dialog that cannot
  // be shown.
  if (!dialog || !StartDdp())
    return;
  if (item)
    g_menuCaption = item->text();
  // Kept locally and written back after ShowImageWindow, so the dialog works on this pair whatever
  // showing the window does to the shared numbers.
  const int source = SourceSlot, result = ResultSlot;
  ShowImageWindow(result);
  SourceSlot = source;
  ResultSlot = result;
  dialog->EnableMaskGroups(SlotImage[static_cast<std::size_t>(source)].IsColor);
  FadeInForm(dialog);
  if (item)
    AddLastFunction(item);
}

} // namespace quenlith
