// TForm23 "Wavelet Rauschfilter".
#include "ui/frequency/WaveletDialog.h"

#include "core/BatchGlobals.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "frequency/LaplacianPyramid.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/MainMenus.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/LivePreviewDialogs.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/PictureWidget.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <filesystem>
#include <memory>

namespace quenlith {

namespace {

// WaveletFilter1Click stores the clicked item's text here before it fades the window in, because
// showEvent takes the window title from it.
QString g_menuCaption = QStringLiteral("&Wavelet Rauschfilter");
// The main window's ".wvl" open dialog remembers the last file saved or loaded.
QString g_lastWvlName;
const std::string WvlFilter = "Wavelet Einstellungen|*.wvl";

QString Text(int id, const char *german) {
  return QString::fromStdString(GetLangText(static_cast<std::uint32_t>(id), german));
}

std::string S(const QString &text) {
  return text.toStdString();
}

// A column of sliders 1..4 with their fields under a caption.
QGroupBox *SliderPanel(QWidget *parent, const QString &caption, int firstTag, std::array<QSlider *, 9> &sliders,
                       std::array<QLineEdit *, 9> &edits) {
  auto *box = new QGroupBox(caption, parent);
  auto *grid = new QGridLayout(box);
  for (int i = 0; i < 4; ++i) {
    // The tag is both the array index and the number in the object names: with firstTag 5 and i =
    // 2 it is 7, which gives TrackBar7 and Edit7 under the label "3".
    const int tag = firstTag + i;
    auto *label = new QLabel(QString::number(i + 1), box);
    label->setAlignment(Qt::AlignHCenter);
    auto *slider = new QSlider(Qt::Vertical, box);
    slider->setObjectName(QStringLiteral("TrackBar%1").arg(tag));
    slider->setProperty("Tag", tag);
    slider->setRange(0, WaveletLayerPositions);
    slider->setValue(WaveletLayerDefault);
    slider->setMinimumHeight(110);
    auto *edit = new QLineEdit(QString::fromStdString(WaveletLayerText(WaveletLayerDefault)), box);
    edit->setObjectName(QStringLiteral("Edit%1").arg(tag));
    edit->setMaximumWidth(48);
    grid->addWidget(label, 0, i);
    grid->addWidget(slider, 1, i, Qt::AlignHCenter);
    grid->addWidget(edit, 2, i);
    sliders[static_cast<std::size_t>(tag)] = slider;
    edits[static_cast<std::size_t>(tag)] = edit;
  }
  return box;
}

} // namespace

// One script shared by all windows of this class; ChooseFile hands it to the file dialog function.
TForm23::FileScript &TForm23::FileDialogScript() {
  static FileScript script;
  return script;
}

TForm23::TForm23(QWidget *parent) : QDialog(parent, Qt::Tool) {
  setWindowTitle(QStringLiteral("Wavelet Rauschfilter"));
  auto *layout = new QVBoxLayout(this);

  auto *total = new QHBoxLayout;
  Label9 = new QLabel(QString::fromUtf8("Gesamtstärke:"), this);
  TrackBar9 = new QSlider(Qt::Horizontal, this);
  TrackBar9->setObjectName(QStringLiteral("TrackBar9"));
  TrackBar9->setRange(WaveletTotalMin, WaveletTotalMax);
  TrackBar9->setValue(WaveletTotalDefault);
  Edit9 = new QLineEdit(QString::fromStdString(WaveletTotalText(WaveletTotalDefault)), this);
  Edit9->setObjectName(QStringLiteral("Edit9"));
  Edit9->setMaximumWidth(48);
  total->addWidget(Label9);
  total->addWidget(TrackBar9, 1);
  total->addWidget(Edit9);
  layout->addLayout(total);

  auto *panels = new QHBoxLayout;
  Panel1 = SliderPanel(this, QStringLiteral("Rauschfilter"), 1, TrackBars, Edits);
  Panel2 = SliderPanel(this, QString::fromUtf8("Detail Verstärkung"), 5, TrackBars, Edits);
  // Tags start at 1, so entry 0 of the nine stays unused; the slider for the total strength is
  // kept apart in TrackBar9.
  TrackBars[0] = nullptr;
  panels->addWidget(Panel1);
  panels->addWidget(Panel2);
  layout->addLayout(panels);

  auto *options = new QHBoxLayout;
  RadioGroup1 = new QGroupBox(QString::fromUtf8("Thresholdhärte"), this);
  RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
  auto *radios = new QHBoxLayout(RadioGroup1);
  Hardness = new QButtonGroup(this);
  for (int i = 0; i < 4; ++i) {
    auto *b = new QRadioButton(QString::number(i + 1), RadioGroup1);
    Hardness->addButton(b, i);
    radios->addWidget(b);
  }
  // Button ids count from 0, so id 1 is the choice labelled "2".
  Hardness->button(1)->setChecked(true);
  CheckBox1 = new QCheckBox(QStringLiteral("Bessere Berechnung"), this);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  options->addWidget(RadioGroup1);
  options->addWidget(CheckBox1);
  layout->addLayout(options);

  auto *files = new QHBoxLayout;
  Button4 = new QPushButton(QString::fromUtf8("Werte zurücksetzen"), this);
  SpeedButton1 = new QToolButton(this);
  SpeedButton1->setText(QStringLiteral("Einstellungen laden"));
  SpeedButton1->setToolTip(SpeedButton1->text());
  SpeedButton2 = new QToolButton(this);
  SpeedButton2->setText(QStringLiteral("Einstellungen speichern"));
  SpeedButton2->setToolTip(SpeedButton2->text());
  files->addWidget(Button4);
  files->addWidget(SpeedButton1);
  files->addWidget(SpeedButton2);
  layout->addLayout(files);

  auto *buttons = new QHBoxLayout;
  Button3 = new QPushButton(QStringLiteral("&Berechnen"), this);
  Button3->setToolTip(QString::fromUtf8("Für schnelle Vorschau einen Ausschnitt im Bild markieren"));
  Button1 = new QPushButton(QStringLiteral("&Ok"), this);
  Button2 = new QPushButton(QStringLiteral("&Abbrechen"), this);
  // Push buttons in a QDialog are auto-default, so Enter in a number field would otherwise click
  // one of them.
  for (QPushButton *b : {Button3, Button4, Button1, Button2})
    b->setAutoDefault(false);
  buttons->addWidget(Button3);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  layout->addLayout(buttons);

  // Single shot and restarted by each gain change, so a dragged slider gives one preview after 200
  // ms of rest rather than one per step.
  Timer1 = new QTimer(this);
  Timer1->setInterval(200);
  Timer1->setSingleShot(true);

  // Connected only after the defaults are set, so building the window triggers no handler. Tags 1
  // to 4 call for a new computation, while 5 to 8 are gains, for which a quick preview can do.
  for (int tag = 1; tag <= 8; ++tag) {
    connect(TrackBars[static_cast<std::size_t>(tag)], &QSlider::valueChanged, this,
            [this, tag] { RunGuarded([this, tag] { TrackBar1Change(tag); }); });
    connect(Edits[static_cast<std::size_t>(tag)], &QLineEdit::textChanged, this,
            [this, tag] { RunGuarded([this, tag] { tag <= 4 ? Edit9Change() : Edit5Change(); }); });
  }
  connect(TrackBar9, &QSlider::valueChanged, this, [this] { RunGuarded([this] { TrackBar9Change(); }); });
  connect(Edit9, &QLineEdit::textChanged, this, [this] { RunGuarded([this] { Edit9Change(); }); });
  // idClicked comes only from the user's clicks, not from setChecked, so code that sets the
  // hardness itself has to call Edit9Change afterwards.
  connect(Hardness, &QButtonGroup::idClicked, this, [this] { RunGuarded([this] { Edit9Change(); }); });
  connect(CheckBox1, &QCheckBox::toggled, this, [this] { RunGuarded([this] { Edit9Change(); }); });
  connect(Timer1, &QTimer::timeout, this, [this] { RunGuarded([this] { Timer1Timer(); }); });
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button3Click(); }); });
  connect(Button4, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button4Click(); }); });
  connect(SpeedButton1, &QToolButton::clicked, this, [this] { RunGuarded([this] { SpeedButton1Click(); }); });
  connect(SpeedButton2, &QToolButton::clicked, this, [this] { RunGuarded([this] { SpeedButton2Click(); }); });

  RegisterLivePreviewDialog(23, this, [this](int) { EnableCompute(); });
}

// The fields, not the sliders, hold the valid values, and their text is taken unchecked;
// WaveletValues turns it into numbers or names the problem. Noise[0] comes from Edit1 and Gains[0]
// from Edit5.
TWaveletSettings TForm23::ReadParams() const {
  TWaveletSettings s;
  // checkedId is -1 when no button is checked, which counts as the first choice.
  s.Hardness = std::max(Hardness->checkedId(), 0);
  s.Total = S(Edit9->text());
  for (std::size_t i = 0; i < 4; ++i) {
    s.Noise[i] = S(Edits[1 + i]->text());
    s.Gains[i] = S(Edits[5 + i]->text());
  }
  s.HighQuality = CheckBox1->isChecked();
  return s;
}

// Fills the fields only; the sliders keep their positions, as no text handler moves them. A
// hardness outside 0 to 3 is clamped, so 7 selects the last button.
void TForm23::ShowParams(const TWaveletSettings &s) {
  if (QAbstractButton *b = Hardness->button(std::clamp(s.Hardness, 0, 3)))
    b->setChecked(true);
  Edit9->setText(QString::fromStdString(s.Total));
  for (std::size_t i = 0; i < 4; ++i) {
    Edits[1 + i]->setText(QString::fromStdString(s.Noise[i]));
    Edits[5 + i]->setText(QString::fromStdString(s.Gains[i]));
  }
  CheckBox1->setChecked(s.HighQuality);
  // Settings that differ only in hardness raise no signal, so the button is enabled explicitly.
  Edit9Change();
}

QString TForm23::CalculateText() const {
  return Text(1030, "&Berechnen");
}

void TForm23::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // A window can be shown again after being hidden; the lock and the slots are taken only the
  // first time.
  if (locked_ || finished_)
    return;
  SetBusyLock(true);
  locked_ = true;
  // The globals are copied into members, and the window works with these until Finish.
  source_ = SourceSlot;
  result_ = ResultSlot;
  // Any way of closing other than Ok throws the result away.
  discard_ = true;
  Button3->setEnabled(true);
  // Ok becomes available when a computation has returned, even a stopped one.
  Button1->setEnabled(false);
  // A new window starts from the defaults of its controls; a file loaded later fills them.
  WaveletSettings = ReadParams();
  if (ConsumeFirstShow(23) && LangActive) {
    setWindowTitle(CaptionWithoutAmpersand(g_menuCaption));
    Button3->setToolTip(Text(282, "Für schnelle Vorschau einen Ausschnitt im Bild markieren"));
    SpeedButton1->setToolTip(Text(278, "Einstellungen laden"));
    SpeedButton2->setToolTip(Text(3349, "Einstellungen speichern"));
    TranslateFormByTags(this);
  }
}

// The button has two roles: it starts a computation, and while one is running the same handler is
// entered again and asks it to stop. Afterwards it stays disabled if the run completed, which
// tells the other handlers that the result matches the settings.
void TForm23::Button3Click() {
  if (computing_) {
    // "&Unterbrechen": the running computation stops after its current band.
    AbortRequested = true;
    Button3->setEnabled(false);
    return;
  }
  if (!IsUsedSlot(source_) || !IsUsedSlot(result_))
    return;
  computing_ = true;
  // The run rebuilds the data the gain preview relies on, so previews are blocked until it has
  // completed.
  pyramidReady_ = false;
  Timer1->stop();
  Button3->setText(Text(1542, "&Unterbrechen"));
  Button1->setEnabled(false);
  Button2->setEnabled(false);
  bool completed = false, refused = false;
  // The window may be destroyed while the filter runs, so members are touched afterwards only if
  // this pointer is still set.
  QPointer<TForm23> self(this);
  const int result = result_;
  const std::string caption = S(CaptionWithoutAmpersand(windowTitle()));
  // Whatever happens, the buttons, the cursor and the progress bar come back.
  struct Restore {
    std::function<void()> Run;
    ~Restore() { Run(); }
  } restore{[&] {
    // These steps use the local slot number, not the member, and so work even when the window is
    // gone.
    PopCursor();
    if (IsUsedSlot(result)) {
      RedrawImage(result);
      HideChannelProgress(result);
    }
    if (!self)
      return;
    computing_ = false;
    Button1->setEnabled(true);
    Button2->setEnabled(true);
    Button3->setText(CalculateText());
    // After a full run this is !true || false, so the button goes off until a setting or the
    // marked region changes. After a stop or a refused value it stays on for another try.
    Button3->setEnabled(!completed || refused);
    pyramidReady_ = completed;
    // A close request during the run was put off. It is posted to the event loop so that this
    // handler has returned before the window closes.
    if (closePending_)
      QTimer::singleShot(0, this, [this] { close(); });
  }};
  RegionFromMarkers(result_, 1, false);
  TImageRect rect = RegionToRect();
  PushCursor();
  // A stop left over from an earlier run would otherwise make this one count as not completed.
  AbortRequested = false;
  const TWaveletSettings settings = ReadParams();
  WaveletSettings = settings;
  TWaveletValues values;
  std::string problem;
  // Text that gives no valid value ends the run before any pixel is filtered; the restore step
  // then leaves the button enabled.
  if (!WaveletValues(settings, values, problem)) {
    refused = true;
    MessageDialog(problem, DialogKind::Error);
    return;
  }
  ShowChannelProgress(result_, result_, FirstWorkChannel(result_), 0.0f, false, false, false, false, caption);
  const bool ok = RunWaveletFilter(source_, result_, rect, values, true, caption);
  if (!self)
    return;
  // The flag is tested as well, since a click on the button or an attempt to close may have
  // stopped the run.
  completed = ok && !AbortRequested;
  // The gain preview has to work on the same area as the last run, even if the marks have moved
  // since.
  previewRect_ = rect;
}

// During a run the button may be disabled because a stop was already asked for, so it is left
// alone.
void TForm23::EnableCompute() {
  if (!computing_)
    Button3->setEnabled(true);
}

// Noise strengths, total, hardness and quality need a full computation. Enabling the button also
// suppresses the gain preview, because Timer1Timer does nothing while it is enabled.
void TForm23::Edit9Change() {
  EnableCompute();
}

// A typed gain starts the preview only while the button is disabled, that is, while the result is
// up to date. Otherwise the next computation picks the gain up.
void TForm23::Edit5Change() {
  if (!Button3->isEnabled() && !computing_)
    Timer1->start();
}

// Setting the text raises textChanged, so Edit9Change or Edit5Change follows by itself. The link
// goes one way: typing in a field does not move its slider.
void TForm23::TrackBar1Change(int tag) {
  QSlider *slider = TrackBars[static_cast<std::size_t>(tag)];
  Edits[static_cast<std::size_t>(tag)]->setText(QString::fromStdString(WaveletLayerText(slider->value())));
  if (tag >= 5)
    Timer1->start();
}

void TForm23::TrackBar9Change() {
  Edit9->setText(QString::fromStdString(WaveletTotalText(TrackBar9->value())));
}

void TForm23::Timer1Timer() {
  Timer1->stop();
  // Each test rules out a state without a usable basis: a full computation is due, one is running,
  // the last did not complete, or the result slot is gone.
  if (Button3->isEnabled() || computing_ || !pyramidReady_ || !IsUsedSlot(result_))
    return;
  TWaveletValues values;
  std::string problem;
  // A gain being typed that is no number yet: no preview (the computation names it).
  if (!WaveletValues(ReadParams(), values, problem))
    return;
  {
    const ScopedCursor cursor;
    PreviewWaveletGains(result_, previewRect_, values.Gains);
  }
  RedrawImage(result_);
}

// Resets sliders, fields and hardness; the check box keeps its state.
void TForm23::Button4Click() {
  for (int tag = 1; tag <= 8; ++tag) {
    // setValue emits nothing if the value is unchanged. With the slider at its default and another
    // number typed in the field, a plain reset would leave that number, so the slider goes one
    // step off and back to rewrite the text.
    TrackBars[static_cast<std::size_t>(tag)]->setValue(WaveletLayerDefault + 1);
    TrackBars[static_cast<std::size_t>(tag)]->setValue(WaveletLayerDefault);
  }
  TrackBar9->setValue(WaveletTotalDefault + 1);
  TrackBar9->setValue(WaveletTotalDefault);
  Hardness->button(1)->setChecked(true);
  Edit9Change();
}

bool TForm23::ChooseFile(bool save, QString &name) {
  // Saving starts from the name this window last used, loading from the one shared by all windows
  // since the program started.
  return ChooseToolFile(this, save ? SpeedButton2->toolTip() : SpeedButton1->toolTip(), save, WvlFilter,
                        QStringLiteral("wvl"), save ? lastSaveName_ : g_lastWvlName, FileDialogScript(), name);
}

void TForm23::SpeedButton1Click() {
  QString name;
  // A cancelled dialog or a failed load leaves the fields and the remembered names untouched.
  if (!ChooseFile(false, name) || !LoadWaveletSettings(S(name)))
    return;
  ShowParams(WaveletSettings);
  g_lastWvlName = name;
  lastSaveName_ = name;
}

void TForm23::SpeedButton2Click() {
  QString name;
  if (!ChooseFile(true, name))
    return;
  // The dialog asked about the name it showed; a name whose extension is replaced is asked
  // about here.
  const std::string target = WaveletFileName(S(name));
  std::error_code ec;
  // With the error code, exists does not throw; a path that cannot be examined counts as absent
  // and the write then reports its own failure.
  if (target != S(name) && std::filesystem::exists(target, ec) &&
      MessageDialog(target + " existiert bereits.\nSoll die Datei ersetzt werden?", DialogKind::Confirmation,
                    DialogButtons::YesNo) != DialogAnswer::Yes)
    return;
  std::string written;
  if (!WriteWaveletFile(S(name), ReadParams(), &written)) {
    MessageDialog("Fehler beim Schreiben von " + written, DialogKind::Error);
    return;
  }
  // The name actually written is remembered, which can differ from the chosen one in its
  // extension.
  lastSaveName_ = QString::fromStdString(written);
  g_lastWvlName = lastSaveName_;
}

void TForm23::Button1Click() {
  if (computing_)
    return;
  // History and histogram are brought up to date while the slot is still held by the window.
  if (IsUsedSlot(result_)) {
    AddHistory(result_, S(CaptionWithoutAmpersand(windowTitle())), 1);
    ComputeHistogram(result_, false, true);
  }
  // Must come before close(), which leads through closeEvent to Finish, where a set flag would
  // free the result.
  discard_ = false;
  close();
  RefreshHistogramWindow();
}

void TForm23::Button2Click() {
  if (computing_)
    return;
  discard_ = true;
  close();
}

void TForm23::closeEvent(QCloseEvent *event) {
  if (computing_) {
    // The result is in use by the running computation: stop it and close once it returned.
    closePending_ = true;
    AbortRequested = true;
    event->ignore();
    return;
  }
  // Slots and lock are given back before the base class handles the event.
  Finish();
  QDialog::closeEvent(event);
}

// Gives back everything showEvent took. The flag makes a second call harmless, so a repeated close
// neither releases the lock twice nor frees a slot that may have been reused.
void TForm23::Finish() {
  if (finished_)
    return;
  finished_ = true;
  Timer1->stop();
  WaveletSettings = ReadParams();
  SourceSlot = source_;
  ResultSlot = result_;
  // Only a window that took the lock releases it; one closed without having been shown did not.
  if (locked_)
    SetBusyLock(false);
  locked_ = false;
  // Frees only the working copy; the source image is kept in either case.
  if (discard_ && result_ > 0 && IsUsedSlot(result_))
    FreeSlot(result_);
  // The menus follow through the main window's activation of the next image window.
  FreeLaplacianPyramid(0);
  SourceSlot = -1;
  ResultSlot = -1;
}

// The wheel over the dialog zooms the image instead. A purely horizontal turn has a vertical delta
// of 0 and does nothing, and accepting the event keeps it from going on to the parent.
void TForm23::wheelEvent(QWheelEvent *event) {
  if (event->angleDelta().y() > 0)
    ZoomInAtCursor();
  else if (event->angleDelta().y() < 0)
    ZoomOutAtCursor();
  event->accept();
}

void WaveletFilter1Click(QAction *item) {
  // No dialog means nothing was opened, so neither the caption nor the list of last functions
  // changes.
  auto *dialog = qobject_cast<TForm23 *>(OpenToolFormOnCopy(23));
  if (!dialog)
    return;
  if (item)
    g_menuCaption = item->text();
  FadeInForm(dialog);
  if (item)
    AddLastFunction(item);
}

void InstallWaveletCommand(TMainForm &form) {
  RegisterToolForm(
      23, [] { return static_cast<QWidget *>(new TForm23(MainForm())); }, false);
  // The handler needs its own action, which exists only once AddMenuCommand has returned. The
  // lambda therefore holds a shared pointer that is filled afterwards, and the QPointer inside
  // turns null if the action is deleted.
  auto self = std::make_shared<QPointer<QAction>>();
  *self = AddMenuCommand(EditSubmenu(form, QString::fromUtf8("G&lätten")), "WaveletFilter1",
                         QStringLiteral("&Wavelet Rauschfilter"), [self] { WaveletFilter1Click(self->data()); });
  // A new mark: the visible dialog may compute the new selection.
  auto previous = ImageWindowHooks().markersChanged;
  // The hook has room for one function, so the earlier one is captured and called afterwards,
  // whether or not this dialog is open. Leaving it out would cut off whoever installed it.
  ImageWindowHooks().markersChanged = [previous] {
    if (FormCreated[23])
      if (auto *dialog = ToolFormAs<TForm23>(23); dialog && dialog->isVisible())
        dialog->EnableCompute();
    if (previous)
      previous();
  };
}

} // namespace quenlith
