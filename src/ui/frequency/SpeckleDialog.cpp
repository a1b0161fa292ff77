// TForm32 "Interferom. Bildregistrierung": the speckle window.
#include "ui/frequency/SpeckleDialog.h"

#include "core/Cpu.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/Render.h"
#include "formats/LoadSave.h"
#include "formats/OpenableFiles.h"
#include "frequency/SpeckleReconstruct.h"
#include "measure/FileSeries.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/OwnControls.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/AboutBox.h"
#include "ui/common/FileCommands.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/RasterImage.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace quenlith {

namespace {

// The number under which the window is registered, found again and asked for its first showing, so
// the calls below must all use this one.
constexpr int FormNumber = 32;
const char *const WindowCaption = "Interferom. Bildregistrierung";

// QPointer turns null by itself when the window is destroyed, so SpeckleWindow() never hands out a
// dangling pointer, and the slot hook at the end of the file can simply test for null.
QPointer<TForm32> g_window;

std::string Std(const QString &s) {
  return s.toStdString();
}
QString Qs(const std::string &s) {
  return QString::fromStdString(s);
}
// An empty or unreadable field gives the fallback instead of an error, after spaces at both ends
// are removed.
int IntOf(const QLineEdit *edit, int fallback) {
  return StrToIntDef(Std(edit->text().trimmed()), fallback);
}
// Infinity and NaN can come out of a text as numbers, so they are turned down here as well and
// replaced by the fallback.
double FloatOf(const QLineEdit *edit, double fallback) {
  double v = 0;
  return TryStrToFloatAnySep(Std(edit->text()), v) && std::isfinite(v) ? v : fallback;
}
// Language texts may carry the marker for a keyboard shortcut, which would show up as a plain "&"
// in a window title or a combo box entry.
QString WithoutAmpersand(const std::string &s) {
  return Qs(s).remove(QLatin1Char('&'));
}

// No validator is set, so any text can be typed; IntOf and FloatOf sort out bad input when the
// field is read.
QLineEdit *NumberEdit(const QString &text, int width = 48) {
  auto *e = new QLineEdit(text);
  e->setFixedWidth(width);
  return e;
}

} // namespace

// One script shared by all instances. While it is empty OpenBtnClick uses the real file dialog;
// once it is set, its return value stands for the chosen files.
TForm32::OpenScript &TForm32::OpenDialogScript() {
  static OpenScript script;
  return script;
}

TForm32 *SpeckleWindow() {
  return g_window.data();
}

TForm32::TForm32(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Form32"));
  setWindowTitle(QString::fromUtf8(WindowCaption));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setMinimumSize(545, 602);
  setAcceptDrops(true);
  BuildLayout();
  // Set last, so that SpeckleWindow() finds the window only once its widgets exist.
  g_window = this;
}

// The hideEvent override can no longer be reached when the base class hides a window that is still
// visible, so frames and video are released here too. After an ordinary hide this is the second
// release of the same state.
TForm32::~TForm32() {
  FreeSpeckleData(state_);
  AviClose(avi_);
}

// Creates the widgets with their German texts and default values; settings and translations follow
// in showEvent. The connections to the handlers stand at the end, so filling the combo box and the
// fields here does not start an estimate before all the labels exist.
void TForm32::BuildLayout() {
  auto *top = new QGridLayout(this);
  // Left panel.
  Panel2 = new QWidget(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setFixedWidth(270);
  auto *left = new QVBoxLayout(Panel2);
  left->setContentsMargins(4, 4, 4, 4);
  left->addWidget(new QLabel(QStringLiteral("Ausschnitt (mit Maus im Bild):")));
  auto *corners = new QGridLayout;
  // Four numbers at the corners of the grey box: left and top edge in the upper row, right and
  // bottom edge in the lower one. UpdateCropLabels fills them.
  Label1 = new QLabel(QStringLiteral("0"));
  Label8 = new QLabel(QStringLiteral("0"));
  Label11 = new QLabel(QStringLiteral("0"));
  Label12 = new QLabel(QStringLiteral("0"));
  auto *box = new QFrame;
  box->setFixedSize(60, 30);
  box->setStyleSheet(QStringLiteral("background: grey"));
  corners->addWidget(Label1, 0, 0);
  corners->addWidget(Label8, 0, 2);
  corners->addWidget(box, 1, 1);
  corners->addWidget(Label11, 2, 0);
  corners->addWidget(Label12, 2, 2);
  left->addLayout(corners);
  ComboBox1 = new QComboBox;
  // The position in this list is the channel number: ChannelChoice() passes it on, and ChannelRGB
  // and ChannelGrey are set as indexes. Entries cannot be reordered without changing those too.
  ComboBox1->addItems(
      {QStringLiteral("RGB"), QStringLiteral("Y,s/w"), QStringLiteral("R"), QStringLiteral("G"), QStringLiteral("B")});
  left->addWidget(ComboBox1);
  // Puts a caption, a field and an optional unit on one line of the left panel; the stretch keeps
  // them together at the left.
  const auto row = [&](const QString &caption, QWidget *w, const QString &unit = {}) {
    auto *h = new QHBoxLayout;
    h->addWidget(new QLabel(caption));
    h->addWidget(w);
    if (!unit.isEmpty())
      h->addWidget(new QLabel(unit));
    h->addStretch();
    left->addLayout(h);
  };
  Edit6 = NumberEdit(QStringLiteral("10"));
  row(QStringLiteral("Rand anpassen:"), Edit6, QStringLiteral("Pixel"));
  Edit7 = NumberEdit(QStringLiteral("50"));
  row(QStringLiteral("Maximale Luftunruhe:"), Edit7, QStringLiteral("Pixel"));
  Label10 = new QLabel;
  row(QStringLiteral("TC Anzahl:"), Label10);
  Label17 = new QLabel;
  row(QString::fromUtf8("Verfügbarer Speicher:"), Label17);
  Label18 = new QLabel;
  row(QStringLiteral("Benutzter Speicher:"), Label18);
  Label29 = new QLabel;
  row(QString::fromUtf8("Benötigter Speicher:"), Label29);
  Button5 = new QPushButton(QStringLiteral("Bilder registrieren"));
  // Stays off until UpdateMemoryEstimateUi gets an estimate that allows a run.
  Button5->setEnabled(false);
  CheckBox1 = new QCheckBox(QStringLiteral("KT"));
  auto *reg = new QHBoxLayout;
  reg->addWidget(Button5);
  reg->addWidget(CheckBox1);
  left->addLayout(reg);
  Label3 = new QLabel;
  QFont bold = Label3->font();
  bold.setBold(true);
  Label3->setFont(bold);
  left->addWidget(Label3);
  left->addWidget(new QLabel(QStringLiteral("Amplitudenrekonstruktion:")));
  CheckBox2 = new QCheckBox(QStringLiteral("-Rausch"));
  left->addWidget(CheckBox2);
  Edit10 = NumberEdit(QStringLiteral("4.5"));
  row(QStringLiteral("Max Radius:"), Edit10);
  left->addWidget(new QLabel(QStringLiteral("Phasenrekonstruktion:")));
  Edit2 = NumberEdit(QStringLiteral("1"), 32);
  row(QStringLiteral("Max Schrittanzahl (0=Autokorr.):"), Edit2);
  Button4 = new QPushButton(QStringLiteral("Spektrum neu berechnen"));
  Button4->setEnabled(false);
  left->addWidget(Button4);
  left->addWidget(new QLabel(QStringLiteral("Frequenzgang anpassen:")));
  Edit3 = NumberEdit(QStringLiteral("1.1"));
  row(QString::fromUtf8("Max Auflösung (Pixel):"), Edit3);
  Edit1 = NumberEdit(QStringLiteral("2.0"));
  row(QStringLiteral("D/r0:"), Edit1);
  ButtonF = new QPushButton(QStringLiteral("Berechnen"));
  ButtonF->setEnabled(false);
  left->addWidget(ButtonF);
  left->addStretch();
  top->addWidget(Panel2, 0, 0, 2, 1);

  // Right column: input, series frames, AVI navigation, list and preview.
  auto *rightColumn = new QWidget(this);
  auto *right = new QVBoxLayout(rightColumn);
  right->setContentsMargins(0, 0, 0, 0);
  Panel4 = new QWidget;
  auto *p4 = new QGridLayout(Panel4);
  p4->setContentsMargins(0, 0, 0, 0);
  p4->addWidget(new QLabel(QStringLiteral("Erstes Bild einer Serie oder AVI Video:")), 0, 0, 1, 2);
  OpenBtn = new QToolButton;
  OpenBtn->setText(QStringLiteral("..."));
  OpenBtn->setToolTip(QStringLiteral("Anfangsbild einer Serie angeben"));
  Edit4 = new QLineEdit;
  Edit4->setReadOnly(true);
  // Replaces the line edit's own copy and paste menu by Edit4Menu, which is opened from the signal
  // connected below.
  Edit4->setContextMenuPolicy(Qt::CustomContextMenu);
  p4->addWidget(OpenBtn, 1, 0);
  p4->addWidget(Edit4, 1, 1);
  right->addWidget(Panel4);

  Panel5 = new QWidget;
  auto *p5 = new QHBoxLayout(Panel5);
  p5->setContentsMargins(0, 0, 0, 0);
  // These three starting texts equal the fallbacks in Button1Click, so an emptied field acts like
  // an untouched one.
  Edit5 = NumberEdit(QStringLiteral("1"), 56);
  Edit8 = NumberEdit(QStringLiteral("9999"), 56);
  Edit9 = NumberEdit(QStringLiteral("1"), 40);
  p5->addWidget(new QLabel(QStringLiteral("Frames:")));
  p5->addWidget(Edit5);
  p5->addWidget(new QLabel(QStringLiteral("bis:")));
  p5->addWidget(Edit8);
  p5->addWidget(new QLabel(QStringLiteral("Step:")));
  p5->addWidget(Edit9);
  p5->addStretch();
  Panel5->hide();
  right->addWidget(Panel5);

  Panel7 = new QWidget;
  auto *p7 = new QHBoxLayout(Panel7);
  p7->setContentsMargins(0, 0, 0, 0);
  AVItoBegin = new QPushButton(QStringLiteral("|<"));
  p7->addWidget(AVItoBegin);
  // Each button carries its step in frames; the lambda captures the step by value and leaves the
  // range check to GoToAviFrame.
  for (const auto &[text, tag] : std::vector<std::pair<QString, int>>{{QStringLiteral("<<"), -10},
                                                                      {QStringLiteral("<"), -1},
                                                                      {QStringLiteral(">"), 1},
                                                                      {QStringLiteral(">>"), 10}}) {
    auto *b = new QPushButton(text);
    b->setProperty("Tag", tag);
    StepButtons.push_back(b);
    p7->addWidget(b);
    connect(b, &QPushButton::clicked, this,
            [this, tag] { RunGuarded([this, tag] { GoToAviFrame(avi_.FrameIndex + tag); }); });
  }
  Button15 = new QPushButton(QStringLiteral(">|"));
  p7->addWidget(Button15);
  Label31 = new QLabel(QStringLiteral("#1"));
  p7->addWidget(Label31);
  p7->addStretch();
  // Has to come after the last addWidget, because a button becomes a child of Panel7 only when the
  // layout takes it in.
  for (QPushButton *b : Panel7->findChildren<QPushButton *>())
    b->setFixedWidth(32);
  Panel7->hide();
  right->addWidget(Panel7);

  Splitter1 = new QSplitter(Qt::Vertical);
  auto *listPanel = new QWidget;
  auto *pl = new QVBoxLayout(listPanel);
  pl->setContentsMargins(0, 0, 0, 0);
  Panel6 = new QWidget;
  auto *p6 = new QHBoxLayout(Panel6);
  p6->setContentsMargins(0, 0, 0, 0);
  p6->addWidget(new QLabel(QStringLiteral("Oder Bildliste zur Registrierung:")));
  Image2 = new QToolButton;
  Image2->setText(QStringLiteral("X"));
  Image2->setToolTip(QStringLiteral("Markierte Dateien aus der Liste nehmen"));
  p6->addWidget(Image2);
  p6->addStretch();
  pl->addWidget(Panel6);
  ListBox1 = new QListWidget;
  ListBox1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListBox1->setContextMenuPolicy(Qt::CustomContextMenu);
  // The list is filtered only for the Delete key, see eventFilter.
  ListBox1->installEventFilter(this);
  pl->addWidget(ListBox1);
  Splitter1->addWidget(listPanel);

  auto *scroll = new QScrollArea;
  Panel8 = new QWidget;
  Panel8->setObjectName(QStringLiteral("Panel8"));
  // Picture and crop frame are both children of Panel8 and so share its coordinates, which lets
  // Crop() get the place inside the picture by a plain subtraction.
  Image1 = new QLabel(Panel8);
  Image1->move(0, 0);
  Image1->hide();
  Image1->installEventFilter(this);
  Shape1 = new QFrame(Panel8);
  Shape1->setStyleSheet(QStringLiteral("border: 1px solid #00ff00; background: transparent"));
  Shape1->hide();
  // The frame lies over the picture and receives the presses made on it, so it needs the filter as
  // well: such a press removes the crop.
  Shape1->installEventFilter(this);
  scroll->setWidget(Panel8);
  // Panel8 keeps the size that ShowPreview gives it. The picture is therefore scrolled, not
  // scaled, and one mouse position is one picture pixel.
  scroll->setWidgetResizable(false);
  Splitter1->addWidget(scroll);
  Splitter1->setStretchFactor(1, 3);
  right->addWidget(Splitter1, 1);
  top->addWidget(rightColumn, 0, 1);

  Panel3 = new QWidget(this);
  auto *p3 = new QHBoxLayout(Panel3);
  Button2 = new QPushButton(QStringLiteral("Beenden"));
  Button3 = new QPushButton(QString::fromUtf8("Explorer öffnen"));
  // A label without a buddy draws every ampersand, so the doubled one is reduced first:
  // "drag&&drop" is shown as "drag&drop".
  Label2 = new QLabel(
      QStringLiteral("(Dateien per drag&&drop oben einstellen)").replace(QStringLiteral("&&"), QStringLiteral("&")));
  p3->addWidget(Button2);
  p3->addWidget(Button3);
  p3->addWidget(Label2);
  p3->addStretch();
  top->addWidget(Panel3, 1, 1);
  top->setColumnStretch(1, 1);
  top->setRowStretch(0, 1);

  ListMenu = new QMenu(this);
  QAction *deleteAll = ListMenu->addAction(QString::fromUtf8("Einträge löschen"));
  deleteAll->setObjectName(QStringLiteral("Alleauswhlen1"));
  Edit4Menu = new QMenu(this);
  QAction *deleteOne = Edit4Menu->addAction(QString::fromUtf8("Eintrag löschen"));
  deleteOne->setObjectName(QStringLiteral("MenuItem1"));

  // Makes a slot without parameters out of a method, so Qt drops the signal's arguments, such as
  // the new index or the clicked item. Each call goes through RunGuarded.
  const auto guarded = [this](void (TForm32::*handler)()) {
    return [this, handler] { RunGuarded([this, handler] { (this->*handler)(); }); };
  };
  // The numbers do not match here: Button5 starts and aborts the registration through
  // Button1Click, while "Beenden" is Button2.
  connect(Button5, &QPushButton::clicked, this, guarded(&TForm32::Button1Click));
  connect(Button4, &QPushButton::clicked, this, guarded(&TForm32::Button4Click));
  connect(ButtonF, &QPushButton::clicked, this, guarded(&TForm32::ButtonFClick));
  connect(Button2, &QPushButton::clicked, this, guarded(&TForm32::Button2Click));
  connect(Button3, &QPushButton::clicked, this, guarded(&TForm32::Button3Click));
  connect(OpenBtn, &QToolButton::clicked, this, guarded(&TForm32::OpenBtnClick));
  connect(Image2, &QToolButton::clicked, this, guarded(&TForm32::Image2Click));
  connect(deleteAll, &QAction::triggered, this, guarded(&TForm32::Alleauswhlen1Click));
  connect(deleteOne, &QAction::triggered, this, guarded(&TForm32::MenuItem1Click));
  connect(ListBox1, &QListWidget::itemClicked, this, guarded(&TForm32::ListBox1Click));
  connect(ListBox1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &p) { ListMenu->popup(ListBox1->mapToGlobal(p)); });
  connect(Edit4, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &p) { Edit4Menu->popup(Edit4->mapToGlobal(p)); });
  connect(AVItoBegin, &QPushButton::clicked, this, [this] { RunGuarded([this] { GoToAviFrame(0); }); });
  connect(Button15, &QPushButton::clicked, this, [this] { RunGuarded([this] { GoToAviFrame(avi_.FrameCount - 1); }); });
  connect(Splitter1, &QSplitter::splitterMoved, this, [this] { FitListBoxScrollWidth(ListBox1); });
  connect(ComboBox1, &QComboBox::currentIndexChanged, this, guarded(&TForm32::UpdateMemoryEstimateUi));
  // textEdited reports typing only, not setText, so ReadSettings can fill both fields without
  // starting an estimate.
  connect(Edit6, &QLineEdit::textEdited, this, guarded(&TForm32::UpdateMemoryEstimateUi));
  connect(Edit7, &QLineEdit::textEdited, this, guarded(&TForm32::UpdateMemoryEstimateUi));
}

// A combo box without a selection reports -1, which is taken as the first entry, RGB.
int TForm32::ChannelChoice() const {
  return std::max(ComboBox1->currentIndex(), 0);
}

// The crop in picture pixels. When Shown is false the other values are only what the last drag
// left behind and mean nothing. cropShown_ has to change together with every show or hide of
// Shape1.
TSpeckleCrop TForm32::Crop() const {
  TSpeckleCrop c;
  c.Shown = cropShown_;
  c.Left = Shape1->x();
  c.Top = Shape1->y() - Image1->y();
  c.Width = Shape1->width();
  c.Height = Shape1->height();
  return c;
}

// ---- Show and hide ----

void TForm32::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // A new showing has no spectra yet, so both buttons that work on them stay off until a run has
  // delivered some.
  Button4->setEnabled(false);
  ButtonF->setEnabled(false);
  state_.SpectraReady = false;
  // Shifting by 20 bits turns bytes into whole megabytes: 1073741824 becomes 1024.
  Label17->setText(QString::number(static_cast<qint64>(AvailableMemory() >> 20)) + QStringLiteral(" MB"));
  Label18->clear();
  Label29->clear();
  // Settings and translated texts are fetched only when this reports a first showing; otherwise
  // the fields keep what they hold.
  if (ConsumeFirstShow(FormNumber)) {
    ReadSettings();
    if (LangActive) {
      // Only the part behind "Y," is translated, and the entry keeps its place because the index
      // is the channel number.
      ComboBox1->setItemText(1, QStringLiteral("Y,") + WithoutAmpersand(GetLangText(68098, "s/w")));
      setWindowTitle(WithoutAmpersand(GetLangText(290, WindowCaption)));
      TranslateFormByTags(this);
      Image2->setToolTip(Qs(GetLangText(3852, "Markierte Dateien aus der Liste nehmen")));
      OpenBtn->setToolTip(Qs(GetLangText(258, "Anfangsbild einer Serie angeben")));
      ListMenu->actions().first()->setText(Qs(GetLangText(18976, "Einträge löschen")));
      Edit4Menu->actions().first()->setText(Qs(GetLangText(18976, "Eintrag löschen")));
    }
  }
  // Taken after the translation. Button1Click and Button4Click compare the button's text with
  // these captions to tell a start from an abort, so a caption stored earlier would make every
  // click an abort in another language.
  recomputeCaption_ = Button4->text();
  registerCaption_ = Button5->text();
  // With both modes off the window opens with the file list as its input.
  state_.SeriesMode = false;
  state_.AviMode = false;
  UpdateInputPanels();
}

void TForm32::hideEvent(QHideEvent *event) {
  QDialog::hideEvent(event);
  // A spontaneous hide comes from the window system, for example on minimising. The loaded frames
  // and the list have to survive that.
  if (event->spontaneous())
    return;
  FreeSpeckleData(state_);
  state_.FrameWidth = 0;
  state_.UsedMB = 0;
  Edit4->clear();
  ListBox1->clear();
  FitListBoxScrollWidth(ListBox1);
  CloseAvi();
  Image1->hide();
  Shape1->hide();
  cropShown_ = false;
  // Reads the texts out of the fields, so it must come before the window is released.
  WriteSettings();
  ReleaseToolForm(QStringLiteral("Form32"));
}

void TForm32::closeEvent(QCloseEvent *event) {
  // Button2 is disabled as long as an accumulation or a reconstruction runs. Closing then only
  // asks for a stop, because hiding would free state_ while the run is still working on it; the
  // window has to be closed again afterwards.
  AbortRequested = true;
  if (!Button2->isEnabled())
    event->ignore();
  else
    QDialog::closeEvent(event);
}

void TForm32::keyPressEvent(QKeyEvent *event) {
  // Escape asks a run to stop and is not passed on, since QDialog would close the window on it.
  if (event->key() == Qt::Key_Escape) {
    AbortRequested = true;
    return;
  }
  QDialog::keyPressEvent(event);
}

void TForm32::ReadSettings() {
  TSpeckleFieldTexts f;
  ReadSpeckleSettings(Fparam3Text, f);
  Edit6->setText(Qs(f.Border));
  Edit7->setText(Qs(f.Turbulence));
  Edit2->setText(Qs(f.MaxSteps));
  Edit10->setText(Qs(f.MaxRadius));
  Edit3->setText(Qs(f.MaxResolution));
  Edit1->setText(Qs(f.DR0));
}

void TForm32::WriteSettings() {
  // The values are assigned by position, so they must stand in the order of the struct's members:
  // border, turbulence, steps, radius, resolution, D/r0. ReadSettings puts them back into the same
  // fields. The texts are stored as typed, without a check.
  TSpeckleFieldTexts f{Std(Edit6->text()),  Std(Edit7->text()), Std(Edit2->text()),
                       Std(Edit10->text()), Std(Edit3->text()), Std(Edit1->text())};
  WriteSpeckleSettings(Fparam3Text, f);
}

void TForm32::Button2Click() {
  // hideEvent does the rest: it frees the data, writes the settings and releases the window.
  hide();
}

void TForm32::Button3Click() {
  // The first list entry decides the folder. With an empty list the entry in RecentFiles[1] does,
  // and without either nothing is opened.
  std::string folder;
  if (ListBox1->count() > 0)
    folder = Std(QFileInfo(ListBox1->item(0)->text()).absolutePath());
  else if (!RecentFiles[1].empty())
    folder = Std(QFileInfo(Qs(RecentFiles[1])).absolutePath());
  if (!folder.empty())
    OpenUrl(QUrl::fromLocalFile(Qs(folder)));
}

// ---- Input ----

void TForm32::CloseAvi() {
  // Also called when no video is open, so it must stay harmless for an unopened avi_.
  AviClose(avi_);
  state_.AviMode = false;
}

void TForm32::ShowPreview(const Raster &picture) {
  // copy() gives the image pixels of its own, because several callers pass a local Raster that is
  // gone after they return.
  Image1->setPixmap(QPixmap::fromImage(WrapRaster(picture).copy()));
  Image1->resize(picture.Width, picture.Height);
  // The panel only grows: after an 800 x 600 picture a 640 x 480 one leaves it at 800 x 600 or
  // more.
  Panel8->resize(std::max(picture.Width, Panel8->width()), std::max(picture.Height, Panel8->height()));
  Image1->show();
}

// Borrows a free slot to load the file, notes its size and planes in state_ and shows it. False
// means an AVI name, no free slot or a failed load; OpenBtnClick takes that as the sign to try the
// file as a video.
bool TForm32::LoadPreviewImage(const QString &fileName, bool updateEstimate) {
  if (QFileInfo(fileName).suffix().toUpper() == QStringLiteral("AVI"))
    return false;
  const int slot = FindFreeSlot();
  if (slot < 1 || !LoadImageFile(slot, Std(fileName)))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  state_.FrameWidth = img.Width;
  state_.FrameHeight = img.Height;
  state_.ChannelPlanes = img.PlaneCount;
  // A changed index starts an estimate by signal, so size and planes have to be in state_ before
  // this line.
  ComboBox1->setCurrentIndex(img.IsColor ? ChannelRGB : ChannelGrey);
  Raster picture;
  if (RenderSlotToBitmap(slot, picture, false))
    ShowPreview(picture);
  // img refers to this slot and must not be used from here on.
  FreeSlot(slot);
  if (updateEstimate)
    UpdateMemoryEstimateUi();
  return true;
}

void TForm32::ShowAviFrame() {
  ShowPreview(avi_.Bitmap);
  // Frames count from 0 inside and from 1 on the label.
  Label31->setText(QStringLiteral("#") + QString::number(avi_.FrameIndex + 1));
}

void TForm32::GoToAviFrame(int index) {
  if (!state_.AviMode || avi_.FrameCount < 1)
    return;
  // Stepping past an end stops there: with 100 frames "<<" at index 4 asks for -6 and gets 0, ">>"
  // at 95 asks for 105 and gets 99. The test for an empty video above is needed, as clamp requires
  // an upper bound not below the lower one.
  index = std::clamp(index, 0, avi_.FrameCount - 1);
  avi_.FrameIndex = index;
  if (AviReadFrame(avi_, index))
    ShowAviFrame();
}

// Fits the window to the frame without going below its minimum. A frame 640 wide gives 640 + 270 +
// 40 = 950; one of 320 counts as 400 and gives 710.
void TForm32::FitClientToFrame() {
  // The right column keeps room for the input row and the navigation buttons.
  resize(std::max(std::max(state_.FrameWidth, 400) + Panel2->width() + 40, minimumWidth()),
         std::max(state_.FrameHeight + Panel8->parentWidget()->y() + Panel4->height() * 3 + Panel3->height(),
                  minimumHeight()));
}

// Sorts the choice into three kinds of input: one image starts a numbered series, several images
// go into the list, and anything that does not load as an image is tried as a video.
void TForm32::OpenBtnClick() {
  QStringList files;
  if (OpenDialogScript()) {
    files = OpenDialogScript()();
  } else if (TFileCommands *fc = FileCommands(); fc && fc->OpenDialog()) {
    if (fc->OpenDialog()->Execute())
      files = fc->OpenDialog()->selectedFiles();
  }
  // Cancelling returns before CloseAvi, so the present input stays as it was.
  if (files.isEmpty())
    return;
  CloseAvi();
  // For the moment this only says that the first file is an image. The estimate is held back, as
  // UpdateCropLabels makes it at the end, when the old crop is gone.
  state_.SeriesMode = LoadPreviewImage(files.first(), false);
  if (state_.SeriesMode && files.size() == 1) {
    Edit4->setText(files.first());
    Edit5->setText(QString::number(FileSerialNumber(Std(files.first()))));
    Edit8->setText(QStringLiteral("9999"));
  } else if (state_.SeriesMode) {
    for (const QString &f : files)
      ListBox1->addItem(f);
    FitListBoxScrollWidth(ListBox1);
    // Several chosen files are registered from the list, and Button1Click reads the list only when
    // this flag is off.
    state_.SeriesMode = false;
  } else {
    Edit4->setText(files.first());
    if (AviOpen(avi_, Std(files.first()))) {
      ShowAviFrame();
      state_.FrameWidth = avi_.Bitmap.Width;
      state_.FrameHeight = avi_.Bitmap.Height;
      state_.ChannelPlanes = IsColorBitmap(avi_.Bitmap) ? 3 : 1;
      state_.AviMode = true;
      Edit5->setText(QStringLiteral("1"));
      Edit8->setText(QString::number(avi_.FrameCount));
      // Comes after the frame size, planes and mode, because a changed index starts an estimate
      // that reads state_.
      ComboBox1->setCurrentIndex(state_.ChannelPlanes == 3 ? ChannelRGB : ChannelGrey);
    } else {
      Edit4->clear();
    }
  }
  // A crop drawn on the former input does not belong to the new one. UpdateCropLabels then shows
  // the full frame and renews the estimate.
  Shape1->hide();
  cropShown_ = false;
  UpdateCropLabels();
  UpdateInputPanels();
  FitClientToFrame();
}

// Gives up the series or video and returns to the list; if that has entries, the first one
// supplies the preview and frame size again.
void TForm32::MenuItem1Click() {
  Edit4->clear();
  state_.SeriesMode = false;
  CloseAvi();
  if (ListBox1->count() == 0) {
    Image1->hide();
    Shape1->hide();
    cropShown_ = false;
  } else {
    LoadPreviewImage(ListBox1->item(0)->text(), true);
  }
  UpdateInputPanels();
}

// Empties the whole list whatever is selected, and takes preview and crop frame away with it.
void TForm32::Alleauswhlen1Click() {
  ListBox1->clear();
  FitListBoxScrollWidth(ListBox1);
  Image1->hide();
  Shape1->hide();
  cropShown_ = false;
}

void TForm32::Image2Click() {
  // Deleting a list item also takes it out of the widget. selectedItems() returns a list of its
  // own, so the loop is not disturbed by that.
  qDeleteAll(ListBox1->selectedItems());
  FitListBoxScrollWidth(ListBox1);
  if (ListBox1->count() == 0) {
    Image1->hide();
    Shape1->hide();
    cropShown_ = false;
  }
}

// Shows a single selected entry and leaves state_, channel and crop alone, unlike
// LoadPreviewImage, so looking through the list does not change what will be registered.
void TForm32::ListBox1Click() {
  if (ListBox1->selectedItems().size() != 1)
    return;
  const int slot = FindFreeSlot();
  if (slot < 1 || !LoadImageFile(slot, Std(ListBox1->selectedItems().first()->text())))
    return;
  Raster picture;
  if (RenderSlotToBitmap(slot, picture, false))
    ShowPreview(picture);
  FreeSlot(slot);
}

void TForm32::DropFiles(const QStringList &files) {
  // The number of old entries is also the index at which the first new one can stand; it is handed
  // to the sorted insertion.
  const int before = ListBox1->count();
  ListBox1->setUpdatesEnabled(false);
  for (const QString &f : files)
    if (IsOpenableFileName(Std(f)))
      InsertSortedListItem(ListBox1, f, before);
  ListBox1->setUpdatesEnabled(true);
  FitListBoxScrollWidth(ListBox1);
  // Only a list that was empty takes preview and frame size from its first entry; a later drop
  // leaves the present crop in place.
  if (before == 0 && ListBox1->count() > 0 && !state_.SeriesMode) {
    LoadPreviewImage(ListBox1->item(0)->text(), true);
    UpdateCropLabels();
    FitClientToFrame();
  }
}

void TForm32::dragEnterEvent(QDragEnterEvent *event) {
  if (event->mimeData()->hasUrls())
    event->acceptProposedAction();
}

void TForm32::dropEvent(QDropEvent *event) {
  // dragEnterEvent accepts any URL, so the choice is made here: only local files go on, and
  // DropFiles then leaves out names that cannot be opened.
  QStringList files;
  for (const QUrl &url : event->mimeData()->urls())
    if (url.isLocalFile())
      files.push_back(url.toLocalFile());
  event->acceptProposedAction();
  RunGuarded([&] { DropFiles(files); });
}

// Matches the right column to the input: a video shows frame range and navigation, a series only
// the range, and the list shows its own panel and the drop hint. Video is tested first and wins
// over the series flag.
void TForm32::UpdateInputPanels() {
  if (state_.AviMode) {
    Panel5->show();
    Panel7->show();
    Panel6->hide();
    ListBox1->hide();
    Label2->hide();
  } else {
    Panel7->hide();
    Panel5->setVisible(state_.SeriesMode);
    Panel6->setVisible(!state_.SeriesMode);
    ListBox1->setVisible(!state_.SeriesMode);
    Label2->setVisible(!state_.SeriesMode);
  }
}

// ---- Crop frame ----

void TForm32::CropMouseDown(int x, int y) {
  // The position is relative to the picture. The old frame goes at once, so a click without any
  // movement ends with no crop and the full frame applies.
  state_.CropDragging = true;
  state_.DragStartX = x;
  state_.DragStartY = y;
  Shape1->hide();
  cropShown_ = false;
}

void TForm32::CropMouseMove(int x, int y) {
  if (!state_.CropDragging)
    return;
  const int left = std::min(state_.DragStartX, x), top = std::min(state_.DragStartY, y);
  // Smaller coordinate and absolute distance let the drag go in any direction, and the 1 counts
  // both end pixels: from (100, 80) to (40, 120) gives left 40, top 80, width 61, height 41.
  Shape1->setGeometry(left, Image1->y() + top, std::abs(x - state_.DragStartX) + 1,
                      std::abs(y - state_.DragStartY) + 1);
  Shape1->show();
  // The frame must lie above the picture to be seen. The drag goes on regardless, because the
  // widget that was pressed keeps receiving the mouse until release.
  Shape1->raise();
  cropShown_ = true;
}

void TForm32::CropMouseUp() {
  state_.CropDragging = false;
  UpdateCropLabels();
}

void TForm32::CropFrameClicked() {
  Shape1->hide();
  cropShown_ = false;
  UpdateCropLabels();
}

void TForm32::UpdateCropLabels() {
  // A frame under 10 pixels in either direction is dropped as if none had been drawn: 9 x 200
  // goes, 10 x 10 stays.
  if (cropShown_ && (Shape1->width() < 10 || Shape1->height() < 10)) {
    Shape1->hide();
    cropShown_ = false;
  }
  if (cropShown_) {
    Label1->setText(QString::number(Shape1->x()));
    Label8->setText(QString::number(Shape1->y() - Image1->y()));
    Label11->setText(QString::number(Shape1->x() + Shape1->width() + 1));
    Label12->setText(QString::number(Shape1->y() + Shape1->height() - Image1->y() + 1));
  } else {
    Label1->setText(QStringLiteral("0"));
    Label8->setText(QStringLiteral("0"));
    // Without a crop the last column and row of the frame are shown, 639 and 479 for 640 x 480.
    Label11->setText(QString::number(state_.FrameWidth - 1));
    Label12->setText(QString::number(state_.FrameHeight - 1));
  }
  // The estimate depends on the crop, so each change of the frame that ends here renews it.
  UpdateMemoryEstimateUi();
}

bool TForm32::eventFilter(QObject *watched, QEvent *event) {
  if (watched == Image1 || watched == Shape1) {
    // The filter sees events of every kind; the cast gives null for those that are not mouse
    // events.
    auto *m = dynamic_cast<QMouseEvent *>(event);
    if (m && m->button() == Qt::LeftButton && event->type() == QEvent::MouseButtonPress) {
      if (watched == Shape1)
        RunGuarded([this] { CropFrameClicked(); });
      else
        RunGuarded([&] { CropMouseDown(m->position().toPoint().x(), m->position().toPoint().y()); });
      return true;
    }
    // A move event names no button of its own, so none is tested; CropMouseMove ignores moves
    // outside a drag.
    if (m && watched == Image1 && event->type() == QEvent::MouseMove) {
      RunGuarded([&] { CropMouseMove(m->position().toPoint().x(), m->position().toPoint().y()); });
      return true;
    }
    if (m && watched == Image1 && event->type() == QEvent::MouseButtonRelease && m->button() == Qt::LeftButton) {
      RunGuarded([this] { CropMouseUp(); });
      return true;
    }
  }
  if (watched == ListBox1 && event->type() == QEvent::KeyPress) {
    auto *k = static_cast<QKeyEvent *>(event);
    if (k->key() == Qt::Key_Delete && ListBox1->count() > 0) {
      RunGuarded([this] {
        qDeleteAll(ListBox1->selectedItems());
        FitListBoxScrollWidth(ListBox1);
      });
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// ---- Estimate, run, reconstruction ----

void TForm32::UpdateMemoryEstimateUi() {
  // Runs on every edit, so a failure is swallowed here: labels and buttons then keep their last
  // state.
  try {
    const TSpeckleEstimate e =
        UpdateMemoryEstimate(state_, Crop(), ChannelChoice(), IntOf(Edit7, 0), AvailableMemory());
    if (!e.Done)
      return;
    Label10->setText(QString::number(e.TcCount));
    Label17->setText(QString::number(e.FreeMB) + QStringLiteral(" MB"));
    Label18->setText(QString::number(e.UsedMB) + QStringLiteral(" MB"));
    Label29->setText(QString::number(e.NeededMB) + QStringLiteral(" MB"));
    Label29->setStyleSheet(e.NeededRed ? QStringLiteral("color: red") : QString());
    Button5->setEnabled(e.RegisterEnabled);
    // An estimate follows a change of input, crop or setting. Spectra from an earlier run no
    // longer belong to it, so recomputing waits for the next registration.
    Button4->setEnabled(false);
    ButtonF->setEnabled(false);
  } catch (const std::exception &) {
  }
}

void TForm32::Button1Click() {
  // One button starts and aborts, and its text is the only state. The second click arrives during
  // the run, sets the flag and disables the button until Restore enables it again.
  if (Button5->text() != registerCaption_) {
    AbortRequested = true;
    Button5->setEnabled(false);
    return;
  }
  TSpeckleRunParams p;
  if (state_.AviMode) {
    p.Input.Mode = TSpeckleInputMode::Video;
  } else if (state_.SeriesMode) {
    p.Input.Mode = TSpeckleInputMode::Series;
  } else {
    for (int i = 0; i < ListBox1->count(); ++i)
      p.Input.Files.push_back(Std(ListBox1->item(i)->text()));
    // Registering needs at least two pictures from the list; with fewer the click does nothing.
    if (p.Input.Files.size() < 2)
      return;
  }
  p.Input.FirstFile = Std(Edit4->text());
  p.Input.FromFrame = IntOf(Edit5, 1);
  p.Input.ToFrame = IntOf(Edit8, 9999);
  p.Input.Step = IntOf(Edit9, 1);
  p.Crop = Crop();
  p.ChannelChoice = ChannelChoice();
  p.KTMode = CheckBox1->isChecked();
  p.InnerBlend = IntOf(Edit6, 10);
  p.Status = [this](const std::string &text) { Label3->setText(Qs(text)); };
  // The slot belongs to the run: it is only drawn here and must not be freed.
  p.ShowFrame = [this](int slot) {
    Raster picture;
    if (RenderSlotToBitmap(slot, picture, false))
      ShowPreview(picture);
  };
  if (state_.AviMode) {
    p.Input.ReadVideoFrame = [this](int index, const Raster *&picture) {
      if (!AviReadFrame(avi_, index))
        return false;
      avi_.FrameIndex = index;
      ShowAviFrame();
      // Points into avi_, so the picture holds only until the next frame is read.
      picture = &avi_.Bitmap;
      return true;
    };
    Panel6->hide();
    ListBox1->hide();
  }

  // List, preview and the other buttons are locked because the run handles clicks while it works.
  // Disabling Button2 also makes closeEvent refuse to close.
  ListBox1->setEnabled(false);
  Panel8->setEnabled(false);
  Button2->setEnabled(false);
  Button4->setEnabled(false);
  ButtonF->setEnabled(false);
  Button5->setText(Qs(GetLangText(518, "Abbrechen")));
  int counted = 0;
  {
    // The destructor brings the controls back even when the run throws. The block ends before
    // Reconstruct, which sets the buttons in its own way.
    struct Restore {
      TForm32 &F;
      ~Restore() {
        F.Button5->setText(F.registerCaption_);
        F.Button2->setEnabled(true);
        F.Button4->setEnabled(true);
        F.Button5->setEnabled(true);
        F.ListBox1->setEnabled(true);
        F.Panel8->setEnabled(true);
        F.Label3->clear();
      }
    } restore{*this};
    counted = RunSpeckleAccumulation(state_, p);
  }
  Label18->setText(QString::number(state_.UsedMB) + QStringLiteral(" MB"));
  Label29->clear();
  // Without a single counted frame there is nothing to reconstruct.
  if (counted > 0)
    Reconstruct(true);
}

// Called with true after a registration and with false from Button4Click, which uses the
// accumulated data again. Meanwhile Button4 serves as the abort button and the registration is
// locked.
void TForm32::Reconstruct(bool newImage) {
  TSpeckleReconstructParams p;
  p.MaxSteps = IntOf(Edit2, 1);
  p.SubtractNoise = CheckBox2->isChecked();
  p.NoiseRadius = static_cast<float>(FloatOf(Edit10, 4.5));
  p.MaxResolution = FloatOf(Edit3, 1.1);
  p.DR0 = FloatOf(Edit1, 2.0);
  p.Caption = Std(windowTitle());
  p.Status = [this](const std::string &text) { Label3->setText(Qs(text)); };
  Button5->setEnabled(false);
  Button2->setEnabled(false);
  ButtonF->setEnabled(false);
  Button4->setText(Qs(GetLangText(518, "Abbrechen")));
  Button4->setEnabled(true);
  // Stands outside the block because Restore reads it in its destructor, after the assignment. If
  // the call throws, r still holds its initial values there.
  TSpeckleReconstructResult r;
  {
    struct Restore {
      TForm32 &F;
      TSpeckleReconstructResult &R;
      ~Restore() {
        F.Label3->clear();
        F.Button5->setEnabled(true);
        F.Button2->setEnabled(true);
        F.Button4->setText(F.recomputeCaption_);
        F.Button4->setEnabled(true);
        // The transfer correction is offered only after a reconstruction that ran to its end.
        F.ButtonF->setEnabled(R.Ran && !R.Aborted);
      }
    } restore{*this, r};
    r = ReconstructSpeckleImage(state_, newImage, p);
  }
  if (!r.Ran)
    return;
  // The result reports the values really used. A field is rewritten only if its value differs, so
  // the user's own spelling of a number stays.
  if (r.MaxSteps != p.MaxSteps)
    Edit2->setText(QString::number(r.MaxSteps));
  // Always rewritten with one decimal: 3.27 becomes "3.3".
  Edit10->setText(QString::number(r.NoiseRadius, 'f', 1));
  if (r.MaxResolution != p.MaxResolution)
    Edit3->setText(QString::number(r.MaxResolution));
  if (r.DR0 != p.DR0)
    Edit1->setText(QString::number(r.DR0));
}

void TForm32::Button4Click() {
  // As in Button1Click, a text other than the stored caption means that a reconstruction is
  // running and this click stops it.
  if (Button4->text() != recomputeCaption_) {
    AbortRequested = true;
    Button4->setEnabled(false);
    return;
  }
  Reconstruct(false);
}

void TForm32::ButtonFClick() {
  // Without a stored raw spectrum there is nothing to correct.
  if (state_.RawSpectrumSlot <= 0)
    return;
  double r = FloatOf(Edit3, 1.1), d = FloatOf(Edit1, 2.0);
  // r and d are passed by reference and may come back changed; the copies tell which field has to
  // be rewritten. Neither the registration nor Reconstruct runs again for this.
  const double r0 = r, d0 = d;
  if (!ApplyTransferCorrection(state_.RawSpectrumSlot, state_.ResultSpectrumSlot, r, d))
    return;
  if (r != r0)
    Edit3->setText(QString::number(r));
  if (d != d0)
    Edit1->setText(QString::number(d));
  ShowReconstructionResult(state_, false, Std(windowTitle()));
}

// ---- Registration ----

void InstallSpeckleCommand(TMainForm &form) {
  // Hands over a factory instead of a window; the menu command asks for the window through
  // EnsureToolForm.
  RegisterToolForm(
      FormNumber, [] { return static_cast<QWidget *>(new TForm32(MainForm())); }, false);
  QMenu *file = form.FileMenu();
  // If the entry is not found this stays null, and insertAction then appends the command at the
  // end of the menu.
  QAction *before = nullptr;
  for (QAction *a : file->actions())
    if (a->objectName() == QStringLiteral("LetzteFunktionen1"))
      before = a;
  auto *item = new QAction(QStringLiteral("&IF Bildregistrierung"), file);
  item->setObjectName(QStringLiteral("KTBildRegistrierung1"));
  item->setShortcut(QKeySequence(Qt::Key_F7));
  // F7 works from any window of the application, not just the one that holds the menu.
  item->setShortcutContext(Qt::ApplicationShortcut);
  file->insertAction(before, item);
  QObject::connect(item, &QAction::triggered, item, [] {
    RunGuarded([] {
      if (EnsureToolForm(FormNumber))
        FadeInForm(ToolForm(FormNumber));
    });
  });
  // A result image the user closed is no longer the window's: a later "Berechnen" makes a
  // new one instead of writing into an image loaded into that slot since.
  auto previous = Hooks().onSlotFreed;
  // The earlier hook is captured by value and called first, so others that listen for freed slots
  // keep working.
  Hooks().onSlotFreed = [previous](int slot) {
    if (previous)
      previous(slot);
    if (TForm32 *w = SpeckleWindow(); w && w->State().ResultImageSlot == slot)
      w->State().ResultImageSlot = -1;
  };
}

} // namespace quenlith
