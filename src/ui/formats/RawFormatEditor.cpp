// TForm24: "Eigene RAW Formate erstellen" (tool window 24).
#include "ui/formats/RawFormatEditor.h"

#include "core/Language.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "formats/UserRaw.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/FileCommands.h"
#include "ui/frame/MainForm.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <vector>

namespace quenlith {

namespace {

// Edits the table of user-defined RAW formats, one tab per entry. ShowRawFormat copies an entry
// into the controls, and each change in a control goes straight back into the shared table through
// StoreRawFormat, so an edit takes effect before it is saved. The flag storing_ keeps the two
// directions apart while the controls are being filled. Writing to a definition file is a separate
// step, taken with the save button or in answer to the question KeepUnsavedFormats asks when this
// window or the main window closes. Closing this window also rebuilds the extension list and the
// filter of the open dialog.
QString Q(const std::string &s) {
  return QString::fromStdString(s);
}

QLabel *Caption(const QString &text, QWidget *parent) {
  auto *label = new QLabel(parent);
  SetPlainCaption(label, text);
  return label;
}

// The hint of a control: the language file's text of id, else the German one.
void Hint(QWidget *w, std::uint32_t id, const char *german) {
  const QString text = DisplayText(GetLangText(id, german));
  // An empty text leaves the present tool tip alone, so a control may be passed with an empty
  // German text when only a translation can supply one.
  if (!text.isEmpty())
    SetPlainToolTip(w, text);
}

} // namespace

void RegisterRawFormatEditor() {
  RegisterToolForm(
      RawFormatEditorNumber, [] { return static_cast<QWidget *>(new TForm24); }, false);
}

TForm24::TForm24(QWidget *parent) : QWidget(parent, Qt::Dialog | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("Form24"));
  setWindowTitle(QStringLiteral("Eigene RAW Formate erstellen"));

  TabControl1 = new QTabBar(this);
  TabControl1->setObjectName(QStringLiteral("TabControl1"));
  // The tabs carry the format numbers from 1 to RawFormatCount, which are also the indexes used in
  // RawFormats; index 0 is not reached from this window.
  for (int n = 1; n <= RawFormatCount; ++n)
    TabControl1->addTab(QString::number(n));

  const auto edit = [this](const char *name) {
    auto *e = new QLineEdit(this);
    e->setObjectName(QLatin1String(name));
    return e;
  };
  Edit1 = edit("Edit1");
  Edit2 = edit("Edit2");
  Edit3 = edit("Edit3");
  Edit4 = edit("Edit4");
  Edit5 = edit("Edit5");
  // The user cannot type here; the name comes from the file dialog. Setting it still emits
  // textChanged, so it is stored like typed text.
  Edit5->setReadOnly(true);
  ComboBox1 = new QComboBox(this);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  ComboBox1->addItems({QStringLiteral("8"), QStringLiteral("16")});
  ComboBox2 = new QComboBox(this);
  ComboBox2->setObjectName(QStringLiteral("ComboBox2"));
  ComboBox2->addItems({QStringLiteral("Intel"), QStringLiteral("Win")});
  CheckBox1 = new QCheckBox(this);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  SetPlainCaption(CheckBox1, QStringLiteral("Dieses Raw Format verwenden"));
  CheckBox2 = new QCheckBox(this);
  CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
  SetPlainCaption(CheckBox2, QStringLiteral("Farbinterpolation"));
  const auto tool = [this](const char *name, QStyle::StandardPixmap icon) {
    auto *b = new QToolButton(this);
    b->setObjectName(QLatin1String(name));
    b->setIcon(style()->standardIcon(icon));
    b->setAutoRaise(true);
    return b;
  };
  OpenBtn = tool("OpenBtn", QStyle::SP_DirOpenIcon);
  SpeedButton1 = tool("SpeedButton1", QStyle::SP_DialogOpenButton);
  SaveBtn = tool("SaveBtn", QStyle::SP_DialogSaveButton);
  Hint(Edit1, 2827, "Muss für die 5 Formate unterschiedlich sein!");
  Hint(SpeedButton1, 3339, "RAW Format laden");
  Hint(SaveBtn, 3595, "Die Einstellungen für dieses Format speichern");
  Button1 = new QPushButton(this);
  Button1->setObjectName(QStringLiteral("Button1"));
  SetPlainCaption(Button1, QStringLiteral("Fenster schliessen"));

  auto *grid = new QGridLayout;
  int row = 0;
  // Puts one label and field in the next grid row, with an optional third widget behind them. The
  // check boxes placed directly below advance the same row counter and span all three columns.
  const auto line = [&](const QString &label, QWidget *field, QWidget *after = nullptr) {
    grid->addWidget(Caption(label, this), row, 0);
    grid->addWidget(field, row, 1);
    if (after)
      grid->addWidget(after, row, 2);
    ++row;
  };
  line(QStringLiteral("Dateierweiterung"), Edit1);
  line(QStringLiteral("Headerlänge"), Edit2, Caption(QStringLiteral("Bytes"), this));
  line(QStringLiteral("Bildbreite"), Edit3);
  line(QStringLiteral("Bildhöhe"), Edit4);
  line(QStringLiteral("Bits pro Pixel"), ComboBox1);
  line(QStringLiteral("Byte Reihenfolge"), ComboBox2);
  grid->addWidget(CheckBox2, row++, 0, 1, 3);
  line(QStringLiteral("*.qcm Datei"), Edit5, OpenBtn);
  grid->addWidget(CheckBox1, row++, 0, 1, 3);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(SpeedButton1);
  buttons->addWidget(SaveBtn);
  buttons->addStretch(1);
  buttons->addWidget(Button1);
  auto *box = new QVBoxLayout(this);
  box->addWidget(TabControl1);
  box->addLayout(grid);
  box->addLayout(buttons);

  // The connections are made only after the tabs and lists have been filled, so building the
  // window does not store half-finished values.
  const auto store = [this] { RunGuarded([this] { StoreRawFormat(); }); };
  for (QLineEdit *e : {Edit1, Edit2, Edit3, Edit4, Edit5})
    connect(e, &QLineEdit::textChanged, this, store);
  connect(ComboBox1, &QComboBox::currentIndexChanged, this, store);
  connect(ComboBox2, &QComboBox::currentIndexChanged, this, store);
  connect(CheckBox1, &QCheckBox::toggled, this, store);
  // Uses clicked, which only the user causes, while toggled would also fire when ShowRawFormat
  // sets the box. CheckBox2Click itself calls ShowRawFormat, so it must not be set off from there.
  connect(CheckBox2, &QCheckBox::clicked, this, [this] { RunGuarded([this] { CheckBox2Click(); }); });
  connect(TabControl1, &QTabBar::currentChanged, this, [this] { RunGuarded([this] { TabControl1Change(); }); });
  connect(SpeedButton1, &QToolButton::clicked, this, [this] { RunGuarded([this] { SpeedButton1Click(); }); });
  connect(OpenBtn, &QToolButton::clicked, this, [this] { RunGuarded([this] { OpenBtnClick(); }); });
  connect(SaveBtn, &QToolButton::clicked, this, [this] { RunGuarded([this] { SaveBtnClick(); }); });
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  // Watching the main window lets eventFilter ask about unsaved formats before the program closes.
  if (TMainForm *form = MainForm())
    form->installEventFilter(this);
  // Comes last, as it needs all the controls and leaves storing_ on, from which point the user's
  // changes are recorded.
  ShowRawFormat(1);
}

// Tabs count from 0 and formats from 1: the third tab has index 2 and stands for format 3.
int TForm24::CurrentFormat() const {
  return TabControl1->currentIndex() + 1;
}

void TForm24::ShowRawFormat(int n) {
  if (n < 1 || n > RawFormatCount)
    return;
  const Trawformat &format = RawFormats[static_cast<std::size_t>(n)];
  const TRawFormatFields f = RawFormatToFields(format);
  // Each setText and setChecked below may signal a change and call StoreRawFormat. With the flag
  // on, the first of them would write the new extension together with the previous tab's remaining
  // values into the table.
  storing_ = false;
  Edit1->setText(Q(f.Extension));
  Edit2->setText(Q(f.HeaderLength));
  Edit3->setText(Q(f.Width));
  Edit4->setText(Q(f.Height));
  ComboBox1->setCurrentIndex(f.BitsIndex);
  ComboBox2->setCurrentIndex(f.ByteOrderIndex);
  CheckBox1->setChecked(f.Use);
  CheckBox2->setChecked(f.ColorInterpolation);
  Edit5->setText(Q(f.MosaicFile));
  Edit5->setEnabled(f.ColorInterpolation);
  OpenBtn->setEnabled(f.ColorInterpolation);
  // Has to follow the fields, because StoreRawFormat enables the button even while storing_ is
  // off. Only here does the button get the entry's real state.
  SaveBtn->setEnabled(format.Changed);
  storing_ = true;
}

// Reads all controls and writes the whole entry, whichever control changed. While ShowRawFormat is
// filling the controls the table is left untouched.
void TForm24::StoreRawFormat() {
  if (storing_) {
    TRawFormatFields f;
    f.Extension = Edit1->text().toStdString();
    f.HeaderLength = Edit2->text().toStdString();
    f.Width = Edit3->text().toStdString();
    f.Height = Edit4->text().toStdString();
    f.BitsIndex = ComboBox1->currentIndex();
    f.ByteOrderIndex = ComboBox2->currentIndex();
    f.ColorInterpolation = CheckBox2->isChecked();
    f.MosaicFile = Edit5->text().toStdString();
    f.Use = CheckBox1->isChecked();
    // The qualified name is needed: inside the class the plain name would mean this method, which
    // takes no arguments.
    quenlith::StoreRawFormat(RawFormats[static_cast<std::size_t>(CurrentFormat())], f);
    // A new change cancels an earlier "Nein", so the question is asked again at the next close.
    keepForRun_ = false;
  }
  SaveBtn->setEnabled(true);
}

void TForm24::CheckBox2Click() {
  // Stores first, since ShowRawFormat reloads the controls from the table and would otherwise undo
  // the click. Showing the entry again then enables or disables the mosaic field and its button.
  StoreRawFormat();
  ShowRawFormat(CurrentFormat());
}

void TForm24::TabControl1Change() {
  ShowRawFormat(CurrentFormat());
}

void TForm24::LoadDefinitionFile(const QString &fileName) {
  // A cancelled file dialog returns an empty name, and the current entry stays as it is.
  if (fileName.isEmpty())
    return;
  const std::string name = fileName.toStdString();
  if (ReadRawDefinition(CurrentFormat(), name) == TRawDefinitionRead::Damaged)
    MessageDialog("Die Datei " + name + " enthält kein lesbares RAW Format.", DialogKind::Error);
  // Runs after a damaged file too, so the controls match whatever the table holds after the
  // attempt.
  ShowRawFormat(CurrentFormat());
}

void TForm24::ChooseMosaicFile(const QString &fileName) {
  // Setting the text triggers textChanged, and that stores the name; no further call is needed.
  // Choosing the same file again changes nothing and so does not mark the format.
  if (!fileName.isEmpty())
    Edit5->setText(fileName);
}

void TForm24::SpeedButton1Click() {
  LoadDefinitionFile(QFileDialog::getOpenFileName(this, QString(), Q(ProgramDir),
                                                  QStringLiteral("Eigenes RAW Format (rawdef*.ini)"), nullptr,
                                                  QFileDialog::DontUseNativeDialog));
}

void TForm24::OpenBtnClick() {
  ChooseMosaicFile(QFileDialog::getOpenFileName(this, QString(), QString(),
                                                QStringLiteral("Quenlith Farb-CCD Mosaik (*.qcm)"), nullptr,
                                                QFileDialog::DontUseNativeDialog));
}

void TForm24::SaveBtnClick() {
  const int n = CurrentFormat();
  const std::string written = WriteRawDefinition(n);
  // On failure the method ends with Changed still set, so the button stays usable and the question
  // at closing still covers this format.
  if (written.empty()) {
    MessageDialog("Die Datei " + RawDefinitionName(n) + " konnte nicht gespeichert werden.", DialogKind::Error);
    return;
  }
  RawFormats[static_cast<std::size_t>(n)].Changed = false;
  SaveBtn->setEnabled(false);
}

void TForm24::Button1Click() {
  close();
}

// Returns whether closing may go on. That is so when nothing is unsaved, when "Nein" was given, or
// when all files were written; Cancel or a failed write keeps the window open.
bool TForm24::KeepUnsavedFormats() {
  std::vector<int> unsaved;
  for (int n = 1; n <= RawFormatCount; ++n)
    if (RawFormats[static_cast<std::size_t>(n)].Changed)
      unsaved.push_back(n);
  // "Nein" holds until the next change.
  if (unsaved.empty() || keepForRun_)
    return true;
  std::string names;
  // Builds the list for the question. Formats 2 and 4, where only the first has an extension, say
  // raw, give "2 (raw), 4".
  for (int n : unsaved) {
    if (!names.empty())
      names += ", ";
    names += std::to_string(n);
    if (const std::string &ext = RawFormats[static_cast<std::size_t>(n)].Extension; !ext.empty())
      names += " (" + ext + ")";
  }
  const bool one = unsaved.size() == 1;
  const std::string question =
      (one ? "Das RAW Format " + names + " ist geändert und nicht gespeichert.\r\nSoll es gespeichert werden?"
           : "Die RAW Formate " + names + " sind geändert und nicht gespeichert.\r\nSollen sie gespeichert werden?") +
      std::string("\r\n(Nein: ") + (one ? "es gilt" : "sie gelten") + " nur bis zum Ende des Programms.)";
  const DialogAnswer answer = MessageDialog(question, DialogKind::Confirmation, DialogButtons::YesNoCancel);
  if (answer == DialogAnswer::Cancel)
    return false;
  // Any answer other than Yes or Cancel counts as "Nein": the changed formats stay in the table
  // but are not written, and the question rests until StoreRawFormat records another change.
  if (answer != DialogAnswer::Yes) {
    keepForRun_ = true;
    return true;
  }
  bool written = true;
  for (int n : unsaved) {
    if (WriteRawDefinition(n).empty()) {
      MessageDialog("Die Datei " + RawDefinitionName(n) + " konnte nicht gespeichert werden.", DialogKind::Error);
      written = false;
      // A failed file does not stop the others from being saved. Its Changed mark remains, so the
      // next attempt covers just the formats still missing.
      continue;
    }
    RawFormats[static_cast<std::size_t>(n)].Changed = false;
  }
  // Brings the save button into line with the marks just cleared.
  ShowRawFormat(CurrentFormat());
  return written;
}

bool TForm24::eventFilter(QObject *watched, QEvent *event) {
  // Asks only while this window is visible; when it was closed before, its own closeEvent has
  // already dealt with the question.
  if (event->type() == QEvent::Close && watched == MainForm() && isVisible()) {
    bool keep = true;
    RunGuarded([&] { keep = KeepUnsavedFormats(); });
    if (!keep) {
      // Ignoring the event cancels the main window's close, and returning true keeps the event
      // from reaching the main window at all.
      event->ignore();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TForm24::closeEvent(QCloseEvent *event) {
  bool keep = true;
  RunGuarded([&] { keep = KeepUnsavedFormats(); });
  if (!keep) {
    // The window stays open, and the extension list is left alone until a close goes through.
    event->ignore();
    return;
  }
  // However the window is closed, the formats in use (saved or not) are what the program
  // opens from now on.
  RunGuarded([] {
    RebuildRawExtensionList();
    if (TFileCommands *commands = FileCommands())
      commands->RebuildOpenDialogFilter();
  });
  QWidget::closeEvent(event);
}

void TForm24::showEvent(QShowEvent *event) {
  // Translation, size and position are set on the first show only, so the place and size the user
  // gives the window later are kept.
  if (ConsumeFirstShow(RawFormatEditorNumber)) {
    if (LangActive) {
      QString caption = DisplayText(LookupLangText(267));
      // The text may carry the & that marks a shortcut letter in menus; a window title would show
      // it as a character.
      caption.remove(QLatin1Char('&'));
      if (!caption.isEmpty())
        setWindowTitle(caption);
      TranslateFormByTags(this);
      // Set again because the constructor may have run with other language settings. OpenBtn has
      // no German hint, so it gets one only if the language file supplies it.
      Hint(Edit1, 2827, "Muss für die 5 Formate unterschiedlich sein!");
      Hint(OpenBtn, 3083, "");
      Hint(SpeedButton1, 3339, "RAW Format laden");
      Hint(SaveBtn, 3595, "Die Einstellungen für dieses Format speichern");
    }
    // The order matters: the translated captions decide the size, the title may then widen it, and
    // centring needs the final size.
    adjustSize();
    // Wide enough for its title, which the window manager cut to "Eigene RAW F...en".
    resize(WidthForTitle(this, width()), height());
    if (const QScreen *screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
  }
  // Runs on every show, since the table may have been changed elsewhere while the window was
  // hidden.
  ShowRawFormat(CurrentFormat());
  QWidget::showEvent(event);
}

} // namespace quenlith
