// TForm33: the settings dialog "Einstellungen".
#include "ui/common/SettingsDialog.h"

#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/SettingsRules.h"
#include "core/Slots.h"
#include "ui/base/InputBox.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/DisplayToolLists.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace quenlith {

namespace {
// Text ids of the dialog: section 1, entry 3 ("&Einstellungen"), sub-keys by kind.
constexpr std::uint32_t SettingsTextId(int sub, int n) {
  // The entry's number goes into the top byte and the sub-key into the byte below it. Label 1 is
  // SettingsTextId(20, 1) = 1 + 768 + 1310720 + 16777216 = 18088705.
  return 1u + (3u << 8) + (static_cast<std::uint32_t>(sub) << 16) + (static_cast<std::uint32_t>(n) << 24);
}
// The items of the three radio groups use sub-keys 23, 24 and 25, counted up from FirstItemIds. A
// fourth group would run into PageIds.
constexpr int LabelIds = 20, CheckBoxIds = 21, GroupIds = 22, FirstItemIds = 23, PageIds = 26;

// Number, Tag and caption of every check box, page by page (page 0 "Datei laden" ...).
struct TCheckBoxDef {
  // Index into checkBoxes_ and part of the object name. The numbers 1 to 20 are each used once
  // across the pages, in no particular order.
  int Number;
  // The key under which the option is stored. The tens digit is the page index: 0 to 5 on the
  // first page, 50 to 54 on the last. Radio groups share the numbering with 10, 11 and 20.
  int Tag;
  const char *Caption;
};
constexpr TCheckBoxDef LoadBoxes[] = {
    {2, 0, "Vorschau Fenster anzeigen"},    {1, 1, "FITS Dateien vertikal spiegeln"},
    {3, 2, "Raw Bilder Farbinterpolieren"}, {4, 3, "Bei Raw ohne Farbinterpolation die Werte nicht skalieren"},
    {5, 4, "Raw Highlights erhalten"},      {17, 5, "Bilder nach dem Laden in das YUV Format bringen"}};
constexpr TCheckBoxDef MiscBoxes[] = {{12, 40, "Den ganzen Dateipfad beim Bild anzeigen"},
                                      {19, 41, "<L> PSF Infos zusätzlich in einem separaten Fenster anzeigen"},
                                      {20, 42, "Mauszeiger Feinpositionierung über Pfeiltasten ermöglichen"}};
constexpr TCheckBoxDef InternalBoxes[] = {{13, 50, "MMX und SSE zulassen"},
                                          {14, 51, "Mehrere CPU Kerne benutzen"},
                                          {15, 52, "Bildanzeige puffern"},
                                          {16, 53, "Virtuelle Speicherbelegung vom Programm anzeigen"},
                                          {18, 54, "'Hüpfende' Knöpfe in der Menüleiste"}};
// The order must match the page indices used in BuildPages and the text ids 1 to 6 used in
// Translate.
constexpr const char *PageCaptions[] = {"Datei laden",     "Datei speichern", "Mathe",
                                        "Bilddarstellung", "Verschiedenes",   "Intern"};

QLabel *NewLabel(QWidget *parent, int number, const QString &text) {
  auto *l = new QLabel(text, parent);
  l->setObjectName(QStringLiteral("Label%1").arg(number));
  // Keeps Qt from reading a translated text as rich text.
  l->setTextFormat(Qt::PlainText);
  return l;
}

QLineEdit *NewEdit(QWidget *parent, int number, const QString &text) {
  auto *e = new QLineEdit(text, parent);
  e->setObjectName(QStringLiteral("Edit%1").arg(number));
  e->setMaximumWidth(70);
  return e;
}

QCheckBox *NewBox(QWidget *parent, const TCheckBoxDef &def) {
  auto *b = new QCheckBox(QString::fromUtf8(def.Caption), parent);
  b->setObjectName(QStringLiteral("CheckBox%1").arg(def.Number));
  // CheckBoxClick and FormShow read the tag back from this property, so the widget itself carries
  // the link to its option.
  b->setProperty("Tag", def.Tag);
  return b;
}

// A row of widgets followed by a stretch.
QHBoxLayout *Row(std::initializer_list<QWidget *> widgets) {
  auto *row = new QHBoxLayout;
  for (QWidget *w : widgets)
    row->addWidget(w);
  row->addStretch(1);
  return row;
}

TLangTable TranslationTable() {
  // Zero-filled, so the entries that are not set below stay 0.
  TLangTable t{};
  // Entries are numbered from 1.
  const auto entry = [&t](int n) -> std::int32_t & { return t[static_cast<size_t>(n - 1)]; };
  for (int k = 1; k <= 16; ++k)
    entry(k) = static_cast<std::int32_t>(SettingsTextId(LabelIds, k));
  // Check boxes 1 to 20 take the entries 21 to 40; the entries 17 to 20 after the labels stay
  // empty.
  for (int k = 1; k <= 20; ++k)
    entry(20 + k) = static_cast<std::int32_t>(SettingsTextId(CheckBoxIds, k));
  for (int g = 1; g <= 3; ++g) {
    entry(64 + g) = static_cast<std::int32_t>(SettingsTextId(GroupIds, g));
    entry(72 + g) = g;
    // Each group has six entries however many items it shows. Item 5 of group 3 goes to entry 78 +
    // 12 + 5 = 95 and gets the id SettingsTextId(25, 5).
    for (int i = 1; i <= 6; ++i)
      entry(78 + (g - 1) * 6 + i) = static_cast<std::int32_t>(SettingsTextId(FirstItemIds + g - 1, i));
  }
  return t;
}
} // namespace

TSettingsDialogHooks &SettingsDialogHooks() {
  // One instance for the whole program, returned by reference so that others can enter their
  // functions. An entry may be empty; Button1Click tests it before the call.
  static TSettingsDialogHooks hooks;
  return hooks;
}

TForm33::FolderScript &TForm33::FolderScriptHook() {
  static FolderScript script;
  return script;
}

TForm33::TForm33(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Form33"));
  setProperty("Tag", 33);
  setWindowTitle(QStringLiteral("Einstellungen"));
  // CustomizeWindowHint switches off the default title bar buttons, so only the title and the
  // close button named here remain.
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::CustomizeWindowHint);
  // The dialog stays open beside the image windows, and its changes take effect at once; there is
  // no OK or Cancel to collect them.
  setModal(false);
  BuildPages();
}

void TForm33::BuildPages() {
  auto *layout = new QVBoxLayout(this);
  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  layout->addWidget(PageControl1);
  std::array<QWidget *, 6> pages{};
  std::array<QVBoxLayout *, 6> columns{};
  for (int p = 0; p < 6; ++p) {
    // Created without a parent; addTab() hands the page to the tab widget, which then owns it.
    pages[static_cast<size_t>(p)] = new QWidget;
    pages[static_cast<size_t>(p)]->setObjectName(QStringLiteral("TabSheet%1").arg(p + 1));
    columns[static_cast<size_t>(p)] = new QVBoxLayout(pages[static_cast<size_t>(p)]);
    PageControl1->addTab(pages[static_cast<size_t>(p)], QString::fromUtf8(PageCaptions[p]));
  }
  // Creates a box and enters it under its number. The signals are connected later by walking that
  // array, so a box missing from it would do nothing when clicked.
  const auto addBox = [this](QWidget *page, QVBoxLayout *column, const TCheckBoxDef &def) {
    QCheckBox *b = NewBox(page, def);
    checkBoxes_[static_cast<size_t>(def.Number)] = b;
    column->addWidget(b);
    return b;
  };
  const auto addGroup = [this](QWidget *page, int n, int tag, const QString &caption, const QStringList &items) {
    auto *box = new QGroupBox(caption, page);
    box->setObjectName(QStringLiteral("RadioGroup%1").arg(n));
    box->setProperty("Tag", tag);
    auto *v = new QVBoxLayout(box);
    auto *buttons = new QButtonGroup(box);
    for (int i = 0; i < items.size(); ++i) {
      auto *r = new QRadioButton(items[i], box);
      r->setObjectName(QStringLiteral("RadioGroup%1Item%2").arg(n).arg(i));
      // The button's id is its position counted from 0. That is the item number RadioGroupClick
      // receives and FormShow looks up, so the order of the captions carries meaning.
      buttons->addButton(r, i);
      v->addWidget(r);
    }
    groups_[static_cast<size_t>(n)] = box;
    groupButtons_[static_cast<size_t>(n)] = buttons;
    return box;
  };

  // "Datei laden"
  for (const TCheckBoxDef &def : LoadBoxes)
    addBox(pages[0], columns[0], def);

  // "Datei speichern"
  QWidget *save = pages[1];
  QVBoxLayout *saveColumn = columns[1];
  auto *groupsRow = new QHBoxLayout;
  groupsRow->addWidget(addGroup(
      save, 1, 10, QStringLiteral("FITS Dateien speichern mit:"),
      {QStringLiteral("32 Bit Fließkomma"), QStringLiteral("32 Bit Ganzzahl"), QStringLiteral("16 Bit Ganzzahl")}));
  groupsRow->addWidget(
      addGroup(save, 2, 11, QStringLiteral("Dateiendung:"), {QStringLiteral("*.Fit"), QStringLiteral("*.Fts")}));
  groupsRow->addStretch(1);
  saveColumn->addLayout(groupsRow);
  edits_[1] = NewEdit(save, 1, QString());
  saveColumn->addLayout(Row({NewLabel(save, 1, QStringLiteral("JPEG Qualität (1-100):")), edits_[1],
                             NewLabel(save, 2, QStringLiteral("[Strg + J]"))}));
  edits_[2] = NewEdit(save, 2, QString());
  saveColumn->addLayout(Row({NewLabel(save, 3, QStringLiteral("PNG verlustlose Kompression:")), edits_[2],
                             NewLabel(save, 4, QStringLiteral("0..9 (höher -> bessere Kompression, langsamer)"))}));
  addBox(save, saveColumn, {6, 12, "PNG interlaced"});
  QCheckBox *tiff = NewBox(save, {7, 13, ""});
  // This box sits in a row behind its label instead of going through addBox, so it has to be
  // entered by hand.
  checkBoxes_[7] = tiff;
  saveColumn->addLayout(Row({NewLabel(save, 5, QStringLiteral("TIFF Dateien automatisch skalieren:")), tiff}));

  // "Mathe"
  QWidget *maths = pages[2];
  QVBoxLayout *mathsColumn = columns[2];
  mathsColumn->addWidget(addGroup(maths, 3, 20, QStringLiteral("Interpolation bei Rotation und Verschiebung:"),
                                  {QStringLiteral("Linear"), QStringLiteral("Neuronal (langsam)"),
                                   QStringLiteral("Bikubisch"), QStringLiteral("Lanczos3"), QStringLiteral("NoHalo")}));
  mathsColumn->addWidget(NewLabel(maths, 6, QStringLiteral("Bilddivision und Bildmultiplikation:")));
  addBox(maths, mathsColumn, {8, 21, "Ergebnis &skalieren (standard)"});
  addBox(maths, mathsColumn, {10, 22, "PSF Bilder automatisch skalieren"});
  // A start text like this is set before the signals are connected and so changes no setting. The
  // first FormShow fills the fields from the stored values.
  edits_[8] = NewEdit(maths, 8, QStringLiteral("4.0"));
  mathsColumn->addLayout(
      Row({NewLabel(maths, 7, QStringLiteral("Hotpixelkorrektur bei Dunkelbildsubtraktion: Sigma")), edits_[8]}));
  edits_[5] = NewEdit(maths, 5, QStringLiteral("1.0"));
  mathsColumn->addLayout(Row({NewLabel(maths, 8, QStringLiteral("Netzwerk Initialisierung: Random")), edits_[5]}));
  edits_[6] = NewEdit(maths, 6, QStringLiteral("2.0"));
  mathsColumn->addLayout(Row({NewLabel(maths, 9, QStringLiteral("2D FFT Autostörfilter: Sigma")), edits_[6]}));
  edits_[7] = NewEdit(maths, 7, QString());
  mathsColumn->addLayout(Row({NewLabel(maths, 10, QStringLiteral("2D FFT äußerer Rand zur Artefaktreduzierung:")),
                              edits_[7], NewLabel(maths, 11, QStringLiteral("Pixel"))}));

  // "Bilddarstellung"
  QWidget *display = pages[3];
  QVBoxLayout *displayColumn = columns[3];
  displayColumn->addWidget(NewLabel(display, 12, QStringLiteral("Automatische Helligkeitsskalierung:")));
  edits_[3] = NewEdit(display, 3, QString());
  edits_[4] = NewEdit(display, 4, QString());
  displayColumn->addLayout(
      Row({NewLabel(display, 13, QStringLiteral("Schwarz:")), edits_[3], NewLabel(display, 14, QStringLiteral("%")),
           NewLabel(display, 15, QStringLiteral("Weiß:")), edits_[4],
           NewLabel(display, 16, QStringLiteral("% vom Histogramm"))}));
  addBox(display, displayColumn, {11, 30, "Schwarz immer auf 0 setzen"});
  addBox(display, displayColumn, {9, 31, "Gamma bei Bildern mit mehr als 8 Bit skalieren"});

  // "Verschiedenes"
  for (const TCheckBoxDef &def : MiscBoxes)
    addBox(pages[4], columns[4], def);
  Button1 = new QPushButton(QStringLiteral("Ordner für die NN-Filter angeben"), pages[4]);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button2 = new QPushButton(QStringLiteral("Eigene Farbpalette laden"), pages[4]);
  Button2->setObjectName(QStringLiteral("Button2"));
  columns[4]->addLayout(Row({Button1}));
  columns[4]->addLayout(Row({Button2}));

  // "Intern"
  for (const TCheckBoxDef &def : InternalBoxes)
    addBox(pages[5], columns[5], def);

  // Takes up the spare height, so that the controls stay at the top of pages with few entries.
  for (QVBoxLayout *column : columns)
    column->addStretch(1);

  // Connected only now that all controls exist. Each handler runs inside RunGuarded so that an
  // exception does not travel through Qt's signal code.
  for (int n = 1; n <= 20; ++n)
    if (QCheckBox *b = checkBoxes_[static_cast<size_t>(n)])
      connect(b, &QCheckBox::toggled, this, [this, b] { RunGuarded([this, b] { CheckBoxClick(b); }); });
  for (int g = 1; g <= 3; ++g) {
    QButtonGroup *buttons = groupButtons_[static_cast<size_t>(g)];
    // Changing the choice reports both the button going off and the one going on; only the latter
    // counts. A click on a new item therefore calls RadioGroupClick twice with the same item, once
    // from here and once from idClicked.
    connect(buttons, &QButtonGroup::idToggled, this, [this, g](int id, bool on) {
      if (on)
        RunGuarded([this, g, id] { RadioGroupClick(g, id); });
    });
    // A click on the item already chosen applies it too (a stored method 3 becomes 4).
    connect(buttons, &QButtonGroup::idClicked, this,
            [this, g](int id) { RunGuarded([this, g, id] { RadioGroupClick(g, id); }); });
  }
  // The fields are used without a null check, so all eight must have been created by the pages
  // above.
  for (int n = 1; n <= 8; ++n)
    connect(edits_[static_cast<size_t>(n)], &QLineEdit::textChanged, this,
            [this, n] { RunGuarded([this, n] { EditChange(n); }); });
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });
}

QCheckBox *TForm33::CheckBox(int n) const {
  // Slot 0 of the array is unused because the numbers start at 1. Anything outside 1 to 20 gives
  // null instead of reading past the array.
  return n >= 1 && n <= 20 ? checkBoxes_[static_cast<size_t>(n)] : nullptr;
}

QLineEdit *TForm33::Edit(int n) const {
  return n >= 1 && n <= 8 ? edits_[static_cast<size_t>(n)] : nullptr;
}

QGroupBox *TForm33::RadioGroup(int n) const {
  return n >= 1 && n <= 3 ? groups_[static_cast<size_t>(n)] : nullptr;
}

QButtonGroup *TForm33::RadioButtons(int n) const {
  return n >= 1 && n <= 3 ? groupButtons_[static_cast<size_t>(n)] : nullptr;
}

void TForm33::showEvent(QShowEvent *event) {
  // Runs before the base class handles the event, so the fields are filled before the window
  // appears.
  RunGuarded([this] { FormShow(); });
  QDialog::showEvent(event);
}

void TForm33::FormShow() {
  // Filling the controls fires their signals. While this is false the handlers may still store an
  // option, but they skip the side effects, and EditChange does nothing at all.
  ready_ = false;
  const auto check = [this](int group, int item) {
    // A stored value with no matching button gives null here, and the group then keeps the choice
    // it had.
    if (QAbstractButton *b = groupButtons_[static_cast<size_t>(group)]->button(item))
      b->setChecked(true);
  };
  // These three groups, the preview box and the JPEG quality are refreshed at every show. The
  // other controls are filled in the first-show block and later keep what they contain.
  check(3, InterpolationItemOfMethod(InterpolationMethod));
  check(1, FitsFormatItem(FitsSaveFormat));
  check(2, FitsExtensionItem(FitsExtension));
  // The open dialog's preview box changes option byte 0 too.
  checkBoxes_[2]->setChecked(OptionFlags[0] != 0);
  edits_[1]->setText(QString::number(JpegQuality));
  if (ConsumeFirstShow(33)) {
    for (int n = 1; n <= 20; ++n) {
      QCheckBox *b = checkBoxes_[static_cast<size_t>(n)];
      // A box without an option behind its tag gives a negative index and is left as it is.
      const int index = b ? OptionIndexForTag(b->property("Tag").toInt()) : -1;
      if (index >= 0)
        b->setChecked(OptionFlags[static_cast<size_t>(index)] != 0);
    }
    // The enum value doubles as the number of the edit field, here and in EditChange, so the two
    // numberings must stay equal. The JPEG quality is not listed because it was set above.
    for (SettingsField f : {SettingsField::NetInitRandom, SettingsField::PngCompression, SettingsField::HistoMinPercent,
                            SettingsField::HistoMaxPercent, SettingsField::AutoFilterSigma,
                            SettingsField::FFTOuterMargin, SettingsField::HotPixelSigma})
      edits_[static_cast<size_t>(f)]->setText(QString::fromStdString(SettingsFieldText(f)));
    checkBoxes_[13]->setEnabled(CpuHasMMX || CpuHasSSE || CpuHasSSE2);
    checkBoxes_[14]->setEnabled(ProcessorCount() > 1);
    // Caught here and not left to RunGuarded, so that sizing, centring and above all the final
    // ready_ = true still happen.
    try {
      Translate();
    } catch (...) {
      // A damaged language file leaves the rest untranslated.
    }
    // Comes after the translation, because translated captions can need a different width, and
    // before centring, which depends on the final size.
    adjustSize();
    CentreOnScreen(this);
  }
  ready_ = true;
}

void TForm33::Translate() {
  if (!LangActive)
    return;
  // 769 is SettingsTextId(0, 0), the dialog's own entry without sub-keys.
  SetTitleFromLanguage(this, 769);
  SetCaptionFromLanguage(Button1, 525057, true);
  SetCaptionFromLanguage(Button2, 84542209, true);
  TranslateFormByTable(this, TranslationTable());
  // Tabs count from 0, the text ids from 1.
  for (int p = 1; p <= 6; ++p)
    SetCaptionFromLanguage(PageControl1->widget(p - 1), SettingsTextId(PageIds, p));
}

void TForm33::CheckBoxClick(QCheckBox *box) {
  const int tag = box->property("Tag").toInt();
  const bool on = box->isChecked();
  // Stored before the ready_ test, so it also happens while FormShow sets the boxes; there the box
  // has just been set from the stored option.
  SetOptionByTag(tag, on ? 1 : 0);
  if (!ready_)
    return;
  switch (tag) {
  case 40:
    // The caption depends on this option, so every open image window gets a new one at once.
    for (int slot = 1; slot <= SlotLimit; ++slot)
      if (SlotHasWindow[static_cast<size_t>(slot)])
        UpdateWindowCaption(slot);
    break;
  case 50:
    // Applied first, because the status text below is built from the CPU flags as they stand after
    // this call. That text is written only when the option is switched on, and the processor count
    // shown is at least 1.
    ApplyVectorOption(on);
    if (on)
      if (TMainForm *main = MainForm())
        if (QLabel *panel = main->StatusPanel(0))
          panel->setText(QString::fromStdString(
              ProcessorStatusText(CpuHasMMX, CpuHasSSE, CpuHasSSE2, std::max(ProcessorCount(), 1))));
    break;
  case 51:
    ApplyMultiCoreOption(on);
    break;
  case 52:
    // Qt paints every widget through a back buffer; the choice is kept on the windows for
    // whatever paints them directly.
    for (int slot = 1; slot <= SlotLimit; ++slot)
      if (TMDIChild *w = SlotWindow(slot))
        w->ScrollBox1()->setProperty("DoubleBuffered", on);
    break;
  case 53:
    // No value is passed, unlike in the neighbouring cases; the choice has already been stored at
    // the top of the method.
    ApplyMemoryDisplayOption();
    break;
  case 54:
    if (TMainToolBar *toolBar = MainToolBar())
      toolBar->MakeHoverImages(on);
    break;
  default:
    break;
  }
}

void TForm33::RadioGroupClick(int group, int item) {
  // The group's tag is the option key and the item number its value. The switch below then
  // converts the item into the setting the program works with, which need not be the same number.
  SetOptionByTag(groups_[static_cast<size_t>(group)]->property("Tag").toInt(), item);
  if (!ready_)
    return;
  switch (group) {
  case 1:
    FitsSaveFormat = FitsFormatOfItem(item);
    break;
  case 2:
    FitsExtension = FitsExtensionOfItem(item);
    break;
  case 3:
    SetInterpolationMethod(MethodOfInterpolationItem(item));
    break;
  default:
    break;
  }
}

void TForm33::EditChange(int n) {
  // Without this, the texts FormShow enters would be applied as if typed.
  if (!ready_)
    return;
  // Runs after every change of the text, so half-typed numbers and an empty field arrive here too.
  ApplySettingsFieldText(static_cast<SettingsField>(n), edits_[static_cast<size_t>(n)]->text().toStdString());
}

void TForm33::Button1Click() {
  QFileDialog dialog(this);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Any name is accepted: the user only has to open the folder.
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(QStringLiteral("Universeller Neuronal Network Filter (*.nnf)"));
  KeepFileDialogReadable(dialog);
  if (!NNFolder.empty())
    dialog.setDirectory(QString::fromStdString(NNFolder));
  // The name field shows an instruction in place of a file name. That gives the dialog a name to
  // accept, so the user can confirm without choosing a file.
  dialog.selectFile(QString::fromStdString(GetLangText(17302273, "In den Ordner wechseln und Öffnen klicken")));
  const FolderScript &script = FolderScriptHook();
  // A script that has been set answers in place of the user; otherwise the dialog is shown.
  const bool accepted = script ? script(dialog) : dialog.exec() == QDialog::Accepted;
  if (!accepted || dialog.selectedFiles().isEmpty())
    return;
  // Only the folder counts: from "/data/filters/some name" the last part is cut off and
  // "/data/filters" is kept, whether or not such a file exists.
  NNFolder = QFileInfo(dialog.selectedFiles().first()).absolutePath().toStdString();
  // Called after NNFolder has its new value, so that the rebuilt menus can use it.
  if (SettingsDialogHooks().rebuildNeuralMenus)
    SettingsDialogHooks().rebuildNeuralMenus();
}

void TForm33::Button2Click() {
  ChooseOwnPalette(this);
}

TForm33 *SettingsDialog() {
  return ToolFormAs<TForm33>(33);
}

void ShowSettingsDialog() {
  TForm33 *dialog = SettingsDialog();
  if (!dialog)
    return;
  // A dialog already open is only brought to the front. FormShow does not run then, so its fields
  // are not read again.
  if (dialog->isVisible()) {
    dialog->raise();
    dialog->activateWindow();
    return;
  }
  FadeInForm(dialog);
}

void AskJpegQuality() {
  const std::string caption =
      CaptionWithoutAmpersand(QString::fromStdString(GetLangText(84017921, "JPEG Qualität:"))).toStdString();
  // The current quality is offered as the default answer, and JpegQualityFromAnswer turns the
  // reply into the new value.
  JpegQuality = JpegQualityFromAnswer(InputBoxDialog(caption, "1..100", std::to_string(JpegQuality)));
  // A hidden dialog needs no update, since FormShow sets this field at every show. In a visible
  // one, a changed text also passes through EditChange like a typed value.
  if (TForm33 *dialog = SettingsDialog(); dialog && dialog->isVisible())
    dialog->Edit(1)->setText(QString::number(JpegQuality));
}

} // namespace quenlith
