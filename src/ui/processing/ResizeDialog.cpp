// TForm8: the resize dialog "Bildgröße ändern".
#include "ui/processing/ResizeDialog.h"

#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/MainMenus.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <QPointer>

#include <climits>
#include <filesystem>
#include <memory>

namespace quenlith {

namespace {

// Asks for a new image size, either as factors or as pixel counts, and on "&OK" passes it as a
// TResizeRequest to RunResizeCommand. The same two edit fields serve both tabs: the shared
// ResizeDialog state holds both pairs of values, and TabControl1Change writes the pair of the
// current tab into the fields. Typing takes the opposite way through Edit2Change, which may fill
// in the partner field, stores the numbers and refreshes which options are enabled.
// ResizeDialog.Slot must name the image before the window is shown. Hiding stores the choices in
// the settings, from which FirstShow restores them.
constexpr int FormNumber = 8;
constexpr const char *QngFilter = "Quenlith Größenverhältnis|*.qng";

QString Q(const std::string &s) {
  return QString::fromStdString(s);
}
std::string S(const QString &s) {
  return s.toStdString();
}
// Removes the menu ampersands from a caption so that it can stand in the history text.
std::string Plain(const QString &caption) {
  QString t = caption;
  t.remove(QLatin1Char('&'));
  return S(t);
}

void SetTag(QWidget *w, int tag) {
  w->setProperty("Tag", tag);
}

// Yields 0 for slot 0, a negative slot or an unused one. The test for a positive slot comes first
// and also guards the unsigned index.
int SlotWidth(int slot) {
  return slot > 0 && IsUsedSlot(slot) ? SlotImage[static_cast<std::size_t>(slot)].Width : 0;
}
int SlotHeight(int slot) {
  return slot > 0 && IsUsedSlot(slot) ? SlotImage[static_cast<std::size_t>(slot)].Height : 0;
}

} // namespace

// Empty by default, which makes ChooseFile run the dialog itself. One script serves all dialogs of
// this class until it is replaced.
TForm8::FileScript &TForm8::FileDialogScript() {
  static FileScript script;
  return script;
}

TForm8::TForm8(QWidget *parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("Form8"));
  setWindowTitle(QStringLiteral("Bildgröße ändern"));

  TabControl1 = new QTabBar(this);
  TabControl1->setObjectName(QStringLiteral("TabControl1"));
  TabControl1->addTab(QStringLiteral("Faktor"));
  TabControl1->addTab(QStringLiteral("Pixelanzahl"));

  auto *fields = new QWidget(this);
  auto *grid = new QGridLayout(fields);
  Label1 = new QLabel(QStringLiteral("Horizontal"), fields);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label2 = new QLabel(QStringLiteral("Vertikal"), fields);
  Label2->setObjectName(QStringLiteral("Label2"));
  Edit1 = new QLineEdit(QStringLiteral("1.0"), fields);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setProperty("Tag", 1);
  Edit2 = new QLineEdit(QStringLiteral("1.0"), fields);
  Edit2->setObjectName(QStringLiteral("Edit2"));
  Edit2->setProperty("Tag", 2);
  CheckBox1 = new QCheckBox(fields);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  CheckBox1->setChecked(true);
  Label3 = new QLabel(QStringLiteral("Proportion"), fields);
  Label3->setObjectName(QStringLiteral("Label3"));
  Label4 = new QLabel(QStringLiteral("erhalten"), fields);
  Label4->setObjectName(QStringLiteral("Label4"));
  grid->addWidget(Label1, 0, 0);
  grid->addWidget(Edit1, 0, 1);
  grid->addWidget(Label2, 1, 0);
  grid->addWidget(Edit2, 1, 1);
  auto *keep = new QVBoxLayout;
  keep->addWidget(Label3);
  keep->addWidget(Label4);
  grid->addWidget(CheckBox1, 0, 2, 2, 1);
  grid->addLayout(keep, 0, 3, 2, 1);

  RadioGroup1 = new QGroupBox(QStringLiteral("Interpolation"), this);
  RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
  auto *kernels = new QGridLayout(RadioGroup1);
  // The position in KernelItems is the method number itself, so Kernel() and SetKernel() convert
  // between button and number without a table.
  for (int k = 0; k < MethodCount; ++k) {
    auto *item = new QRadioButton(QString::fromUtf8(InterpolationMethodNames[static_cast<std::size_t>(k)]), RadioGroup1);
    item->setObjectName(QStringLiteral("RadioGroup1Item%1").arg(k));
    KernelItems[static_cast<std::size_t>(k)] = item;
    // Two columns, filled down the first one first.
    kernels->addWidget(item, k % 3, k / 3);
  }
  // Gives the group a checked button from the start; FirstShow replaces the choice with the stored
  // one.
  SetKernel(MethodBicubic);

  CheckBox2 = new QCheckBox(QStringLiteral("Anti Moiré"), this);
  CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
  CheckBox2->setChecked(true);
  // Both options start disabled and are released by ApplyEnableRules once a size is known.
  CheckBox2->setEnabled(false);
  CheckBox3 = new QCheckBox(QStringLiteral("Kasten Funktion (verkleinern)"), this);
  CheckBox3->setObjectName(QStringLiteral("CheckBox3"));
  CheckBox3->setEnabled(false);

  OpenBtn = new QToolButton(this);
  OpenBtn->setObjectName(QStringLiteral("OpenBtn"));
  OpenBtn->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
  SetPlainToolTip(OpenBtn, QStringLiteral("Bildskalierung öffnen"));
  SaveBtn = new QToolButton(this);
  SaveBtn->setObjectName(QStringLiteral("SaveBtn"));
  SaveBtn->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  SetPlainToolTip(SaveBtn, QStringLiteral("Bildskalierung speichern"));
  Button1 = new QPushButton(QStringLiteral("&OK"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setDefault(true);
  Button2 = new QPushButton(QStringLiteral("&Abbrechen"), this);
  Button2->setObjectName(QStringLiteral("Button2"));

  // Tags for TranslateFormByTags. The tabs, the kernel buttons and the tool tips have none, and
  // FirstShow sets their texts one by one.
  SetTag(Button1, 262);
  SetTag(Button2, 518);
  SetTag(RadioGroup1, 1807);
  SetTag(Label1, 783);
  SetTag(Label2, 1039);
  SetTag(Label3, 1551);
  SetTag(Label4, 1295);
  SetTag(CheckBox2, 3343);
  SetTag(CheckBox3, 4111);

  auto *buttons = new QHBoxLayout;
  buttons->addWidget(OpenBtn);
  buttons->addWidget(SaveBtn);
  buttons->addStretch();
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(TabControl1);
  layout->addWidget(fields);
  layout->addWidget(RadioGroup1);
  layout->addWidget(CheckBox2);
  layout->addWidget(CheckBox3);
  layout->addLayout(buttons);

  const auto guarded = [this](void (TForm8::*handler)()) {
    return [this, handler] { RunGuarded([this, handler] { (this->*handler)(); }); };
  };
  // Connected after the tabs exist, because adding the first one already emits currentChanged.
  // settingTexts_ holds the handler back while code switches the tab.
  connect(TabControl1, &QTabBar::currentChanged, this, [this] {
    if (!settingTexts_)
      RunGuarded([this] { TabControl1Change(); });
  });
  // Only what the user types runs the handler; texts the dialog sets never do.
  for (QLineEdit *field : {Edit1, Edit2})
    connect(field, &QLineEdit::textEdited, this, [this, field] { RunGuarded([this, field] { Edit2Change(field, true); }); });
  // clicked, unlike toggled, is not emitted by setChecked, so the program can set these boxes
  // without running the handlers.
  connect(CheckBox1, &QCheckBox::clicked, this, guarded(&TForm8::CheckBox1Click));
  connect(CheckBox3, &QCheckBox::clicked, this, guarded(&TForm8::CheckBox3Click));
  connect(OpenBtn, &QToolButton::clicked, this, guarded(&TForm8::OpenBtnClick));
  connect(SaveBtn, &QToolButton::clicked, this, guarded(&TForm8::SaveBtnClick));
  connect(Button1, &QPushButton::clicked, this, guarded(&TForm8::Button1Click));
  connect(Button2, &QPushButton::clicked, this, guarded(&TForm8::Button2Click));
}

// Reads the checked button even while the group is disabled. Bicubic is the answer if no button is
// checked.
int TForm8::Kernel() const {
  for (int k = 0; k < MethodCount; ++k)
    if (KernelItems[static_cast<std::size_t>(k)]->isChecked())
      return k;
  return MethodBicubic;
}

// A number outside the list is ignored and the present choice stays, which covers unsuitable
// values from the settings or a file.
void TForm8::SetKernel(int kernel) {
  if (kernel >= 0 && kernel < MethodCount)
    KernelItems[static_cast<std::size_t>(kernel)]->setChecked(true);
}

bool TForm8::PixelTab() const {
  return TabControl1->currentIndex() == 1;
}

// Read from the slot at every call, so the size follows the image the dialog currently refers to;
// it is 0 once that slot is unused.
int TForm8::ImageWidth() const {
  return SlotWidth(ResizeDialog.Slot);
}
int TForm8::ImageHeight() const {
  return SlotHeight(ResizeDialog.Slot);
}

// Leaves settingTexts_ false whatever it was before. Code that needs the flag for longer must
// therefore not call this in between.
void TForm8::SetFieldText(QLineEdit *field, const QString &text) {
  settingTexts_ = true;
  field->setText(text);
  settingTexts_ = false;
}

// Changes the box alone: the fields and the stored numbers stay as they are, because
// CheckBox1Click does not run.
void TForm8::SetKeepProportion(bool on) {
  CheckBox1->setChecked(on);
}

// ---- Showing and hiding ----

void TForm8::FirstShow() {
  TResizeDialogState &d = ResizeDialog;
  // Both pairs start neutral, the image's own size and factor 1. The stored values below replace
  // one pair, so the other tab still opens with sensible numbers.
  d.PixelWidth = ImageWidth();
  d.PixelHeight = ImageHeight();
  d.FactorX = d.FactorY = 1.0;
  SetPlainToolTip(OpenBtn, Q(GetLangText(2322, "Bildskalierung öffnen")));
  SetKernel(ResizeKernelChoice);
  // Without the flag, switching the tab would run TabControl1Change before the stored values have
  // been read.
  settingTexts_ = true;
  // Bit 0 selects the tab and bit 1 the proportion box: 3 means pixel counts with the proportion
  // kept, 2 factors with the proportion kept.
  TabControl1->setCurrentIndex(ResizeModeBits & 1);
  settingTexts_ = false;
  SetKeepProportion((ResizeModeBits & 2) != 0);
  // The two stored values have no unit of their own. The tab bit decides whether they are pixel
  // counts, limited here to 0 up to INT_MAX, or factors.
  if (ResizeModeBits & 1) {
    d.PixelWidth = SafeRoundToInt(ResizeValue1, 0, INT_MAX);
    d.PixelHeight = SafeRoundToInt(ResizeValue2, 0, INT_MAX);
  } else {
    d.FactorX = ResizeValue1;
    d.FactorY = ResizeValue2;
  }
  // With a language file: its captions (each only when the file has the text).
  SetTitleFromLanguage(this, 197121);
  TabControl1->setTabText(0, Q(GetLangText(271, "Faktor")));
  TabControl1->setTabText(1, Q(GetLangText(527, "Pixelanzahl")));
  // The text numbers of the first five kernels are 256 apart, from 2063 to 3087. One step further
  // would give 3343, which CheckBox2 uses, so "NoHalo" has a number of its own below.
  for (int k = 0; k < 5; ++k)
    SetCaptionFromLanguage(KernelItems[static_cast<std::size_t>(k)], static_cast<std::uint32_t>(2063 + 256 * k));
  KernelItems[MethodNoHalo]->setText(Q(GetLangText(4367, "NoHalo")));
  SetPlainToolTip(SaveBtn, Q(GetLangText(2578, "Bildskalierung speichern")));
  TranslateFormByTags(this);
  // Resized after the last caption is set and before centring, which needs the final size.
  adjustSize();
  CentreOnScreen(this);
}

void TForm8::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  RunGuarded([this] {
    if (ConsumeFirstShow(FormNumber))
      FirstShow();
    // FirstShow fills the state but not the fields, so this call has to follow it. On later
    // openings it shows the values kept from the last use against the current image.
    TabControl1Change();
  });
}

// Runs for "&Abbrechen" as well as "&OK", so the choices are remembered either way.
void TForm8::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  ResizeKernelChoice = Kernel();
  // The same two bits FirstShow reads: proportion kept on the factor tab gives 2 + 0 = 2.
  ResizeModeBits = 2 * (CheckBox1->isChecked() ? 1 : 0) + (PixelTab() ? 1 : 0);
  // A field that is no number keeps what was stored before it; "&OK" reports it.
  double v = 0.0;
  if (!TryStrToFloatAnySep(S(Edit1->text()), v))
    return;
  // Stored before the second field is looked at, so a bad second field keeps just its own old
  // value, while a bad first field keeps both.
  ResizeValue1 = v;
  if (TryStrToFloatAnySep(S(Edit2->text()), v))
    ResizeValue2 = v;
}

// ---- Fields and options ----

void TForm8::ApplyEnableRules() {
  const TResizeDialogState &d = ResizeDialog;
  const TResizeEnables e = ResizeEnableRules(PixelTab(), d.PixelWidth, d.PixelHeight, d.FactorX, d.FactorY,
                                             ImageWidth(), ImageHeight(), CheckBox3->isChecked());
  CheckBox2->setEnabled(e.AntiMoire);
  CheckBox3->setEnabled(e.Box);
  RadioGroup1->setEnabled(e.Kernels);
}

void TForm8::TabControl1Change() {
  const TResizeDialogState &d = ResizeDialog;
  if (PixelTab()) {
    // Clears the box when the stored pair does not match the image, but does not check it when it
    // does. For an image of 1000 x 800, a stored 500 x 300 clears it because the matching height
    // would be 400.
    if (d.PixelHeight != ProportionalHeight(d.PixelWidth, ImageWidth(), ImageHeight()))
      SetKeepProportion(false);
    SetFieldText(Edit1, QString::number(d.PixelWidth));
    SetFieldText(Edit2, QString::number(d.PixelHeight));
  } else {
    // An exact comparison suffices, since linked factors are set from one and the same number.
    if (d.FactorX != d.FactorY)
      SetKeepProportion(false);
    // Setting the fields does not run Edit2Change, so the stored factors keep their full precision
    // instead of being read back from the formatted text.
    SetFieldText(Edit1, Q(FormatGeneral(d.FactorX, 10)));
    SetFieldText(Edit2, Q(FormatGeneral(d.FactorY, 10)));
  }
  ApplyEnableRules();
}

// Handles both fields, with field naming the one that changed. The partner is filled in first, so
// the parsing below sees the finished pair.
void TForm8::Edit2Change(QLineEdit *field, bool typed) {
  TResizeDialogState &d = ResizeDialog;
  const bool pixels = PixelTab();
  const bool first = field == Edit1;
  // Index 0 belongs to the factor tab and 1 to the pixel tab; the value 1 stands for Edit1 and 2
  // for Edit2. CheckBox1Click uses it to decide which field leads.
  if (typed)
    d.TypedField[pixels ? 1 : 0] = first ? 1 : 2;
  if (CheckBox1->isChecked()) {
    QLineEdit *other = first ? Edit2 : Edit1;
    if (pixels) {
      int v = 0;
      // A text that is no whole number, such as an empty field during typing, leaves the partner
      // as it was.
      if (TryStrToInt(S(field->text()), v)) {
        const int w = ImageWidth(), h = ImageHeight();
        SetFieldText(other, QString::number(first ? ProportionalHeight(v, w, h) : ProportionalWidth(v, w, h)));
      }
    } else {
      // Equal factors keep the proportion, so the text is copied as it stands, even when it is not
      // yet a number.
      SetFieldText(other, field->text());
    }
  }
  // Wrapped in a lambda so that a return ends the parsing only and ApplyEnableRules still runs.
  // The first number is stored before the second is tried: "800" with an empty second field sets
  // the width to 800 and keeps the old height.
  [&] {
    if (pixels) {
      int w = 0, h = 0;
      if (!TryStrToInt(S(Edit1->text()), w))
        return;
      d.PixelWidth = w;
      if (!TryStrToInt(S(Edit2->text()), h))
        return;
      d.PixelHeight = h;
    } else {
      double x = 0, y = 0;
      if (!TryStrToFloatAnySep(S(Edit1->text()), x))
        return;
      d.FactorX = x;
      if (!TryStrToFloatAnySep(S(Edit2->text()), y))
        return;
      d.FactorY = y;
    }
  }();
  ApplyEnableRules();
}

// Unchecking changes no value. Checking recomputes the field that was not typed last, so the
// user's own entry survives.
void TForm8::CheckBox1Click() {
  if (!CheckBox1->isChecked())
    return;
  TResizeDialogState &d = ResizeDialog;
  if (PixelTab()) {
    const int w = ImageWidth(), h = ImageHeight();
    int v = 0;
    // On this tab any record other than 1 lets the height lead. If the leading text is no whole
    // number, the state and both fields stay unchanged.
    if (d.TypedField[1] == 1) {
      if (!TryStrToInt(S(Edit1->text()), v))
        return;
      d.PixelWidth = v;
      d.PixelHeight = ProportionalHeight(v, w, h);
      // The field is rewritten only if its text really differs, which spares its cursor and undo
      // history.
      if (Edit2->text() != QString::number(d.PixelHeight))
        SetFieldText(Edit2, QString::number(d.PixelHeight));
    } else {
      if (!TryStrToInt(S(Edit2->text()), v))
        return;
      d.PixelHeight = v;
      d.PixelWidth = ProportionalWidth(v, w, h);
      if (Edit1->text() != QString::number(d.PixelWidth))
        SetFieldText(Edit1, QString::number(d.PixelWidth));
    }
  } else {
    if (d.TypedField[0] == 1)
      SetFieldText(Edit2, Edit1->text());
    else
      SetFieldText(Edit1, Edit2->text());
    double v = 0.0;
    // By now both fields hold the same text, so one parse serves both factors. If it fails the
    // stored factors remain.
    if (TryStrToFloatAnySep(S(Edit1->text()), v))
      d.FactorX = d.FactorY = v;
  }
  ApplyEnableRules();
}

// The box function takes the place of both the kernel choice and "Anti Moiré", so checking it
// disables the two. Their selections are kept and count again when it is unchecked.
void TForm8::CheckBox3Click() {
  CheckBox2->setEnabled(!CheckBox3->isChecked());
  RadioGroup1->setEnabled(CheckBox2->isEnabled());
}

// ---- ".qng" files ----

bool TForm8::ChooseFile(bool save, QString &name) {
  // The tool tip of the button serves as title and is already translated.
  QFileDialog dialog(this, save ? SaveBtn->toolTip() : OpenBtn->toolTip());
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  KeepFileDialogReadable(dialog);
  dialog.setNameFilters(QtNameFilters(QngFilter));
  dialog.setDefaultSuffix(QStringLiteral("qng"));
  // Opening and saving each preselect their own last name.
  const QString &last = save ? lastSaveName_ : lastOpenName_;
  if (!last.isEmpty())
    dialog.selectFile(last);
  // A script, when set, decides acceptance instead of the user. name is written only after an
  // accepted, non-empty selection.
  const bool ok = FileDialogScript() ? FileDialogScript()(dialog) : dialog.exec() == QDialog::Accepted;
  const QStringList files = dialog.selectedFiles();
  if (!ok || files.isEmpty())
    return false;
  name = files.first();
  return true;
}

void TForm8::OpenBtnClick() {
  QString name;
  if (!ChooseFile(false, name))
    return;
  TQngSettings s;
  std::string problem;
  // The file is read into a separate struct first, so a failure is reported before any control has
  // changed.
  if (!ReadQngFile(S(name), s, problem)) {
    MessageDialog("Fehler: " + S(name) + "\n" + problem, DialogKind::Error);
    return;
  }
  // Must precede the fields: with the proportion kept, the Edit2Change call below would recompute
  // the horizontal value from the vertical one and discard what the file says.
  SetKeepProportion(false);
  // Keeps TabControl1Change from showing the old stored pair of the new tab. The flag is released
  // before SetFieldText, which would clear it anyway.
  settingTexts_ = true;
  TabControl1->setCurrentIndex(s.PixelTab ? 1 : 0);
  settingTexts_ = false;
  SetFieldText(Edit1, Q(s.Horizontal));
  // The vertical field arrives as typed would, but without counting as typed.
  SetFieldText(Edit2, Q(s.Vertical));
  // Parses both fields into the state. Passing false leaves the record of the field last typed as
  // it was.
  Edit2Change(Edit2, false);
  // A file without a kernel line leaves the kernel and "Anti Moiré" as they are, whereas one
  // without a box line clears the box option.
  if (s.KernelLineRead) {
    SetKernel(s.Kernel);
    CheckBox2->setChecked(s.AntiMoire);
  }
  CheckBox3->setChecked(s.HasBoxLine && s.Box);
  // Edit2Change has applied the rules already, but with the old state of the box option, so they
  // are applied again.
  ApplyEnableRules();
  lastSaveName_ = name;
}

void TForm8::SaveBtnClick() {
  double x = 0.0, y = 0.0;
  // Both values must be positive numbers before a file name is asked for; otherwise the button
  // does nothing. The form !(x > 0.0) also turns away NaN.
  if (!TryStrToFloatAnySep(S(Edit1->text()), x) || !TryStrToFloatAnySep(S(Edit2->text()), y) || !(x > 0.0) ||
      !(y > 0.0))
    return;
  QString name;
  if (!ChooseFile(true, name))
    return;
  const std::string target = QngFileName(S(name));
  // The dialog asked about the name it showed; a name whose extension was replaced is
  // asked about here.
  std::error_code ec;
  // The file is looked up only if QngFileName changed the name. With the error code, a failed
  // lookup counts as not existing instead of throwing.
  if (target != S(name) && std::filesystem::exists(target, ec) &&
      MessageDialog(target + " existiert bereits.\nSoll die Datei ersetzt werden?", DialogKind::Confirmation,
                    DialogButtons::YesNo) != DialogAnswer::Yes)
    return;
  TQngSettings s;
  s.PixelTab = PixelTab();
  // The texts are written as they stand in the fields, not as parsed numbers.
  s.Horizontal = S(Edit1->text());
  s.Vertical = S(Edit2->text());
  s.Kernel = Kernel();
  s.AntiMoire = CheckBox2->isChecked();
  s.Box = CheckBox3->isChecked();
  if (!WriteQngFile(target, s)) {
    MessageDialog("Fehler beim Schreiben von " + target, DialogKind::Error);
    return;
  }
  lastOpenName_ = Q(target);
  lastSaveName_ = Q(target);
}

// ---- "&OK" and "&Abbrechen" ----

TResizeRequest TForm8::ReadRequest(bool &go) const {
  TResizeRequest r;
  r.Slot = ResizeDialog.Slot;
  r.PixelTab = PixelTab();
  double second = 0.0;
  // Number fields raise the conversion error, as typed numbers do everywhere; an empty
  // field stops the command quietly.
  const auto number = [](const QLineEdit *field) {
    // Spaces alone count as empty and give 0, which raises no error.
    const std::string text = S(field->text().trimmed());
    return text.empty() ? 0.0 : StrToFloatAnySep(text);
  };
  const auto integer = [](const QLineEdit *field) {
    const std::string text = S(field->text().trimmed());
    return text.empty() ? 0 : StrToInt(text);
  };
  if (r.PixelTab) {
    // The second field is parsed only when the first is usable. An empty, zero or negative width
    // thus stops the command without an error about the height.
    r.Width = integer(Edit1);
    if (r.Width >= 1)
      r.Height = integer(Edit2);
    second = r.Height;
  } else {
    r.FactorX = number(Edit1);
    if (r.FactorX > 0.0)
      r.FactorY = number(Edit2);
    second = r.FactorY;
  }
  // Testing the second value covers both fields, provided a new request starts with Height and
  // FactorY not above 0, since they are filled in only after the first value has passed.
  go = second > 0.0;
  r.Kernel = Kernel();
  r.AntiMoire = CheckBox2->isChecked();
  r.Box = CheckBox3->isChecked();
  // The history takes captions in the current language together with the typed text, for instance
  // "Horizontal 0.5". An option that is disabled is left out even if it is checked.
  r.History.push_back(Plain(windowTitle()));
  r.History.push_back(Plain(TabControl1->tabText(TabControl1->currentIndex())));
  r.History.push_back(Plain(Label1->text()) + " " + S(Edit1->text()));
  r.History.push_back(Plain(Label2->text()) + " " + S(Edit2->text()));
  if (RadioGroup1->isEnabled())
    r.History.push_back(Plain(RadioGroup1->title()) + " " +
                        Plain(KernelItems[static_cast<std::size_t>(r.Kernel)]->text()));
  if (CheckBox2->isEnabled() && r.AntiMoire)
    r.History.push_back(Plain(CheckBox2->text()));
  if (CheckBox3->isEnabled() && r.Box)
    r.History.push_back(Plain(CheckBox3->text()));
  return r;
}

void TForm8::Button1Click() {
  // Hidden first, so hideEvent stores the choices even if the reading below fails. The widgets
  // keep their contents while hidden and can still be read.
  hide();
  bool go = false;
  const TResizeRequest r = ReadRequest(go);
  if (!go || !IsUsedSlot(r.Slot) || r.Slot <= 0)
    return;
  // Another image may have become active while the dialog was open, so the window of the requested
  // slot is brought to the front again.
  if (TMDIChild *window = SlotWindow(r.Slot))
    if (TMainForm *main = MainForm(); main && main->MdiArea())
      main->MdiArea()->setActiveSubWindow(window);
  // The activation may not have worked, for instance when the slot has no window. The command then
  // stops rather than run with another image active.
  if (ActiveSlot() != r.Slot)
    return;
  RunResizeCommand(r);
}

void TForm8::Button2Click() {
  hide();
}

// ---- Creation and the menu item ----

QWidget *CreateResizeDialog(QWidget *mainWindow) {
  return new TForm8(mainWindow);
}

void Bildgrendern1Click(QAction *item) {
  // Set before the dialog is created or shown, because showEvent reads the image size through it.
  // An open dialog is pointed at the new image in the same way.
  ResizeDialog.Slot = ActiveSlot();
  if (ResizeDialog.Slot > 0 && EnsureToolForm(FormNumber))
    if (auto *dialog = ToolFormAs<TForm8>(FormNumber)) {
      // A dialog already open shows the stored values against the new image.
      if (dialog->isVisible())
        dialog->TabControl1Change();
      FadeInForm(dialog);
      dialog->raise();
      dialog->activateWindow();
    }
  // item may be null, for callers without a menu action; the command then runs without an entry
  // among the last functions.
  if (item)
    AddLastFunction(item);
}

void InstallResizeCommand(TMainForm &form) {
  // The callback captures this holder because the action does not exist until AddMenuCommand
  // returns. The inner QPointer becomes null when the action is deleted.
  auto item = std::make_shared<QPointer<QAction>>();
  *item = AddMenuCommand(
      EditMenu(form), "Bildgrendern1", QStringLiteral("Bildgr&öße ändern"), [item] { Bildgrendern1Click(*item); },
      QKeySequence(Qt::CTRL | Qt::Key_G));
  InsertEditItem(form, *item);
}

} // namespace quenlith
