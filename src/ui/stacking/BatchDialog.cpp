// TForm7: the batch dialog "Stapel Bearbeitung".
#include "ui/stacking/BatchDialog.h"

#include "batch/BatchControl.h"
#include "batch/BatchDialogRules.h"
#include "batch/BatchEngine.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "batch/ShiftLists.h"
#include "core/BatchGlobals.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "formats/OpenableFiles.h"
#include "measure/ReferencePoints.h"
#include "measure/RegistrationTransforms.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/FileCommands.h"
#include "ui/common/OpenDialog.h"
#include "ui/display/ToolPanel.h"
#include "ui/stacking/BatchEngineHost.h"
#include "ui/stacking/BatchStatusWindow.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <filesystem>

namespace quenlith {

namespace {
QString Q(const std::string &text) {
  return QString::fromStdString(text);
}

// The tag is a step code: ChooseStep receives it when the item is picked, and Translate uses it to
// find the catalogue name that replaces the caption. The blank item carries -1 and keeps its
// caption.
struct TMenuItem {
  const char *caption; // the German caption until a language file gives the catalogue's name
  int tag;
};
// mainMenuName also becomes the object name of the sub-menu built from this entry, which is how
// Translate finds that sub-menu again.
struct TSubMenu {
  const char *caption;
  const char *mainMenuName; // the main menu's sub-menu that gives the translated caption
  std::vector<TMenuItem> items;
};

// The step-choice menu: the plain items, then the eight sub-menus, then the blank item.
const std::array<TMenuItem, 6> TopItems = {{{"Bild subtrahieren", 11},
                                            {"Bild dividieren", 12},
                                            {"Zur Zieldatei addieren", 10},
                                            {"Farb CCD nach RGB (debayer)", 13},
                                            {"Bild maskieren", 20},
                                            {"An Zieldatei anpassen", 14}}};
// Items are tied to their steps by the tag alone, so their order and grouping can change freely,
// while a changed tag selects another step. Translate renames an item only when its tag lies
// between 1 and StepCodeCount. The second string of each sub-menu has to match an object name
// exactly, odd spelling included, or the German caption stays.
const std::array<TSubMenu, 8> SubMenus = {{
    {"Pixelmathematik",
     "Pixelmathematik1",
     {{"Wert addieren", 4},
      {"Wert addieren RGB", 17},
      {"Wert multiplizieren", 5},
      {"Wert multiplizieren RGB", 18},
      {"Unten begrenzen", 7},
      {"Oben begrenzen", 8},
      {"Pixelwerte quadrieren", 23},
      {"Wurzel aus Pixelwerte ziehen", 26},
      {"Invertieren", 6},
      {"Hintergrund auf 0 setzen", 22},
      {"Rauschen hinzufügen", 45}}},
    {"Bildgeometrie",
     "Bildgeometrie1",
     {{"Ausschneiden", 1},
      {"Rand hinzufügen", 2},
      {"Bildgröße ändern", 3},
      {"Bild rotieren", 19},
      {"Bild spiegeln", 21},
      {"Bildfeldentzerrung", 25},
      {"Bildgröße x2 hi-f tri", 31}}},
    {"Schärfen", "Schrfen1", {{"Sternradius verkleinern", 40}}},
    {"Glätten",
     "Glaetten1",
     {{"Farbrauschen filtern", 30},
      {"Rauschfilter", 39},
      {"Wavelet Rauschfilter", 41},
      {"Gauss glätten", 9},
      {"Medianfilter", 43},
      {"Störpixel entfernen", 15},
      {"Störpixel entfernen+", 29}}},
    {"Ebnen",
     "Ebnen1",
     {{"Hintergrund ebnen variabel", 27},
      {"Zeilen gleichhell", 36},
      {"Hintergrund ebnen auto Sterne", 37},
      {"Hintergrund ebnen auto Nebel", 38}}},
    {"Farbfunktionen",
     "Farbfunktionen1",
     {{"Farbkorrektur", 24},
      {"Farbsättigung", 35},
      {"Farbbild in 3 s/w Bilder aufteilen", 33},
      {"Farbbild nach s/w wandeln", 16}}},
    {"Spezielle Filter", "SpezielleFilter1", {{"Universeller NN-Filter", 32}, {"Histogramm Funktion", 34}}},
    {"FFT", "FFT1", {{"Automatischer Störfilter", 28}, {"2D Frequenzfilter", 42}, {"Bild -> 2D FFT", 44}}},
}};

// The main-menu commands whose captions name the catalogue codes from 35 on.
const std::array<const char *, StepCodeCount - 34> MenuCommandOfCode = {"Farbsttingungeinstellen1",
                                                                        "Zeilengleichhell1",
                                                                        "HintergrundebnenautoSterne1",
                                                                        "Hintergrundebnenauto1",
                                                                        "MedianFilter1",
                                                                        "Sternradiusverkleinern1",
                                                                        "WaveletFilter1",
                                                                        "N2DFrequenzfilter1",
                                                                        "MedianFilter2",
                                                                        "Bild2DFFT1",
                                                                        "objectRauschenhinzufgen11TMenuItem1"};

// A main-window menu item or sub-menu by object name; its caption without "&" (empty when
// there is none).
QString MainMenuCaption(const char *objectName) {
  // Searches the whole child tree of one top-level window after the other and takes the first
  // match, trying actions before sub-menus in each window. Callers treat the empty result as "keep
  // the present caption".
  const QString name = QLatin1String(objectName);
  for (QWidget *top : QApplication::topLevelWidgets()) {
    if (const QAction *a = top->findChild<QAction *>(name))
      return CaptionWithoutAmpersand(a->text());
    if (const QMenu *m = top->findChild<QMenu *>(name))
      return CaptionWithoutAmpersand(m->title());
  }
  return {};
}

// The catalogue starts with the blank step of code -1, so a code sits one place further on: -1
// reads entry 0, code 35 reads entry 36. Codes outside -1 to StepCodeCount give an empty name
// instead of an access beyond the table.
std::string StepName(int code) {
  if (code < -1 || code > StepCodeCount)
    return {};
  return StepCatalogueText[static_cast<std::size_t>(code + 1)].Name;
}

// The error_code overload keeps the check from throwing: a path that cannot be queried counts as
// missing. An empty name and a folder also give false.
bool FileExists(const std::string &name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::is_regular_file(std::filesystem::path(name), ec);
}
} // namespace

// Builds the controls by hand, connects them to the batch state and installs the hooks through
// which the batch code reaches this window. The edited list does not live in the dialog but in
// shared state such as BatchSteps, BatchStepCodes and EditedStep, and handlers write there
// directly. PageReady, shared too, tells a user's change from one made while ShowStepPage fills
// the controls. A change restarts the batch timer, whose tick then rewrites the script and the
// summary.
TForm7::TForm7(QWidget *parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("Form7"));
  setWindowTitle(QStringLiteral("Stapel Bearbeitung"));
  setAttribute(Qt::WA_QuitOnClose, false);
  setAcceptDrops(true);
  resize(680, 400);

  // The batch state has to stand before the controls are filled: ShowStepPage at the end of the
  // constructor indexes BatchSteps with EditedStep and reads its captions from StepCatalogueText.
  NewBatchList();
  StarSearchRadius1 = 1;
  StarSearchRadius2 = 1;
  ResetStepCatalogueText();
  BuildRaisedCosineTable();

  // Memo2 shows the readable summary of the list. Memo1 stays hidden and holds the script text;
  // ShowScript fills both.
  Memo2 = new QPlainTextEdit(this);
  Memo2->setObjectName(QStringLiteral("Memo2"));
  Memo2->setReadOnly(true);
  Memo2->setGeometry(8, 40, 250, 318);
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->hide();

  auto button = [this](const char *name, const QString &caption, const QString &hint, QRect where) {
    auto *b = new QPushButton(caption, this);
    b->setObjectName(QLatin1String(name));
    b->setToolTip(hint);
    b->setGeometry(where);
    b->setAutoDefault(false);
    return b;
  };
  OpenBtn = button("OpenBtn", QStringLiteral("Öffnen"), QStringLiteral("Liste einer Stapel Bearbeitung öffnen"),
                   QRect(8, 8, 70, 25));
  SaveBtn = button("SaveBtn", QStringLiteral("Speichern"), QStringLiteral("Liste dieser Stapel Bearbeitung speichern"),
                   QRect(82, 8, 80, 25));
  SpeedButton4 =
      button("SpeedButton4", QStringLiteral("Neue Liste"), QStringLiteral("Neue Liste"), QRect(166, 8, 90, 25));
  SButton1 = button("SButton1", QStringLiteral("<"), QStringLiteral("Voriger Schritt"), QRect(266, 40, 22, 300));
  SButton2 = button("SButton2", QStringLiteral(">"), QStringLiteral("Nächster Schritt"), QRect(650, 40, 22, 300));

  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(296, 40, 346, 20);
  qnDDButton1 = new QToolButton(this);
  qnDDButton1->setObjectName(QStringLiteral("qnDDButton1"));
  qnDDButton1->setGeometry(296, 62, 346, 25);
  // The button has no action of its own: a click opens the step menu directly, and its text, set
  // by ShowStepPage, names the step chosen at present.
  qnDDButton1->setPopupMode(QToolButton::InstantPopup);
  BuildStepMenu();
  qnDDButton1->setMenu(PopupMenu2);

  Panel2 = new QWidget(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setGeometry(296, 92, 346, 190);
  // Builds the four parameter fields. The object names are shifted against each other: k = 0 makes
  // Label2 with Edit1, k = 3 makes Label5 with Edit4. The index k is also the place in the step's
  // Values and Captions. Rows lie 44 pixels apart, so the edit for k = 1 stands at 114 + 44 = 158,
  // the height at which SpeedButton3 is placed beside it.
  for (int k = 0; k < 4; ++k) {
    auto *label = new QLabel(this);
    label->setObjectName(QStringLiteral("Label%1").arg(k + 2));
    label->setGeometry(296, 96 + k * 44, 320, 18);
    auto *edit = new QLineEdit(this);
    edit->setObjectName(QStringLiteral("Edit%1").arg(k + 1));
    edit->setGeometry(296, 114 + k * 44, 320, 22);
    // textChanged also fires for setText, so filling a page runs EditChanged as well; PageReady
    // decides there what is stored.
    connect(edit, &QLineEdit::textChanged, this, [this, k](const QString &t) { EditChanged(k, t); });
    ParamLabels[static_cast<std::size_t>(k)] = label;
    ParamEdits[static_cast<std::size_t>(k)] = edit;
  }
  SpeedButton1 = button("SpeedButton1", QStringLiteral("..."), {}, QRect(620, 114, 22, 22));
  SpeedButton3 = button("SpeedButton3", QStringLiteral("..."), {}, QRect(620, 158, 22, 22));
  // Lies over the label of the first field and takes its place on pages that offer the pixel mode.
  // ShowStepPage hides that label whenever this button shows.
  gButton1 = button("gButton1", {}, QStringLiteral("Klicken: Pixelanzahl<>Größenverhältnis"), QRect(296, 93, 320, 20));
  gButton1->setFlat(true);
  gButton1->setStyleSheet(QStringLiteral("text-align: left; padding-left: 2px;"));
  // The boxes start hidden, and ShowStepPage shows those the edited step has. CheckBox2 and
  // CheckBox3 are given the same rectangle, so a page must not show both at once.
  auto checkBox = [this](const char *name, const QString &caption, QRect where) {
    auto *box = new QCheckBox(caption, this);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(where);
    box->hide();
    return box;
  };
  CheckBox1 = checkBox("CheckBox1", {}, QRect(296, 284, 346, 20));
  CheckBox2 = checkBox("CheckBox2", {}, QRect(296, 304, 346, 20));
  CheckBox3 = checkBox("CheckBox3", QStringLiteral("Alle Dateien im Ordner"), QRect(296, 304, 346, 20));
  CheckBox4 = checkBox("CheckBox4", QStringLiteral("VListe"), QRect(296, 154, 150, 20));
  CheckBox6 = checkBox("CheckBox6", QStringLiteral("Maximum Werte (Proportion beibehalten)"), QRect(296, 324, 346, 20));
  CheckBox4->setToolTip(QStringLiteral("Verschiebungsliste laden"));
  // toggled reports changes made by code as well as clicks, which is why CheckBox1Click returns
  // early while PageReady is false.
  connect(CheckBox1, &QCheckBox::toggled, this, &TForm7::CheckBox1Click);

  // Makes a hidden group whose button ids are the positions in the item list. These ids are stored
  // as selections and compared as numbers, so reordering the captions would change the meaning of
  // stored values. Buttons fill the rows from left to right: with a width of 212 and 3 columns
  // each gets (212 - 12) / 3 = 66 pixels, and item 4 lands in column 1 of row 1, at x = 8 + 66 =
  // 74 and y = 18 + 20 = 38.
  auto radioGroup = [](QWidget *parent, const char *name, const QString &title, const QStringList &items, QRect where,
                       int columns, QButtonGroup *&buttons) {
    auto *box = new QGroupBox(title, parent);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(where);
    buttons = new QButtonGroup(box);
    const int width = (where.width() - 12) / columns;
    for (int i = 0; i < items.size(); ++i) {
      auto *r = new QRadioButton(items[i], box);
      r->setGeometry(8 + (i % columns) * width, 18 + (i / columns) * 20, width, 18);
      buttons->addButton(r, i);
    }
    box->hide();
    return box;
  };
  // For the first three buttons the id equals the number shown; "M" has the id 3. ChooseMarkCount
  // receives this id.
  RadioGroup1 = radioGroup(this, "RadioGroup1", QStringLiteral("Anzahl Markierungen"),
                           {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("M")},
                           QRect(296, 92, 130, 60), 2, MarkButtons);
  // The ids are the values of StackFunction. The last three, 3 to 5, form a group of their own:
  // Button3Click limits the folder scan when the value is 3 or more.
  RadioGroup2 = radioGroup(this, "RadioGroup2", QStringLiteral("Funktion"),
                           {QStringLiteral("Add"), QStringLiteral("Min"), QStringLiteral("Max"),
                            QStringLiteral("Medi."), QStringLiteral("Mitte."), QStringLiteral("Sigma")},
                           QRect(430, 92, 212, 60), 3, FunctionButtons);
  // A string_view need not end in a null character, so its length is passed along with its data.
  QStringList kernels;
  for (std::string_view k : InterpolationNames)
    kernels << QString::fromUtf8(k.data(), static_cast<qsizetype>(k.size()));
  RadioGroup4 = radioGroup(this, "RadioGroup4", QStringLiteral("Interpolation"), kernels, QRect(296, 196, 346, 62), 3,
                           InterpolationButtons);
  // idClicked comes from clicks and not from setChecked, so the selections ShowStepPage makes do
  // not run these handlers.
  connect(MarkButtons, &QButtonGroup::idClicked, this, &TForm7::RadioGroup1Click);
  connect(FunctionButtons, &QButtonGroup::idClicked, this, &TForm7::RadioGroup2Click);
  BuildRegistrationPages();

  connect(SpeedButton1, &QPushButton::clicked, this, &TForm7::SpeedButton1Click);
  connect(SpeedButton3, &QPushButton::clicked, this, &TForm7::SpeedButton2Click);
  connect(gButton1, &QPushButton::clicked, this, &TForm7::Button1Click);
  // Mode bit 0 belongs to this box on the page of the edited step. Its signal also fires when the
  // page is filled, and the PageReady test keeps that from counting as an edit.
  connect(CheckBox2, &QCheckBox::toggled, this, [this](bool on) {
    if (PageReady) {
      SetStepModeBit(EditedStep, 0, on);
      RestartBatchTimer();
    }
  });
  // There is no PageReady test here, so the code test carries the protection: when the box changes
  // while the page of another kind of step opens, that step's mode bits stay untouched. On a
  // resize page the filling writes back the value just shown.
  connect(CheckBox6, &QCheckBox::toggled, this, [](bool on) {
    if (BatchStepCodes[static_cast<std::size_t>(EditedStep)] != StepResize)
      return;
    SetStepModeBit(EditedStep, 2, on); // stored also while the page fills
    RestartBatchTimer();
  });
  // Choosing the whole folder disables the option box beside it, but its present state is still
  // passed on to SetAllFilesInFolder.
  connect(CheckBox3, &QCheckBox::toggled, this, [this](bool on) {
    if (!PageReady)
      return;
    SetAllFilesInFolder(on, CheckBox1->isChecked());
    CheckBox1->setEnabled(!on);
    RestartBatchTimer();
  });
  // The button id is stored as the step's Selection. ShowStepPage reads a selection for the mark
  // buttons and for the interpolation buttons alike, so its meaning depends on the kind of step.
  connect(InterpolationButtons, &QButtonGroup::idClicked, this, [this](int index) {
    if (!PageReady)
      return;
    BatchSteps[static_cast<std::size_t>(EditedStep)].Selection = index;
    RestartBatchTimer();
  });
  // Connected to clicked and not to toggled, so that ShowStepPage can set the box without opening
  // the file dialog again. Switching the box off, a missing chooser and a cancelled dialog all
  // arrive as an empty file name.
  connect(CheckBox4, &QCheckBox::clicked, this, [this](bool on) {
    const std::string file = on && chooseShiftList ? chooseShiftList().toStdString() : std::string();
    BringBackToFront(this);
    // After a successful read the list's mark count is applied to the edited step, but not on step
    // 1, which is the file step. ShowStepPage then sets the box from the recorded state, so a tick
    // that led to nothing does not stay visible.
    const TShiftListReadResult r = ShiftListBoxClick(on, file);
    if (r.Loaded && EditedStep > 1) {
      int marks = r.MarkCount;
      const std::string message = ChooseMarkCount(marks, CheckBox1->isChecked());
      if (!message.empty())
        MessageDialog(message, DialogKind::Warning);
    }
    ShowStepPage();
    RestartBatchTimer();
  });

  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  ListBox1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListBox1->setGeometry(296, 184, 346, 96);
  ListBox1->setFont(QFont(QStringLiteral("Microsoft Sans Serif"), 7));
  ListBox1->setContextMenuPolicy(Qt::CustomContextMenu);
  // Sends the list's events through eventFilter first, where the Delete key removes the selected
  // files.
  ListBox1->installEventFilter(this);
  ListBox1->hide();
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  PopupMenu1->addAction(QStringLiteral("Explorer starten"), this, &TForm7::StartFileManager);
  PopupMenu1->addAction(QStringLiteral("Liste löschen"), this, &TForm7::ClearList);
  // A scroll area reports the menu position in the coordinates of its viewport, so the viewport
  // has to map it to the screen; mapping from the list itself would be off by the frame.
  connect(ListBox1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &p) { PopupMenu1->popup(ListBox1->viewport()->mapToGlobal(p)); });

  Button3 = button("Button3", QStringLiteral("&Start"), {}, QRect(480, 366, 90, 25));
  Button4 = button("Button4", QStringLiteral("&Abbruch"), {}, QRect(580, 366, 90, 25));
  Button4->setProperty("Tag", 1286);

  connect(OpenBtn, &QPushButton::clicked, this, &TForm7::OpenBtnClick);
  connect(SaveBtn, &QPushButton::clicked, this, &TForm7::SaveBtnClick);
  connect(SpeedButton4, &QPushButton::clicked, this, &TForm7::SpeedButton4Click);
  connect(SButton1, &QPushButton::clicked, this, &TForm7::SButton1Click);
  connect(SButton2, &QPushButton::clicked, this, &TForm7::SButton2Click);
  connect(Button3, &QPushButton::clicked, this, &TForm7::Button3Click);
  connect(Button4, &QPushButton::clicked, this, &TForm7::Button4Click);

  // The engine's host is installed before the timer and its hooks exist; the timer is only created
  // here, not started.
  InstallBatchEngineHost();
  // One timer serves two purposes, told apart in TimerTick by BatchRunning: it drives the engine
  // during a run and delays the redraw of the summary while a list is edited.
  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(100);
  connect(Timer1, &QTimer::timeout, this, &TForm7::TimerTick);
  // The hooks outlive this function, so they hold guarded pointers: once the timer is gone,
  // isEnabled answers false and setEnabled does nothing. Calling start on a running timer begins
  // its 100 ms anew, so changes that follow each other quickly are gathered into one tick.
  BatchTimerHooks().isEnabled = [t = QPointer<QTimer>(Timer1)] { return t && t->isActive(); };
  BatchTimerHooks().setEnabled = [t = QPointer<QTimer>(Timer1)](bool on) {
    if (!t)
      return;
    if (on)
      t->start();
    else
      t->stop();
  };

  // The choosers are replaceable function members, which keeps the click handlers free of dialog
  // code. OpenBtnClick and SaveBtnClick call this one without testing it, so it must stay set.
  // Saving proposes the name of the list opened last, opening starts in listFolder_, and a
  // cancelled dialog returns an empty name.
  chooseListFile = [this](bool save) {
    const QString filter = QtNameFilters(std::string(save ? BatchListSaveFilter : BatchListOpenFilter)).join(";;");
    return save ? QFileDialog::getSaveFileName(this, {}, Q(BatchDialogControls.SaveDialogFileName), filter)
                : QFileDialog::getOpenFileName(this, {}, listFolder_, filter);
  };
  // Pictures are chosen in the program's shared open dialog when there is one; other kinds of
  // files, and pictures without that dialog, get a dialog of their own. An empty result means that
  // nothing was chosen.
  chooseFiles = [this](TStepFileKind kind, const QString &filter, const QString &current, bool multiple) {
    QStringList chosen;
    if (kind == TStepFileKind::Picture && FileCommands() && FileCommands()->OpenDialog()) {
      TPicOpenDialog *dialog = FileCommands()->OpenDialog();
      // The dialog is shared with other commands, so its file mode is remembered and put back
      // before returning. Otherwise a choice of one file here would leave the dialog in
      // single-file mode for its next user.
      const QFileDialog::FileMode mode = dialog->fileMode();
      dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
      if (!current.trimmed().isEmpty())
        dialog->SetCurrentFileName(current.trimmed());
      if (dialog->Execute())
        chosen = dialog->selectedFiles();
      dialog->setFileMode(mode);
      return chosen;
    }
    QFileDialog dialog(this);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (!filter.isEmpty())
      dialog.setNameFilters(QtNameFilters(filter.toStdString()));
    // Network files start in their own folder when one is set, whatever the field contains.
    // Elsewhere the present name is preselected, unless it contains "*": that is a pattern and not
    // a file that could be selected.
    if (kind == TStepFileKind::Network && !NNFolder.empty())
      dialog.setDirectory(Q(NNFolder));
    else if (!current.trimmed().isEmpty() && !current.contains(QLatin1Char('*')))
      dialog.selectFile(current.trimmed());
    if (dialog.exec() == QDialog::Accepted)
      chosen = dialog.selectedFiles();
    return chosen;
  };
  // Returns an empty string on cancel, which the handler of CheckBox4 passes on as "no file".
  chooseShiftList = [this] {
    QFileDialog dialog(this);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(QtNameFilters("Quenlith Verschiebungsliste|*.qvl"));
    if (!BatchDialogControls.ShiftListDialogFolder.empty())
      dialog.setDirectory(Q(BatchDialogControls.ShiftListDialogFolder));
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().first()
                                                                                   : QString();
  };
  // These hooks too can be called after the dialog is gone, since the destructor only resets the
  // timer hooks. A vanished dialog makes prepareRun answer false, so the caller learns that the
  // run is not prepared.
  ShiftListHooks().prepareRun = [t = QPointer<TForm7>(this)] { return t && t->PrepareBatchRun(); };
  ShiftListHooks().startRun = [] { StartBatchRun(); };
  ShiftListHooks().inputListCleared = [t = QPointer<TForm7>(this)] {
    if (t)
      t->ShowStepPage();
  };
  // Kept as a replaceable function member; StartFileManager does nothing when it is empty.
  openFolder = [](const QString &folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };

  // Runs last because both functions touch nearly all controls created above, the registration
  // pages included.
  ShowStepPage();
  ShowScript();
}

// Runs before the base class deletes Timer1 as a child, so the hooks are reset while the timer
// still exists.
TForm7::~TForm7() {
  ResetBatchTimerHooks();
}

// Builds the menu from the tables above. The Tag property is for Translate; the click handler has
// its own copy of the number, because the blank item at the end is a temporary that does not
// outlive this function.
void TForm7::BuildStepMenu() {
  PopupMenu2 = new QMenu(this);
  PopupMenu2->setObjectName(QStringLiteral("PopupMenu2"));
  auto addItem = [this](QMenu *menu, const TMenuItem &item) {
    QAction *a = menu->addAction(QString::fromUtf8(item.caption));
    a->setProperty("Tag", item.tag);
    connect(a, &QAction::triggered, this, [this, tag = item.tag] { ChooseStep(tag); });
  };
  for (const TMenuItem &item : TopItems)
    addItem(PopupMenu2, item);
  for (const TSubMenu &sub : SubMenus) {
    QMenu *menu = PopupMenu2->addMenu(QString::fromUtf8(sub.caption));
    menu->setObjectName(QLatin1String(sub.mainMenuName));
    for (const TMenuItem &item : sub.items)
      addItem(menu, item);
  }
  // The blank item hands -1 to ChooseStep. Code -1 is the catalogue's entry 0, and ShowStepPage
  // shows the prompt to choose a function for a negative code.
  addItem(PopupMenu2, TMenuItem{" ", -1});
}

// Replaces the German captions. The order matters: the form's own texts come first, then the step
// catalogue, then the menu items, which take their names from the catalogue. The summary captions
// come last, as they are copied from controls translated before.
void TForm7::Translate() {
  if (const QString caption = MainMenuCaption("StapelBearbeitung1"); !caption.isEmpty())
    setWindowTitle(caption);
  TranslateFormByTags(this);
  const auto text = [](std::uint32_t id, const char *german) { return DisplayText(GetLangText(id, german)); };
  // The two actions are addressed by position, in the order in which the constructor adds them.
  // The size test skips the renaming if an action is added or removed, instead of naming the wrong
  // one.
  if (QList<QAction *> items = PopupMenu1->actions(); items.size() == 2) {
    items[0]->setText(text(19232, "Explorer starten"));
    items[1]->setText(text(18976, "Liste löschen"));
  }
  // Supplies names only for the codes from 35 on, counted from the start of MenuCommandOfCode:
  // code 35 reads element 0 and code 37 element 2. For lower codes the answer is empty.
  TranslateStepCatalogueText([](int code) {
    if (code < 35 || code > StepCodeCount)
      return std::string();
    return MainMenuCaption(MenuCommandOfCode[static_cast<std::size_t>(code - 35)]).toStdString();
  });
  // The later codes have no ids of their own; their file caption is the common one.
  for (int code = 35; code <= StepCodeCount; ++code) {
    // StepCatalogueText is shifted by one, so code 35 is entry 36. The test reads CatalogueEntry
    // and not t, whose caption this loop overwrites.
    bmenuitem &t = StepCatalogueText[static_cast<std::size_t>(code + 1)];
    if (CatalogueEntry(code).Captions[0] == "Dateiname")
      t.Captions[0] = GetLangText(6944, "Dateiname");
  }
  // The search covers the actions of the sub-menus too. The entries that open a sub-menu carry no
  // Tag, so the validity test passes over them; their titles follow in the next loop.
  for (QAction *a : PopupMenu2->findChildren<QAction *>()) {
    const QVariant tag = a->property("Tag");
    if (tag.isValid() && tag.toInt() >= 1 && tag.toInt() <= StepCodeCount)
      a->setText(Q(StepName(tag.toInt())));
  }
  for (const TSubMenu &sub : SubMenus)
    if (QMenu *menu = PopupMenu2->findChild<QMenu *>(QLatin1String(sub.mainMenuName)))
      if (const QString caption = MainMenuCaption(sub.mainMenuName); !caption.isEmpty())
        menu->setTitle(caption);
  // The captions the summary quotes.
  BatchSummaryCaptions.AllFilesInFolder = CheckBox3->text().toStdString();
  BatchSummaryCaptions.MaximumValues = CheckBox6->text().toStdString();
  BatchSummaryCaptions.MarkCount = RadioGroup1->title().toStdString();
  BatchSummaryCaptions.Function = RadioGroup2->title().toStdString();
  BatchSummaryCaptions.Interpolation = RadioGroup4->title().toStdString();
  // Index 2 is the third page added in BuildRegistrationPages; another page order would need
  // another index here.
  BatchSummaryCaptions.BayerPage = PageControl1->tabText(2).toStdString();
}

void TForm7::showEvent(QShowEvent *event) {
  // Clear of the quality list and a run's windows that show (it stays where it is otherwise).
  KeepBatchWindowsClear(this);
  QWidget::showEvent(event);
  // The block is meant for one show only; 7 is the number under which InstallBatchDialog registers
  // this window. Translation belongs here because it looks for captions in the menus of the
  // program's top-level windows, which have to exist by then.
  if (ConsumeFirstShow(7)) {
    // Starts the list dialog in the folder of the shared picture dialog, provided that folder
    // exists and no list name has been recorded yet.
    if (FileCommands() && FileCommands()->OpenDialog()) {
      const QString folder = FileCommands()->OpenDialog()->directory().absolutePath();
      if (!folder.isEmpty() && QDir(folder).exists() && BatchDialogControls.SaveDialogFileName.empty())
        listFolder_ = folder;
    }
    if (LangActive)
      Translate();
  }
  // Drawn again on each show, after the translation, because the step labels take their texts from
  // the catalogue and the batch state may have changed while the window was hidden.
  ShowStepPage();
  ShowScript();
  SetToolMode(1);
}

// Builds the three pages of the registration step. Their order is part of the logic:
// ShowRegistrationPages turns the stored TRegistrationPage into a tab index, and
// PageControl1Change turns the index back. The page widgets are made without a parent because
// addTab hands them to the tab widget.
void TForm7::BuildRegistrationPages() {
  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  PageControl1->setGeometry(296, 174, 346, 108);
  PageControl1->setStyleSheet(QStringLiteral("QTabBar::tab { padding: 3px 6px; }"));
  PageControl1->hide();
  auto page = [this](const char *name, const QString &caption) {
    auto *w = new QWidget;
    w->setObjectName(QLatin1String(name));
    PageControl1->addTab(w, caption);
    return w;
  };
  auto label = [](QWidget *parent, const char *name, const QString &caption, QRect where) {
    auto *l = new QLabel(caption, parent);
    l->setObjectName(QLatin1String(name));
    l->setGeometry(where);
    return l;
  };
  auto edit = [](QWidget *parent, const char *name, QRect where) {
    auto *e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setGeometry(where);
    return e;
  };

  QWidget *normal = page("TabSheet1", QStringLiteral("Normal/Komet"));
  Label7 = label(normal, "Label7",
                 QStringLiteral("Komet/Asteroid:   Zusätzliche Verschiebung pro Serienbild, wenn auf Stern(en) "
                                "nachgeführt wird:"),
                 QRect(4, 0, 334, 30));
  Label7->setWordWrap(true);
  label(normal, "Label8", QStringLiteral("X:"), QRect(4, 36, 14, 20));
  Edit5 = edit(normal, "Edit5", QRect(20, 34, 80, 22));
  label(normal, "Label9", QStringLiteral("Y:"), QRect(108, 36, 14, 20));
  Edit6 = edit(normal, "Edit6", QRect(124, 34, 80, 22));
  CheckBox5 = new QCheckBox(QStringLiteral("nach Timestamp"), normal);
  CheckBox5->setObjectName(QStringLiteral("CheckBox5"));
  CheckBox5->setGeometry(4, 58, 150, 20);
  Button5 = new QPushButton(QStringLiteral("&Berechnen"), normal);
  Button5->setObjectName(QStringLiteral("Button5"));
  Button5->setGeometry(246, 34, 88, 24);
  Button5->setAutoDefault(false);

  QWidget *planet = page("TabSheet2", QStringLiteral("Planet/Mond"));
  auto *methods = new QGroupBox(QStringLiteral("Verschiebungsfindung:"), planet);
  methods->setObjectName(QStringLiteral("RadioGroup3"));
  methods->setGeometry(4, 2, 160, 72);
  // Id 0 is the edge detection and id 1 the cross-correlation. The percentage in Edit8 belongs to
  // the edge detection, so it is enabled for id 0 only.
  PlanetButtons = new QButtonGroup(methods);
  for (int i = 0; i < 2; ++i) {
    auto *r = new QRadioButton(i == 0 ? QStringLiteral("Randerkennung") : QStringLiteral("Kreuzkorrelation"), methods);
    r->setGeometry(8, 20 + i * 22, 148, 20);
    PlanetButtons->addButton(r, i);
  }
  RadioGroup3 = methods;
  label(planet, "Label10", QStringLiteral("Rand:"), QRect(176, 20, 40, 20));
  Edit8 = edit(planet, "Edit8", QRect(176, 40, 50, 22));
  label(planet, "Label11", QStringLiteral("% von weiß"), QRect(230, 42, 70, 20));

  QWidget *bayer = page("TabSheet3", QStringLiteral("Bayer spezial"));
  label(bayer, "Label12", QStringLiteral("Farbipol Datei:"), QRect(4, 4, 200, 18));
  Edit7 = edit(bayer, "Edit7", QRect(4, 24, 304, 22));
  SpeedButtonf = new QPushButton(QStringLiteral("..."), bayer);
  SpeedButtonf->setObjectName(QStringLiteral("SpeedButtonf"));
  SpeedButtonf->setGeometry(312, 24, 24, 22);
  SpeedButtonf->setAutoDefault(false);

  // Connected after the pages are in place: adding the first tab already makes it current and
  // would send the signal during construction.
  connect(PageControl1, &QTabWidget::currentChanged, this, &TForm7::PageControl1Change);
  // These two fields store into the same places as Edit1 and Edit2, Values[0] and Values[1] of the
  // edited step. On the registration step those places hold the X and Y shift.
  connect(Edit5, &QLineEdit::textChanged, this, [this](const QString &t) { EditChanged(0, t); });
  connect(Edit6, &QLineEdit::textChanged, this, [this](const QString &t) { EditChanged(1, t); });
  // The pattern file is one value for the whole list and not part of a step, so it bypasses
  // EditChanged and needs its own PageReady test.
  connect(Edit7, &QLineEdit::textChanged, this, [](const QString &t) {
    if (!PageReady)
      return;
    BayerPatternFile = t.toStdString();
    RestartBatchTimer();
  });
  // Stores without a PageReady test: filling the page only writes back the text that was just read
  // from the same variable.
  connect(Edit8, &QLineEdit::textChanged, this, [](const QString &t) {
    BatchEdgePercentText = t.toStdString(); // "Rand:" as the engine reads it
    RestartBatchTimer();
  });
  connect(PlanetButtons, &QButtonGroup::idClicked, this, [this](int method) {
    if (!PageReady)
      return;
    ChoosePlanetMethod(method);
    Edit8->setEnabled(method == 0);
  });
  connect(SpeedButtonf, &QPushButton::clicked, this, &TForm7::SpeedButtonfClick);
  // The page is drawn again afterwards because the measurement may change values that it shows.
  connect(Button5, &QPushButton::clicked, this, [this] {
    DriftMeasureClick();
    ShowStepPage();
  });
  // The handler listens to clicked, so the setChecked calls here and in ShowRegistrationPages do
  // not start the calculation again. The box ends up as the returned view says, which can differ
  // from what the click asked for.
  connect(CheckBox5, &QCheckBox::clicked, this, [this](bool on) {
    const TTimestampDriftView v = TimestampDriftClick(on, UserEditingDrift);
    const bool ready = PageReady;
    PageReady = false;
    CheckBox5->setChecked(v.Checked);
    if (v.EditsSet) {
      Edit5->setText(Q(v.XText));
      Edit6->setText(Q(v.YText));
    }
    if (!v.LabelText.empty())
      Label7->setText(DisplayText(v.LabelText));
    PageReady = ready;
    // EditChanged ignored the new X text while PageReady was false, so both values are written
    // into the step directly. Step 1 is left out because its Values hold the start file and the
    // target.
    if (v.EditsSet && EditedStep > 1) {
      BatchSteps[static_cast<std::size_t>(EditedStep)].Values[0] = v.XText;
      BatchSteps[static_cast<std::size_t>(EditedStep)].Values[1] = v.YText;
    }
  });
}

// Puts PageReady back to its former value instead of setting it to true. ShowStepPage calls this
// in the middle of filling, and a plain true would let the remaining changes pass as edits by the
// user.
void TForm7::SetCheckedQuietly(QAbstractButton *box, bool checked) {
  const bool ready = PageReady;
  PageReady = false;
  box->setChecked(checked);
  PageReady = ready;
}

// Fills the whole right side for the edited step. PrepareStepPage decides what is visible, enabled
// and checked, and this function carries that out. PageReady is false from the first line to the
// last, which keeps the guarded handlers quiet; Edit2, Edit8 and CheckBox6 store regardless and
// get back their own value. Handlers that change the list call this afterwards, so that a refused
// choice disappears from the controls.
void TForm7::ShowStepPage() {
  PageReady = false;
  const int n = EditedStep;
  const TStepPageView v = PrepareStepPage(n);
  const int code = v.Code;
  const bmenuitem &step = BatchSteps[static_cast<std::size_t>(n)];
  Label1->setText(QString::number(n) + QStringLiteral(". ") + Q(GetLangText(6688, "Bearbeitungsschritt")));
  SButton1->setEnabled(v.PreviousEnabled);
  qnDDButton1->setEnabled(v.MenuEnabled);
  Panel2->setEnabled(v.PanelEnabled);
  SButton2->setEnabled(v.NextEnabled);
  // A step without a function shows a prompt in a colour halfway between the button's text and its
  // background: channels of 0 and 240 give (0 + 240) / 2 = 120. Otherwise the style sheet is
  // cleared, or the next chosen step would keep that faded colour.
  if (n > 1 && code < 0) {
    qnDDButton1->setText(Q(GetLangText(19744, "Funktion auswählen")));
    const QPalette p = palette();
    const QColor a = p.color(QPalette::ButtonText), b = p.color(QPalette::Button);
    const QColor half((a.red() + b.red()) / 2, (a.green() + b.green()) / 2, (a.blue() + b.blue()) / 2);
    qnDDButton1->setStyleSheet(QStringLiteral("color: %1;").arg(half.name()));
  } else {
    qnDDButton1->setText(Q(StepName(code)));
    qnDDButton1->setStyleSheet({});
  }
  // Two sources are combined here: the captions in the step itself decide which fields exist,
  // while the shown words come from the catalogue, which Translate may have changed. The max maps
  // any code below -1 to entry 0, the blank step.
  const bmenuitem &texts = StepCatalogueText[static_cast<std::size_t>(std::max(code, -1) + 1)];
  for (std::size_t k = 0; k < 4; ++k) {
    const bool has = !step.Captions[k].empty();
    ParamLabels[k]->setText(Q(texts.Captions[k]));
    ParamLabels[k]->setVisible(has);
    ParamEdits[k]->setVisible(has);
    if (has) // a hidden field keeps its text: Edit2 stores even while the page fills
      ParamEdits[k]->setText(Q(step.Values[k]));
  }
  ParamLabels[1]->setToolTip(ParamLabels[0]->toolTip());

  // The options.
  CheckBox1->setText(Q(texts.Option));
  SetCheckedQuietly(CheckBox1, v.OptionChecked);
  CheckBox1->setVisible(v.OptionVisible);
  CheckBox1->setEnabled(v.OptionEnabled);
  // This box has two meanings: on a resize step it carries the box function caption, elsewhere the
  // temperature caption.
  CheckBox2->setText(Q(code == StepResize ? GetLangText(4111, std::string(BoxFunctionCaption))
                                          : GetLangText(6176, std::string(TemperatureCaption))));
  CheckBox2->setVisible(v.SecondOptionVisible);
  SetCheckedQuietly(CheckBox2, v.SecondOptionChecked);
  // Has to follow the loop over the fields, which makes the first label visible again and resets
  // the second one to its catalogue text. In pixel mode the captions become "Pixelanzahl X:" and
  // "Pixelanzahl Y:"; otherwise the button shows the first catalogue caption.
  gButton1->setVisible(v.PixelModeButtonVisible);
  if (v.PixelModeButtonVisible) {
    ParamLabels[0]->setVisible(false);
    if (v.PixelMode) {
      const std::string pixels = GetLangText(2823, "Pixelanzahl");
      gButton1->setText(Q(pixels + " X:"));
      ParamLabels[1]->setText(Q(pixels + " Y:"));
    } else {
      gButton1->setText(Q(texts.Captions[0]));
    }
  }
  CheckBox6->setVisible(v.MaximumValuesVisible);
  SetCheckedQuietly(CheckBox6, v.MaximumValuesChecked);
  // Only the hint for the input list goes through the language file; other hints are shown as they
  // come.
  SpeedButton1->setToolTip(
      v.FileButtonHint.empty()
          ? QString()
          : Q(v.FileButtonHint == InputListHint ? GetLangText(19488, v.FileButtonHint) : v.FileButtonHint));
  CheckBox3->setVisible(v.AllFilesVisible);
  SetCheckedQuietly(CheckBox3, v.AllFilesChecked);
  CheckBox4->setVisible(v.ShiftListVisible);
  SetCheckedQuietly(CheckBox4, BatchDialogControls.ShiftListChecked);

  // The registration step: marks, function and pages.
  RadioGroup1->setVisible(v.MarksVisible);
  if (v.MarksVisible)
    if (QAbstractButton *b = MarkButtons->button(std::clamp(v.Selection, 0, 3)))
      b->setChecked(true);
  RadioGroup2->setVisible(v.FunctionVisible);
  // Set on each page, even where the group is hidden, because StackFunction is one value for the
  // whole list and not one per step.
  if (QAbstractButton *b = FunctionButtons->button(std::clamp(StackFunction, 0, 5)))
    b->setChecked(true);
  RadioGroup4->setVisible(v.InterpolationVisible);
  if (v.InterpolationVisible)
    if (QAbstractButton *b = InterpolationButtons->button(std::clamp(v.Selection, 0, 5)))
      b->setChecked(true);
  ShowRegistrationPages(v);

  SpeedButton1->setVisible(v.FileButtonVisible);
  SpeedButton3->setVisible(v.TargetButtonVisible);
  ShowInputList();
  // Must stay the last statement: an early return above it would leave the guarded handlers
  // ignoring the user's changes from then on.
  PageReady = true;
}

// Expects PageReady to be false. setCurrentIndex sends currentChanged, and PageControl1Change
// would otherwise take it for a user's choice and start ShowStepPage again in the middle of its
// work.
void TForm7::ShowRegistrationPages(const TStepPageView &v) {
  PageControl1->setVisible(v.PagesVisible);
  PageControl1->setCurrentIndex(static_cast<int>(BatchDialogControls.RegistrationPage));
  Button5->setEnabled(v.CalculateEnabled);
  if (v.PagesVisible) {
    const bmenuitem &step = BatchSteps[static_cast<std::size_t>(EditedStep)];
    Edit5->setText(Q(step.Values[0]));
    Edit6->setText(Q(step.Values[1]));
  }
  CheckBox5->setChecked(BatchDialogControls.TimestampChecked);
  // Any stored method other than 1 is shown as the edge detection.
  if (QAbstractButton *b = PlanetButtons->button(BatchDialogControls.PlanetMethod == 1 ? 1 : 0))
    b->setChecked(true);
  Edit8->setText(Q(BatchEdgePercentText));
  Edit8->setEnabled(v.EdgeEnabled);
  Edit7->setText(Q(BayerPatternFile));
}

// An empty message means there is nothing to report. The page is drawn again either way, so the
// buttons show what has been stored and not merely what was clicked.
void TForm7::RadioGroup1Click(int index) {
  if (!PageReady)
    return;
  const std::string message = ChooseMarkCount(index, CheckBox1->isChecked());
  if (!message.empty())
    MessageDialog(GetLangText(133920, message), DialogKind::Warning);
  ShowStepPage();
}

// The returned message serves only as a signal: the text shown is put together here from two
// language entries. Drawing the page again sets the button back to the function that is in force.
void TForm7::RadioGroup2Click(int index) {
  if (!PageReady)
    return;
  const std::string message = ChooseStackFunction(index, CheckBox1->isChecked());
  if (!message.empty())
    MessageDialog(GetLangText(526112, "Median, MitteM und Sigma müssen als 2.Bearbeitungsschritt folgen.") + "\n" +
                      GetLangText(591648, "Die Zwischenschritte müssen getrennt bearbeitet und Zwischengespeichert "
                                          "werden."),
                  DialogKind::Warning);
  ShowStepPage();
}

void TForm7::PageControl1Change(int page) {
  if (!PageReady)
    return;
  // The tab widget reports -1 when it has no page; the clamp turns this into page 0 before the
  // cast.
  ChooseRegistrationPage(static_cast<TRegistrationPage>(std::clamp(page, 0, 2)));
  ShowStepPage();
}

// Switches the resize step between size ratio and pixel count, kept in mode bit 1. The button
// shows for that step only, but the code is tested as well, so no other step's bit can be flipped.
void TForm7::Button1Click() {
  if (!PageReady || BatchStepCodes[static_cast<std::size_t>(EditedStep)] != StepResize)
    return;
  SetStepModeBit(EditedStep, 1, !StepModeBit(EditedStep, 1));
  RestartBatchTimer();
  ShowStepPage();
}

void TForm7::SpeedButton1Click() {
  const int n = EditedStep;
  // Step 1 is the file step whatever BatchStepCodes holds for it, so its code is supplied here.
  // CheckBox1Click does the same.
  const int code = n == 1 ? StepFiles : BatchStepCodes[static_cast<std::size_t>(n)];
  const TStepFileChoice choice = StepFileChoice(code);
  const QString current = Q(BatchSteps[static_cast<std::size_t>(n)].Values[0]);
  // Several files can be chosen only for the pictures of step 1; other steps take a single file.
  const QStringList chosen = chooseFiles ? chooseFiles(choice.Kind, Q(std::string(choice.Filter)), current,
                                                       n == 1 && choice.Kind == TStepFileKind::Picture)
                                         : QStringList();
  BringBackToFront(this);
  if (chosen.isEmpty())
    return;
  std::vector<std::string> files;
  for (const QString &f : chosen)
    files.push_back(f.toStdString());
  // The result is applied to the edited step in ApplyChosenStepFiles. The page is drawn again even
  // after an error message, so the fields show what was really taken over.
  const TStepFileResult r = ApplyChosenStepFiles(files);
  if (!r.Message.empty())
    MessageDialog(r.Message, DialogKind::Error);
  ShowStepPage();
}

// Belongs to SpeedButton3, the button beside the second field, despite the number in its name. It
// opens with the target stored in step 1 and takes one file.
void TForm7::SpeedButton2Click() {
  const QStringList chosen =
      chooseFiles ? chooseFiles(TStepFileKind::Picture, {}, Q(BatchSteps[1].Values[1]), false) : QStringList();
  BringBackToFront(this);
  if (chosen.isEmpty())
    return;
  BatchSteps[static_cast<std::size_t>(EditedStep)].Values[1] = chosen.first().toStdString();
  ShowStepPage();
  RestartBatchTimer();
}

void TForm7::SpeedButtonfClick() {
  // Uses the file filter of step code 13, the conversion of colour CCD pictures, because the
  // pattern is read from the same kind of file.
  const QStringList chosen = chooseFiles ? chooseFiles(TStepFileKind::Mosaic, Q(std::string(StepFileChoice(13).Filter)),
                                                       Q(BayerPatternFile), false)
                                         : QStringList();
  BringBackToFront(this);
  const std::string file = chosen.isEmpty() ? std::string() : chosen.first().toStdString();
  // Also called after a cancelled dialog, then with an empty name, while the field itself changes
  // only when a file was chosen. PageReady is off around setText, so the field's own handler does
  // not store the name a second time.
  const std::string message = ChooseBayerPatternFile(file);
  const bool ready = PageReady;
  PageReady = false;
  if (!file.empty())
    Edit7->setText(Q(file));
  PageReady = ready;
  if (!message.empty())
    MessageDialog(message == NotBayerMessage ? GetLangText(68384, message) : message, DialogKind::Warning);
}

// Entries are added in the order of InputListEntries, so a row number is also the index of its
// file; DeleteSelectedFiles relies on this. Clearing the list drops the user's selection. The list
// shows only on step 1 and only while an input list is in use.
void TForm7::ShowInputList() {
  ListBox1->clear();
  for (const std::string &name : InputListEntries)
    ListBox1->addItem(Q(name));
  ListBox1->setVisible(EditedStep == 1 && InputListActive);
}

void TForm7::ShowScript() {
  // Has to come first: the loops below copy StepScript and StepSummary, which would otherwise show
  // the state before the last change.
  WriteStepScript();
  QStringList script, summary;
  for (const std::string &l : StepScript)
    script << Q(l);
  for (const std::string &l : StepSummary)
    summary << Q(l);
  Memo1->setPlainText(script.join(QLatin1Char('\n')));
  Memo2->setPlainText(summary.join(QLatin1Char('\n')));
  Memo2->setVerticalScrollBarPolicy(StepSummaryScrollBar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
}

// During a run each tick hands control to the engine and leaves the timer to it. Without a run the
// timer acts as a single shot: it stops itself and brings the script and summary up to date after
// an edit.
void TForm7::TimerTick() {
  if (BatchRunning) {
    // The engine stops the timer first and starts it again only while the run goes on.
    RunGuarded([] { BatchEngine().Tick(); });
    return;
  }
  Timer1->stop();
  ShowScript();
}

// Step 1 always holds the files, so a menu choice counts from step 2 on.
void TForm7::ChooseStep(int code) {
  if (EditedStep < 2)
    return;
  ChooseBatchStep(EditedStep, code);
  ShowStepPage();
  ShowScript();
}

void TForm7::SButton1Click() {
  GoToPreviousStep();
  ShowStepPage();
}

void TForm7::SButton2Click() {
  // The button's state dates from the last ShowStepPage, while later edits only restart the timer.
  // The condition is therefore asked again at the moment of the click.
  if (!NextStepEnabled(EditedStep))
    return;
  GoToNextStep();
  ShowStepPage();
  ShowScript();
}

void TForm7::SpeedButton4Click() {
  NewBatchList();
  ShowStepPage();
  ShowScript();
}

// Stores the text of field k in the edited step. While the page fills, only k = 1 is stored, which
// covers Edit2 and Edit6; the other fields wait for PageReady. An EditedStep beyond the end of
// BatchSteps is ignored.
void TForm7::EditChanged(int k, const QString &text) {
  const int n = EditedStep;
  if (!PageReady && k != 1)
    return;
  if (static_cast<std::size_t>(n) >= BatchSteps.size())
    return;
  bmenuitem &step = BatchSteps[static_cast<std::size_t>(n)];
  step.Values[static_cast<std::size_t>(k)] = text.toStdString();
  // On step code 34, the histogram function, an automatic limit in the second field sets the
  // second and third value together. PageReady is off while the two fields are rewritten: their
  // signals come back into this function, and without the guard they would enter this branch
  // again.
  if (k == 1 && PageReady && BatchStepCodes[static_cast<std::size_t>(n)] == 34 && MeansAutoLimits(text.toStdString())) {
    step.Values[1] = step.Values[2] = "auto";
    const bool ready = PageReady;
    PageReady = false;
    ParamEdits[1]->setText(QStringLiteral("auto"));
    ParamEdits[2]->setText(QStringLiteral("auto"));
    PageReady = ready;
  }
  RestartBatchTimer();
}

bool TForm7::OptionChecked() const {
  return CheckBox1 != nullptr && CheckBox1->isChecked();
}

// The option is kept as text, and an empty string means off. The stored words come from
// CatalogueEntry and not from the label on the box, which ShowStepPage takes from the translatable
// catalogue.
void TForm7::CheckBox1Click(bool checked) {
  if (!PageReady)
    return;
  const int n = EditedStep;
  const int code = n == 1 ? StepFiles : BatchStepCodes[static_cast<std::size_t>(n)];
  BatchSteps[static_cast<std::size_t>(n)].Option = checked ? CatalogueEntry(code).Option : std::string();
  RestartBatchTimer();
}

void TForm7::OpenBtnClick() {
  const QString name = chooseListFile(false);
  BringBackToFront(this);
  if (name.isEmpty())
    return;
  // When opening fails, the recorded name and the edited step stay as they were. After success the
  // name is what saving will propose, and editing returns to step 1, since the new list may be
  // shorter than the old position.
  if (!OpenBatchList(name.toStdString()))
    return;
  BatchDialogControls.SaveDialogFileName = name.toStdString();
  EditedStep = 1;
  ShowStepPage();
  ShowScript();
}

void TForm7::SaveBtnClick() {
  QString name = chooseListFile(true);
  BringBackToFront(this);
  if (name.isEmpty())
    return;
  // The extension is added only when the name has none: "liste" gets it, while "serie.2" stays as
  // typed because "2" counts as its suffix.
  if (QFileInfo(name).suffix().isEmpty())
    name += Q(std::string(BatchListExtension));
  SaveBatchList(name.toStdString());
}

void TForm7::DropFiles(const QStringList &names) {
  std::vector<std::string> list;
  for (const QString &n : names)
    list.push_back(n.toStdString());
  // The result tells whether the drop switched something that the script depends on; only then is
  // the script written again, whereas the page is redrawn in either case.
  const bool switched = AddDroppedBatchFiles(list);
  ShowStepPage();
  if (switched)
    ShowScript();
}

void TForm7::dragEnterEvent(QDragEnterEvent *event) {
  // Any drag that carries URLs is accepted at this point. The test for local files follows in
  // dropEvent, so a drop of web links arrives in DropFiles as an empty list.
  if (event->mimeData()->hasUrls())
    event->acceptProposedAction();
}

void TForm7::dropEvent(QDropEvent *event) {
  QStringList names;
  for (const QUrl &url : event->mimeData()->urls())
    if (url.isLocalFile())
      names << url.toLocalFile();
  DropFiles(names);
  event->acceptProposedAction();
}

// Returning true ends the handling of the Delete key here, before the list sees it. Other keys and
// events go on to the base class.
bool TForm7::eventFilter(QObject *watched, QEvent *event) {
  if (watched == ListBox1 && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent *>(event)->key() == Qt::Key_Delete) {
    DeleteSelectedFiles();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TForm7::DeleteSelectedFiles() {
  // Collects all row numbers before anything is removed, because each removal would shift the rows
  // after it. They come in the order of the selection, which need not be ascending.
  std::vector<int> rows;
  for (const QListWidgetItem *item : ListBox1->selectedItems())
    rows.push_back(ListBox1->row(item));
  DeleteSelectedBatchFiles(rows);
  ShowStepPage();
}

// Goes through the selection, so that clearing the list follows the same path as deleting single
// files.
void TForm7::ClearList() {
  ListBox1->selectAll();
  DeleteSelectedFiles();
}

void TForm7::StartFileManager() {
  // Only the folder of the first entry is handed on, never a command built from it.
  if (InputListEntries.empty() || !openFolder)
    return;
  openFolder(QFileInfo(Q(InputListEntries.front())).absolutePath());
}

// Checks the list and sets up the engine; called by Button3Click and through the prepareRun hook.
// Each refusal shows its message and returns false with the window still open. Success hides the
// window, so a caller that gives up afterwards has to show it again.
bool TForm7::PrepareBatchRun() {
  const std::string start = BatchSteps[1].Values[0];
  const std::string first = InputListActive && !InputListEntries.empty() ? InputListEntries.front() : start;
  // The start field counts if its file exists or no input list is in use; otherwise the first list
  // entry gives the folder. If the field names a missing file and the list begins with "/b/1.fit",
  // StartFolder becomes "/b/". With an active but empty list the start field is used after all.
  const std::string source = FileExists(start) || !InputListActive ? start : first;
  StartFolder = QFileInfo(Q(source)).absolutePath().toStdString() + "/";
  // Turns the target given in step 1 into TargetFolder, which Button3Click tests for existence and
  // uses to build the path of the target file.
  NormalizeTargetFolder(BatchSteps[1].Values[1], TargetFolder);
  // Adding to the target ends the list: if step 4 of 6 does so, BatchStepCount becomes 4. The
  // checks below use this shortened count, so later steps cannot cause a refusal.
  if (const int cut = FirstAddToTargetStep(); cut > 0)
    BatchStepCount = cut;
  const std::string refusal = BatchListRefusal(BatchStepCount, UpperExtension(BatchSteps[1].Values[1]), CountImages());
  if (!refusal.empty()) {
    MessageDialog(refusal, DialogKind::Warning);
    return false;
  }
  const TRegistrationSettings registration = ApplyRegistrationSettings(BatchStepCount);
  if (!registration.Message.empty()) {
    MessageDialog(registration.Message, DialogKind::Warning);
    return false;
  }
  if (const std::string failure = CheckBatchStepFiles(BatchStepCount, {}); !failure.empty()) {
    MessageDialog(failure, DialogKind::Warning);
    return false;
  }
  CurrentInputName = source;
  // Reached only when all checks have passed, so a refused list leaves the engine unprepared.
  // ShiftMethodChoice is written afterwards, so that nothing done in PrepareRun can replace it.
  BatchEngine().PrepareRun();
  if (registration.CrossCorrelation)
    ShiftMethodChoice = 1; // "Kreuzkorrelation" of the planet page or of step 14
  hide();
  return true;
}

// Leads from the click to the start of the run: start file, mark counts, input list,
// PrepareBatchRun, target folder, an existing target file, folder scan. Questions that can end the
// attempt after PrepareBatchRun have to clear BatchRunning and OperationRunning and show the
// window again, as it is hidden by then.
void TForm7::Button3Click() {
  if (!StartFileAvailable(FileExists)) {
    MessageDialog(GetLangText(465952, std::string(StartFileMissingMessage)), DialogKind::Warning);
    return;
  }
  // The run registers every registering step with the count of its last one: a list
  // whose steps disagree (opened from a file) starts only when the user agrees, and then
  // shows the count that acts.
  const int runSteps = FirstAddToTargetStep() > 0 ? FirstAddToTargetStep() : BatchStepCount;
  if (RegistrationMarksDisagree(runSteps)) {
    if (MessageDialog(MarksDisagreeQuestion(runSteps), DialogKind::Confirmation, DialogButtons::YesNo) !=
        DialogAnswer::Yes)
      return;
    ShareRunMarkCount(runSteps);
    ShowStepPage();
  }
  TargetFolderGiven = false;
  // Comes before PrepareBatchRun, which counts the images and reads the first entry of the list.
  if (InputListActive)
    BuildInputFileList();
  if (!PrepareBatchRun())
    return;
  // Can only be asked now, since PrepareBatchRun has just worked out TargetFolder. A "no" and a
  // folder that cannot be made both lead back to the open window.
  if (!QDir(Q(TargetFolder)).exists()) {
    const DialogAnswer answer =
        MessageDialog(TargetFolderQuestion(TargetFolder), DialogKind::Confirmation, DialogButtons::YesNo);
    bool made = false;
    if (answer == DialogAnswer::Yes) {
      made = QDir().mkpath(Q(TargetFolder));
      if (!made)
        MessageDialog(GetLangText(662560, std::string(TargetFolderErrorMessage)), DialogKind::Error);
    }
    if (!made) {
      BatchRunning = false;
      OperationRunning = false;
      show();
      return;
    }
  }
  // The conditions are evaluated in order, and each guards the next: the question appears only for
  // an addition whose target file exists, and the file is loaded only after a "yes". Answering
  // "no" skips the loading and the run starts without the old target. Only a "yes" followed by a
  // failed load ends the attempt.
  if (TBatchEngine &engine = BatchEngine();
      engine.AddToTarget && !engine.TargetBaseName.empty() && FileExists(TargetFolder + engine.TargetBaseName) &&
      MessageDialog(GetLangText(400416, std::string(AddOntoQuestion)), DialogKind::Confirmation,
                    DialogButtons::YesNo) == DialogAnswer::Yes &&
      !engine.PreloadExistingTarget(TargetFolder + engine.TargetBaseName)) {
    // A target that does not load is not added onto: the run does not start.
    BatchRunning = false;
    OperationRunning = false;
    show();
    return;
  }
  // Builds the list from the folder when no list of chosen files is in use. The functions with ids
  // 3 to 5 (median, mean and sigma) take at most FolderScanLimit files; for the others the largest
  // size_t stands for no limit.
  if (AllFilesInFolder && !InputListActive)
    BuildFolderInputList(BatchSteps[1].Values[0], BatchSteps[1].Values[1],
                         StackFunction >= 3 ? FolderScanLimit : static_cast<std::size_t>(-1));
  StartBatchRun();
}

// Only hides the window: the list, the edited step and the fields keep their state for the next
// show.
void TForm7::Button4Click() {
  hide();
}

// Registers the dialog under number 7 with a factory, which creates it without a parent, as a
// top-level window of its own.
void InstallBatchDialog() {
  RegisterToolForm(
      7, [] { return static_cast<QWidget *>(new TForm7(nullptr)); }, true);
}

} // namespace quenlith
