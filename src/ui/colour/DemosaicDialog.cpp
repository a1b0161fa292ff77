// TForm13 "Farb-CCD zu RGB".
#include "ui/colour/DemosaicDialog.h"

#include "colour/MosaicDefinition.h"
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/PlaneNames.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "formats/ColourSensorServices.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/colour/NeuralCommands.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/MainMenus.h"
#include "ui/common/OpenDialog.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>
#include <memory>

namespace quenlith {

namespace {

// Key of this dialog in the tool form registry; EnsureToolForm, ToolFormAs and ConsumeFirstShow
// must all get the same number.
constexpr int FormNumber = 13;
const std::string QcmFilter = "Quenlith Farb-CCD Mosaik|*.qcm";

QString Q(const std::string &text) {
  return QString::fromStdString(text);
}
QString Text(std::uint32_t id, const char *german) {
  return Q(GetLangText(id, german));
}

// The position in this list is the combo index and also the Algorithm value that ShowParams
// selects by. Reordering the entries changes which algorithm a choice means, and Translate derives
// its text ids from the same position.
const char *const AlgorithmNames[DemosaicAlgorithmCount] = {"Lineare Interpolation",
                                                            "Bayer Pattern, V.N.G. Color correction",
                                                            "Bayer, schnelle Vorschau, halbe Größe",
                                                            "Bayer, modified Kimmel",
                                                            "Bayer, astro",
                                                            "Bayer, Neuronales Netzwerk"};
// The position is the pattern code kept in Codes: 0 is "Rot", 5 is "Gelb". Translate must fill the
// boxes in this same order.
const char *const ColourNames[6] = {"Rot", "Grün", "Blau", "Cyan", "Magenta", "Gelb"};
// Texts of the disabled boxes of rows 2 and 3 while they have no choice.
const char *const PixelTexts[8] = {"", "", "", "", "Pixel 0,2", "Pixel 1,2", "Pixel 0,3", "Pixel 1,3"};

// Box i (0..7) shows pattern pixel (i & 1, i / 2).
int &BoxCode(DemosaicSettings &s, int box) {
  // The row index comes first: box 5 is Codes[2][1], the right pixel of the third row. The result
  // is a reference, so a caller can write through it into the settings.
  return s.Codes[static_cast<std::size_t>(box / 2)][static_cast<std::size_t>(box & 1)];
}

// The dialog keeps no copy of the settings. Handlers write into this shared record and ShowParams
// fills the widgets from it again.
DemosaicSettings &Record() {
  return CurrentDemosaicSettings();
}

} // namespace

// One script shared by all instances. It starts as an empty function and is handed to
// ChooseToolFile with each open or save.
TForm13::FileScript &TForm13::FileDialogScript() {
  static FileScript script;
  return script;
}

// Builds the widgets with start values, connects the signals, and lastly shows the shared record.
// A widget gets its start value before its signal is connected, so building the form does not
// write those values into the record; the closing ShowParams replaces them.
TForm13::TForm13(QWidget *parent)
    : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("Form13"));
  setWindowTitle(QStringLiteral("Farb-CCD zu RGB"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 5);
  // Ties the window size to the layout's size hint, so the form grows and shrinks with the network
  // row.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  ComboBox9 = new QComboBox(this);
  ComboBox9->setObjectName(QStringLiteral("ComboBox9"));
  for (const char *name : AlgorithmNames)
    ComboBox9->addItem(QString::fromUtf8(name));
  // Adding the first entry to an empty combo box selects it, so the selection is taken back here.
  ComboBox9->setCurrentIndex(-1);
  layout->addWidget(ComboBox9);

  // The pattern: two columns, rows 0 and 1, the four-row switch, rows 2 and 3; the shift
  // and file buttons beside it.
  auto *pattern = new QGridLayout;
  for (int i = 0; i < 8; ++i) {
    auto *box = new QComboBox(this);
    box->setObjectName(QStringLiteral("ComboBox%1").arg(i + 1));
    for (const char *name : ColourNames)
      box->addItem(QString::fromUtf8(name));
    box->setPlaceholderText(QString::fromLatin1(PixelTexts[i]));
    box->setCurrentIndex(-1);
    PatternBoxes[static_cast<std::size_t>(i)] = box;
    // Boxes from 4 on move down one grid row, because row 2 belongs to CheckBox1: box 3 lands in
    // row 1, box 4 in row 4 / 2 + 1 = 3 and box 7 in row 4.
    const int row = i / 2 + (i >= 4 ? 1 : 0);
    pattern->addWidget(box, row, i & 1);
    // The box number is captured by value, since the loop variable is gone when the signal
    // arrives. This way one handler serves all eight boxes.
    connect(box, &QComboBox::currentIndexChanged, this, [this, i] {
      if (!showing_)
        RunGuarded([this, i] { ComboBox1Change(i); });
    });
  }
  CheckBox1 = new QCheckBox(QStringLiteral("Noch weitere 2 Reihen:"), this);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  pattern->addWidget(CheckBox1, 2, 0, 1, 2);
  Button3 = new QPushButton(QStringLiteral("v"), this);
  Button3->setObjectName(QStringLiteral("Button3"));
  SetPlainToolTip(Button3, QStringLiteral("Alle Pixel 1 nach unten verschieben"));
  Button4 = new QPushButton(QStringLiteral(">"), this);
  Button4->setObjectName(QStringLiteral("Button4"));
  SetPlainToolTip(Button4, QStringLiteral("Alle Pixel 1 nach rechts verschieben"));
  OpenBtn = new QToolButton(this);
  OpenBtn->setObjectName(QStringLiteral("OpenBtn"));
  OpenBtn->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
  SetPlainToolTip(OpenBtn, QStringLiteral("Einstellungen öffnen"));
  SaveBtn = new QToolButton(this);
  SaveBtn->setObjectName(QStringLiteral("SaveBtn"));
  SaveBtn->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  SetPlainToolTip(SaveBtn, QStringLiteral("Einstellungen speichern"));
  for (QPushButton *b : {Button3, Button4}) {
    // Push buttons in a QDialog are auto-default, so Enter could press one of these while a field
    // is being edited. With Button2 and Button5 switched off as well, Button1 is the push button
    // left for Enter.
    b->setAutoDefault(false);
    b->setFixedWidth(b->sizeHint().height());
  }
  pattern->addWidget(Button3, 0, 2);
  pattern->addWidget(Button4, 1, 2);
  pattern->addWidget(OpenBtn, 3, 2);
  pattern->addWidget(SaveBtn, 4, 2);
  layout->addLayout(pattern);

  auto *options = new QHBoxLayout;
  CheckBox2 = new QCheckBox(QStringLiteral("pixFilter"), this);
  CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
  SetPlainToolTip(CheckBox2, QStringLiteral("Unterdrückt pixelige Strukturen wenn G1<>G2"));
  CheckBox4 = new QCheckBox(QStringLiteral("Kamera Farbprofil"), this);
  CheckBox4->setObjectName(QStringLiteral("CheckBox4"));
  SetPlainToolTip(CheckBox4, QString::fromUtf8("Wenn das Kameramodell bekannt ist, werden die Farben nach dem "
                                               "Kameraprofil konvertiert"));
  options->addWidget(CheckBox2);
  options->addWidget(CheckBox4);
  options->addStretch();
  layout->addLayout(options);

  const auto edit = [this](const char *name, const char *text) {
    auto *e = new QLineEdit(QString::fromLatin1(text), this);
    e->setObjectName(QString::fromLatin1(name));
    e->setMaximumWidth(80);
    return e;
  };
  Edit1 = edit("Edit1", "1.00");
  Edit2 = edit("Edit2", "1.00");
  Edit3 = edit("Edit3", "0");
  Edit6 = edit("Edit6", "1.00");
  SetPlainToolTip(Edit1, QStringLiteral("Zum Ausgleich der Farbempfindlichkeit des CCD."));
  SetPlainToolTip(Edit3, QString::fromUtf8("Gibt den Schwarzwert im Rawfile an. Ist notwendig damit Rmul und Bmul "
                                           "richtig funktioniert."));
  SetPlainToolTip(Edit6, QString::fromUtf8("Grünmultiplikator für ungerade Zeilen"));
  auto *factors = new QGridLayout;
  // Puts the caption into the given column and the field into the next: column 2 gives caption 2
  // and field 3. The label copies the field's tool tip at this moment, so the tip has to be set
  // before the call.
  const auto labelled = [this, factors](int row, int column, const char *caption, QWidget *field) {
    auto *label = new QLabel(QString::fromUtf8(caption), this);
    label->setBuddy(field);
    label->setToolTip(field->toolTip());
    factors->addWidget(label, row, column);
    factors->addWidget(field, row, column + 1);
  };
  labelled(0, 0, "Rmul.:", Edit1);
  labelled(0, 2, "Bmul.:", Edit2);
  labelled(1, 0, "Bias:", Edit3);
  labelled(1, 2, "G1mul.:", Edit6);
  Button5 = new QPushButton(QStringLiteral("!"), this);
  Button5->setObjectName(QStringLiteral("Button5"));
  Button5->setAutoDefault(false);
  Button5->setFixedWidth(Button5->sizeHint().height());
  SetPlainToolTip(Button5, QString::fromUtf8("Die Multiplikation erfolgt schon bei der Bearbeitung, man kann so aber "
                                             "zB Raw Hellbilder neutralisieren."));
  labelled(2, 0, "Rawbild schon multipliz.:", Button5);
  CheckBox3 = new QCheckBox(QStringLiteral("  Highlights errechnen"), this);
  CheckBox3->setObjectName(QStringLiteral("CheckBox3"));
  SetPlainToolTip(CheckBox3, CheckBox3->text());
  factors->addWidget(CheckBox3, 2, 2, 1, 2);
  layout->addLayout(factors);

  Label7 = new QLabel(QString::fromUtf8("Bildgrößenverhältnis (bei chrom. Aberration):"), this);
  Label7->setObjectName(QStringLiteral("Label7"));
  SetPlainToolTip(Label7, Label7->text());
  layout->addWidget(Label7);
  auto *ratios = new QHBoxLayout;
  Edit4 = edit("Edit4", "1.000");
  Edit5 = edit("Edit5", "1.000");
  RedLabel = new QLabel(QStringLiteral("Rot:"), this);
  BlueLabel = new QLabel(QStringLiteral("Blau:"), this);
  ratios->addWidget(RedLabel);
  ratios->addWidget(Edit4);
  ratios->addWidget(BlueLabel);
  ratios->addWidget(Edit5);
  ratios->addStretch();
  layout->addLayout(ratios);

  auto *buttons = new QHBoxLayout;
  Button1 = new QPushButton(QStringLiteral("&Generier Bild"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setEnabled(false);
  Button2 = new QPushButton(QStringLiteral("&Abbrechen"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setAutoDefault(false);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  layout->addLayout(buttons);

  // The file field and its button sit in a widget of their own, so the whole row can be shown or
  // hidden in one step by UpdateClientHeight.
  NetworkRow = new QWidget(this);
  auto *network = new QHBoxLayout(NetworkRow);
  network->setContentsMargins(0, 0, 0, 0);
  Edit7 = new QLineEdit(NetworkRow);
  Edit7->setObjectName(QStringLiteral("Edit7"));
  SpeedButton1 = new QToolButton(NetworkRow);
  SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
  SpeedButton1->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
  SpeedButton1->setFixedHeight(Edit7->sizeHint().height());
  SetPlainToolTip(SpeedButton1, QStringLiteral("Debayer-NN öffnen"));
  network->addWidget(Edit7, 1);
  network->addWidget(SpeedButton1);
  layout->addWidget(NetworkRow);
  NetworkRow->hide();

  CheckBox2->setEnabled(false);
  CheckBox3->setEnabled(false);
  CheckBox4->setChecked(true);

  // Wraps a member handler as a slot. The lambda takes no parameters, so the index or state
  // carried by the signal is dropped and the handler reads the widget itself. While showing_ is
  // set the call is swallowed, because setting a widget from code emits the same signals as the
  // user does.
  const auto guarded = [this](void (TForm13::*handler)()) {
    return [this, handler] {
      if (!showing_)
        RunGuarded([this, handler] { (this->*handler)(); });
    };
  };
  connect(ComboBox9, &QComboBox::currentIndexChanged, this, guarded(&TForm13::ComboBox9Change));
  connect(CheckBox1, &QCheckBox::toggled, this, guarded(&TForm13::CheckBox1Click));
  connect(Button1, &QPushButton::clicked, this, guarded(&TForm13::Button1Click));
  connect(Button2, &QPushButton::clicked, this, guarded(&TForm13::Button2Click));
  connect(Button3, &QPushButton::clicked, this, guarded(&TForm13::Button3Click));
  connect(Button4, &QPushButton::clicked, this, guarded(&TForm13::Button4Click));
  connect(Button5, &QPushButton::clicked, this, guarded(&TForm13::Button5Click));
  connect(OpenBtn, &QToolButton::clicked, this, guarded(&TForm13::OpenBtnClick));
  connect(SaveBtn, &QToolButton::clicked, this, guarded(&TForm13::SaveBtnClick));
  connect(SpeedButton1, &QToolButton::clicked, this, guarded(&TForm13::SpeedButton1Click));
  // The check boxes and edits only write their field.
  const auto flag = [this](QCheckBox *box, bool DemosaicSettings::*field) {
    // Writes the record without calling Changed, so toggling one of these boxes does not refresh
    // the other widgets or the state of Button1.
    connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
      if (!showing_)
        Record().*field = on;
    });
  };
  flag(CheckBox2, &DemosaicSettings::PixFilter);
  flag(CheckBox3, &DemosaicSettings::Highlights);
  flag(CheckBox4, &DemosaicSettings::CameraProfile);
  const auto text = [this](QLineEdit *e, std::string DemosaicSettings::*field) {
    // The text is stored as typed, half-finished numbers included; parsing is left to the user of
    // the value, as Button1Click does with Bias. textChanged also fires on setText, so the
    // showing_ test is needed here too.
    connect(e, &QLineEdit::textChanged, this, [this, field](const QString &t) {
      if (!showing_)
        Record().*field = t.toStdString();
    });
  };
  text(Edit1, &DemosaicSettings::RedMultiplier);
  text(Edit2, &DemosaicSettings::BlueMultiplier);
  text(Edit3, &DemosaicSettings::Bias);
  text(Edit4, &DemosaicSettings::RedSizeRatio);
  text(Edit5, &DemosaicSettings::BlueSizeRatio);
  text(Edit6, &DemosaicSettings::Green1Multiplier);
  text(Edit7, &DemosaicSettings::NetworkFile);

  // A mosaic file loaded for a user RAW or the batch, or the list switched for a preview,
  // shows here at once.
  QPointer<TForm13> self(this);
  // The hook is a single global function, so the dialog created last is the one that gets
  // notified. The weak pointer turns a call after the dialog's end into nothing.
  DemosaicSettingsChangedHook() = [self] {
    if (self)
      self->ShowParams(Record());
  };
  ShowParams(Record());
}

TForm13::~TForm13() {
  // Leaves the hook empty instead of holding a lambda whose dialog is gone.
  DemosaicSettingsChangedHook() = nullptr;
}

// Copies the settings into the widgets with the handlers muted. The last two steps, row visibility
// and the state of Button1, read the shared record and not the argument, so callers pass Record()
// to keep both in agreement.
void TForm13::ShowParams(const DemosaicSettings &s) {
  // The old value is restored at the end instead of false, so a nested call does not unmute the
  // handlers while an outer one is still filling widgets.
  const bool wasShowing = showing_;
  showing_ = true;
  // A number outside the list shows as no selection, not as a wrong algorithm.
  ComboBox9->setCurrentIndex(s.Algorithm >= 0 && s.Algorithm < DemosaicAlgorithmCount ? s.Algorithm : -1);
  for (int i = 0; i < 8; ++i) {
    // Indexed directly because BoxCode needs a modifiable record and this one is const. The layout
    // is the same: box 6 reads Codes[3][0].
    const int code = s.Codes[static_cast<std::size_t>(i / 2)][static_cast<std::size_t>(i & 1)];
    QComboBox *box = PatternBoxes[static_cast<std::size_t>(i)];
    box->setCurrentIndex(IsPatternCode(code) ? code : -1);
    // Boxes 4 to 7 still show their codes while four rows are off; they are just locked.
    box->setEnabled(i < 4 || s.FourRows);
  }
  CheckBox1->setChecked(s.FourRows);
  CheckBox2->setChecked(s.PixFilter);
  CheckBox2->setEnabled(s.PixFilterEnabled);
  CheckBox3->setChecked(s.Highlights);
  CheckBox3->setEnabled(s.HighlightsEnabled);
  CheckBox4->setChecked(s.CameraProfile);
  CheckBox4->setVisible(s.CameraProfileVisible);
  const std::pair<QLineEdit *, const std::string *> edits[] = {
      {Edit1, &s.RedMultiplier}, {Edit2, &s.BlueMultiplier},   {Edit3, &s.Bias},       {Edit4, &s.RedSizeRatio},
      {Edit5, &s.BlueSizeRatio}, {Edit6, &s.Green1Multiplier}, {Edit7, &s.NetworkFile}};
  // setText moves the cursor to the end and drops the selection, so a field that already holds the
  // value is left alone.
  for (const auto &[e, value] : edits)
    if (e->text().toStdString() != *value)
      e->setText(Q(*value));
  showing_ = wasShowing;
  UpdateClientHeight();
  UpdateGenerateButton();
}

void TForm13::UpdateGenerateButton() {
  Button1->setEnabled(GenerateButtonEnabled(Record()));
}

void TForm13::UpdateClientHeight() {
  NetworkRow->setVisible(NetworkRowVisible(Record()));
  // Recomputes the layout at once, so the fixed size follows the row just shown or hidden without
  // waiting for the next pass of the event loop.
  if (QLayout *l = layout())
    l->activate();
}

// Closes the loop after a handler has altered the record. All widgets are refilled, so whatever a
// helper such as SelectAlgorithm did to other fields shows up as well.
void TForm13::Changed() {
  ShowParams(Record());
}

void TForm13::ComboBox1Change(int box) {
  if (box < 0 || box >= 8)
    return;
  const int index = PatternBoxes[static_cast<std::size_t>(box)]->currentIndex();
  // The list index doubles as the pattern code: choosing "Blau" in box 3 gives index 2, which goes
  // to Codes[1][1] if IsPatternCode accepts it. Without a valid choice the code becomes -1, which
  // ShowParams shows as an empty box.
  BoxCode(Record(), box) = IsPatternCode(index) ? index : -1;
  Changed();
}

void TForm13::ComboBox9Change() {
  // With nothing selected the index is -1, and it is passed on unfiltered.
  SelectAlgorithm(Record(), ComboBox9->currentIndex());
  Changed();
}

void TForm13::CheckBox1Click() {
  SetFourRows(Record(), CheckBox1->isChecked());
  Changed();
}

void TForm13::Button3Click() {
  // The shift moves the codes in the record and the boxes follow through Changed. As the handlers
  // are muted meanwhile, the moving boxes do not write their own codes back one by one.
  ShiftPatternDown(Record());
  Changed();
}

void TForm13::Button4Click() {
  ShiftPatternRight(Record());
  Changed();
}

void TForm13::OpenBtnClick() {
  QString name;
  // Loading is tried after the file dialog was accepted, and the names change after the load
  // succeeded, so a cancelled or failed attempt keeps the earlier suggestions. Both names are set,
  // which makes the next save propose the opened file.
  if (ChooseToolFile(this, OpenBtn->toolTip(), false, QcmFilter, QStringLiteral("qcm"), openName_, FileDialogScript(),
                     name) &&
      LoadMosaicDefinition(name.toStdString())) {
    openName_ = name;
    saveName_ = name;
  }
  // Runs after a cancel or a failed load too; the widgets then simply show the record as it
  // stands.
  Changed();
}

void TForm13::SaveBtnClick() {
  QString name;
  if (!ChooseToolFile(this, SaveBtn->toolTip(), true, QcmFilter, QStringLiteral("qcm"), saveName_, FileDialogScript(),
                      name))
    return;
  // From here on the derived name counts, not the one picked: it is checked, written and
  // remembered.
  const std::string target = MosaicFileName(name.toStdString());
  // The file dialog asked about the name it showed; a name whose extension is replaced is
  // asked about here.
  std::error_code ec;
  // The error_code form of exists does not throw; if the check itself fails it yields false, and
  // the question is skipped. An answer other than Yes ends the save before anything is written.
  if (target != name.toStdString() && std::filesystem::exists(target, ec) &&
      MessageDialog(target + " existiert bereits.\nSoll die Datei ersetzt werden?", DialogKind::Confirmation,
                    DialogButtons::YesNo) != DialogAnswer::Yes)
    return;
  if (!WriteMosaicFile(target, Record()))
    return;
  // Remembers the name really written, and only after a successful write, so the next open or save
  // starts from that file.
  saveName_ = Q(target);
  openName_ = saveName_;
}

void TForm13::SpeedButton1Click() {
  const std::string name = ChooseNNFile(TNNFileKind::Debayer);
  // An empty name means that nothing was chosen; the network file in the record then stays.
  if (name.empty())
    return;
  // Goes into the record first and reaches Edit7 through Changed, whose muted handlers keep the
  // field from writing it back.
  Record().NetworkFile = name;
  Changed();
}

// Generates the colour image from the raw slot, sets its display levels and shows it. The dialog
// stays open and the raw slot is kept, so the user can change settings and generate again.
void TForm13::Button1Click() {
  const int raw = MosaicRawSlot;
  // Slot numbers start at 1 here; without a usable raw image the click does nothing.
  if (!IsUsedSlot(raw) || raw < 1)
    return;
  // Happens before the generation, so the pattern is stored even if no image comes out of it.
  StoreMosaicPattern(Record());
  const int result = GenerateColorImage(raw);
  if (result < 1 || !IsUsedSlot(result)) {
    // The driver makes nothing without two free slots; its other refusals speak for themselves.
    if (CountImages() >= SlotLimit - 1)
      MessageDialog(GetLangText(8969, "Es sind zu viele Bilder geöffnet"));
    return;
  }
  // Kept beyond this method so that Button2Click can bring the result to the front when the
  // session ends.
  MosaicResultSlot = result;
  ComputeHistogram(result, false, true);
  const DemosaicSettings &s = Record();
  double bias = 0.0;
  // A ticked camera profile counts only while its box is visible; then the levels are set
  // automatically. Otherwise the bias text decides, and text that is no number, is not finite or
  // equals zero leaves the levels as they are.
  if (s.CameraProfileVisible && s.CameraProfile) {
    AutoLevels(result, false);
  } else if (TryStrToFloatAnySep(s.Bias, bias) && std::isfinite(bias) && bias != 0.0) {
    // Both ends move by the same amount, so the contrast stays: with bias 200, black 300 and white
    // 4000 become 100 and 3800. Only channel 0 is changed here; the rest is left to
    // CopyDisplayChannelSettings.
    TChannelLevels &levels = DisplaySettings[static_cast<std::size_t>(result)].Channels[0];
    levels.Black = static_cast<float>(levels.Black - bias);
    levels.White = static_cast<float>(levels.White - bias);
    CopyDisplayChannelSettings(result);
  }
  ShowImageWindow(result);
  // The image window has just been shown, so the dialog brings itself back to the front for the
  // next attempt.
  raise();
  activateWindow();
}

// Ends the session and undoes nothing: a generated image stays open and the settings stay in the
// record. Hiding the form then leads to hideEvent, which resets the slots. closeEvent comes
// through here as well.
void TForm13::Button2Click() {
  SetBusyLock(false);
  if (IsUsedSlot(MosaicResultSlot) && MosaicResultSlot > 0)
    if (QWidget *w = SlotWindowOf(MosaicResultSlot)) {
      w->raise();
      w->activateWindow();
    }
  hide();
}

void TForm13::Button5Click() {
  const std::string question = GetLangText(135442, "Soll das Rawbild wirklich verändert werden?") + "\r\n" +
                               GetLangText(200978, "(Bei der Generierung werden die Faktoren+Bias schon "
                                                   "berücksichtigt.)");
  // Button1Click makes a new image, but this changes the raw image itself, hence the question. The
  // slot is tested after the answer, so without a raw image a Yes has no effect.
  if (MessageDialog(question, DialogKind::Confirmation, DialogButtons::YesNo) != DialogAnswer::Yes)
    return;
  if (IsUsedSlot(MosaicRawSlot) && MosaicRawSlot > 0)
    ApplyRawMultipliers(MosaicRawSlot, Record());
}

// Runs from showEvent on the first show, if a language is active. The order matters towards the
// end: tool tips that repeat a caption can be copied only after TranslateFormByTags has changed
// the captions.
void TForm13::Translate() {
  setWindowTitle(CaptionWithoutAmpersand(Text(17498625, "Farb-CCD zu RGB")));
  // The ids lie 256 apart: entry 0 has 274, entry 1 has 530 and entry 5 has 1554. Changing item
  // texts leaves the current index alone, so no handler is triggered.
  for (int i = 0; i < DemosaicAlgorithmCount; ++i)
    ComboBox9->setItemText(i, Text(static_cast<std::uint32_t>(274 + 256 * i), AlgorithmNames[i]));
  // The tool tip set in the constructor is passed along as the German text, so the wording is kept
  // in one place.
  const std::pair<QWidget *, std::pair<std::uint32_t, QString>> hints[] = {
      {Button3, {1810, Button3->toolTip()}},      {Button4, {2066, Button4->toolTip()}},
      {OpenBtn, {2322, OpenBtn->toolTip()}},      {SaveBtn, {2578, SaveBtn->toolTip()}},
      {CheckBox2, {68370, CheckBox2->toolTip()}}, {CheckBox4, {68626, CheckBox4->toolTip()}},
      {Button5, {69906, Button5->toolTip()}}};
  for (const auto &[widget, hint] : hints)
    SetPlainToolTip(widget, Q(GetLangText(hint.first, hint.second.toStdString())));
  TranslateFormByTags(this);
  SetPlainToolTip(CheckBox3, CheckBox3->text());
  SetPlainToolTip(Label7, Label7->text());
  RedLabel->setText(Q(PlaneColourNames[0] + ":"));
  BlueLabel->setText(Q(PlaneColourNames[2] + ":"));
  // The first three names come from the shared plane names, the others from the language texts.
  // The order must stay that of ColourNames, since the index is the stored code.
  const QString items[6] = {Q(PlaneColourNames[0]), Q(PlaneColourNames[1]), Q(PlaneColourNames[2]),
                            Text(6663, "Cyan"),     Text(6407, "Magenta"),  Text(6151, "Gelb")};
  for (QComboBox *box : PatternBoxes)
    for (int i = 0; i < 6; ++i)
      box->setItemText(i, items[i]);
}

void TForm13::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // A spontaneous event comes from the window system, for example on restoring a minimised window.
  // The session is still running then, so the settings are not prepared anew.
  if (event->spontaneous())
    return;
  if (ConsumeFirstShow(FormNumber)) {
    if (LangActive)
      Translate();
    CentreOnScreen(this);
  }
  // The settings are adjusted for each real show, then shown; the ShowParams call in
  // FarbCCDzuRGBBild1Click came before this adjustment.
  PrepareSettingsForShowing(Record());
  ShowParams(Record());
}

void TForm13::hideEvent(QHideEvent *event) {
  QDialog::hideEvent(event);
  if (event->spontaneous())
    return; // minimised with the main window: the session goes on
  // -1 lies below the lowest slot number the commands here accept, so no image belongs to the
  // hidden dialog.
  SourceSlot = -1;
  ResultSlot = -1;
}

void TForm13::closeEvent(QCloseEvent *event) {
  // The close box ends the session like "&Abbrechen", so the busy lock never outlives it.
  Button2Click();
  // The form is already hidden by now, so the base class just accepts the event and does not call
  // reject.
  QDialog::closeEvent(event);
}

void TForm13::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape) {
    // Escape sets the stop flag and goes no further, because QDialog would take the key as reject
    // and close the form.
    AbortRequested = true;
    return;
  }
  QDialog::keyPressEvent(event);
}

QWidget *CreateDemosaicDialog(QWidget *parent) {
  return new TForm13(parent);
}

void FarbCCDzuRGBBild1Click(QAction *item) {
  const int slot = ActiveSlot();
  // The slot is tested first, so the form is not created for a command that cannot run.
  if (slot < 1 || !IsUsedSlot(slot) || !EnsureToolForm(FormNumber))
    return;
  auto *dialog = ToolFormAs<TForm13>(FormNumber);
  if (!dialog)
    return;
  // Recorded before the raw image is prepared, so the command is listed even if the preparation
  // refuses. A call without a menu item is allowed.
  if (item)
    AddLastFunction(item);
  // Leaves before the lock is set; once it is set, Button2Click releases it, reached by the button
  // or the close box.
  if (PrepareMosaicRaw(slot, Record()) != TMosaicStart::Ready)
    return;
  SetBusyLock(true);
  dialog->ShowParams(Record());
  FadeInForm(dialog);
}

// Needs no dialog. The item is recorded after the call whatever came of it, as no result is looked
// at.
void RGBzuBayerPattern1Click(QAction *item) {
  const int slot = ActiveSlot();
  if (slot < 1 || !IsUsedSlot(slot))
    return;
  MakeBayerFromRgb(slot);
  if (item)
    AddLastFunction(item);
}

void InstallDemosaicCommands(TMainForm &form) {
  QMenu *ccd = EditSubmenu(form, QStringLiteral("&CCD"));
  const auto add = [ccd](const char *name, const char *caption, void (*handler)(QAction *)) {
    // The handler must be given to AddMenuCommand before the action exists, so it looks the action
    // up through a shared pointer filled by the assignment below. If the action is gone it passes
    // null, which both handlers accept.
    auto item = std::make_shared<QPointer<QAction>>();
    *item = AddMenuCommand(ccd, name, QString::fromUtf8(caption), [item, handler] { handler(item->data()); });
    return item->data();
  };
  add("FarbCCDzuRGBBild1", "Farb-&CCD zu RGB Bild", &FarbCCDzuRGBBild1Click);
  QAction *bayer = add("RGBzuBayerPattern1", "&RGB zu Bayer-Pattern", &RGBzuBayerPattern1Click);
  // The item is created either way; its visibility is decided here, by the state of
  // TestMenuItemsUnlocked at installation, and the property marks it as a test item.
  bayer->setProperty("HiddenTestItem", true);
  bayer->setVisible(TestMenuItemsUnlocked());
}

} // namespace quenlith
