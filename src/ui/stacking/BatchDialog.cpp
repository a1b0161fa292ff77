// TForm7: the batch dialog "Stapel Bearbeitung".
#include "ui/stacking/BatchDialog.h"

#include "core/BatchGlobals.h"
#include "core/Language.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "formats/OpenableFiles.h"
#include "stacking/BatchControl.h"
#include "stacking/BatchDialogRules.h"
#include "stacking/BatchEngine.h"
#include "stacking/BatchSeries.h"
#include "stacking/BatchSteps.h"
#include "stacking/ReferencePoints.h"
#include "ui/shell/RunGuarded.h"
#include "ui/shell/ToolForms.h"
#include "ui/stacking/BatchEngineHost.h"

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

struct TMenuEntry {
  const char *caption; // nullptr: a sub-menu starts, its caption in sub
  int tag;
};
struct TSubMenu {
  const char *caption;
  std::vector<int> tags;
};

// The step-choice menu: the plain items, then the eight sub-menus, then the blank item.
const std::array<int, 6> TopTags = {11, 12, 10, 13, 20, 14};
const std::array<TSubMenu, 8> SubMenus = {{
    {"Pixelmathematik", {4, 17, 5, 18, 7, 8, 23, 26, 6, 22, 45}},
    {"Bildgeometrie", {1, 2, 3, 19, 21, 25, 31}},
    {"Schärfen", {40}},
    {"Glätten", {30, 39, 41, 9, 43, 15, 29}},
    {"Ebnen", {27, 36, 37, 38}},
    {"Farbfunktionen", {24, 35, 33, 16}},
    {"Spezielle Filter", {32, 34}},
    {"FFT", {28, 42, 44}},
}};

std::string StepName(int code) {
  if (code < -1 || code > StepCodeCount)
    return {};
  return StepCatalogueText[static_cast<std::size_t>(code + 1)].Name;
}

bool FileExists(const std::string &name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::is_regular_file(std::filesystem::path(name), ec);
}
} // namespace

TForm7::TForm7(QWidget *parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("Form7"));
  setWindowTitle(QStringLiteral("Stapel Bearbeitung"));
  setAttribute(Qt::WA_QuitOnClose, false);
  setAcceptDrops(true);
  resize(640, 360);

  NewBatchList();
  StarSearchRadius1 = 1;
  StarSearchRadius2 = 1;
  ResetStepCatalogueText();

  Memo2 = new QPlainTextEdit(this);
  Memo2->setObjectName(QStringLiteral("Memo2"));
  Memo2->setReadOnly(true);
  Memo2->setGeometry(8, 40, 250, 280);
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
  SButton1 = button("SButton1", QStringLiteral("<"), QStringLiteral("Voriger Schritt"), QRect(266, 40, 22, 240));
  SButton2 = button("SButton2", QStringLiteral(">"), QStringLiteral("Nächster Schritt"), QRect(610, 40, 22, 240));

  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(296, 40, 300, 20);
  qnDDButton1 = new QToolButton(this);
  qnDDButton1->setObjectName(QStringLiteral("qnDDButton1"));
  qnDDButton1->setGeometry(296, 62, 306, 25);
  qnDDButton1->setPopupMode(QToolButton::InstantPopup);
  BuildStepMenu();
  qnDDButton1->setMenu(PopupMenu2);

  Panel2 = new QWidget(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setGeometry(296, 92, 306, 190);
  for (int k = 0; k < 4; ++k) {
    auto *label = new QLabel(this);
    label->setObjectName(QStringLiteral("Label%1").arg(k + 2));
    label->setGeometry(296, 96 + k * 44, 300, 18);
    auto *edit = new QLineEdit(this);
    edit->setObjectName(QStringLiteral("Edit%1").arg(k + 1));
    edit->setGeometry(296, 114 + k * 44, 306, 22);
    connect(edit, &QLineEdit::textChanged, this, [this, k](const QString &t) { EditChanged(k, t); });
    ParamLabels[static_cast<std::size_t>(k)] = label;
    ParamEdits[static_cast<std::size_t>(k)] = edit;
  }
  CheckBox1 = new QCheckBox(this);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  CheckBox1->setGeometry(296, 284, 306, 20);
  connect(CheckBox1, &QCheckBox::toggled, this, &TForm7::CheckBox1Click);

  auto radioGroup = [this](const char *name, const QString &title, const QStringList &items, QRect where,
                           QButtonGroup *&buttons) {
    auto *box = new QGroupBox(title, this);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(where);
    buttons = new QButtonGroup(box);
    for (int i = 0; i < items.size(); ++i) {
      auto *r = new QRadioButton(items[i], box);
      r->setGeometry(8 + (i % 3) * 50, 18 + (i / 3) * 20, 50, 18);
      buttons->addButton(r, i);
    }
    box->hide();
    return box;
  };
  RadioGroup1 = radioGroup("RadioGroup1", QStringLiteral("Anzahl Markierungen"),
                           {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("M")},
                           QRect(296, 184, 150, 60), MarkButtons);
  RadioGroup2 = radioGroup("RadioGroup2", QStringLiteral("Funktion"),
                           {QStringLiteral("Add"), QStringLiteral("Min"), QStringLiteral("Max"),
                            QStringLiteral("Medi."), QStringLiteral("Mitte."), QStringLiteral("Sigma")},
                           QRect(452, 184, 150, 60), FunctionButtons);
  connect(MarkButtons, &QButtonGroup::idClicked, this, &TForm7::RadioGroup1Click);
  connect(FunctionButtons, &QButtonGroup::idClicked, this, &TForm7::RadioGroup2Click);

  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  ListBox1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListBox1->setGeometry(296, 184, 306, 96);
  ListBox1->setContextMenuPolicy(Qt::CustomContextMenu);
  ListBox1->installEventFilter(this);
  ListBox1->hide();
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  PopupMenu1->addAction(QStringLiteral("Explorer starten"), this, &TForm7::StartFileManager);
  PopupMenu1->addAction(QStringLiteral("Liste löschen"), this, &TForm7::ClearList);
  connect(ListBox1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &p) { PopupMenu1->popup(ListBox1->viewport()->mapToGlobal(p)); });

  Button3 = button("Button3", QStringLiteral("&Start"), {}, QRect(440, 326, 90, 25));
  Button4 = button("Button4", QStringLiteral("&Abbruch"), {}, QRect(540, 326, 90, 25));

  connect(OpenBtn, &QPushButton::clicked, this, &TForm7::OpenBtnClick);
  connect(SaveBtn, &QPushButton::clicked, this, &TForm7::SaveBtnClick);
  connect(SpeedButton4, &QPushButton::clicked, this, &TForm7::SpeedButton4Click);
  connect(SButton1, &QPushButton::clicked, this, &TForm7::SButton1Click);
  connect(SButton2, &QPushButton::clicked, this, &TForm7::SButton2Click);
  connect(Button3, &QPushButton::clicked, this, &TForm7::Button3Click);
  connect(Button4, &QPushButton::clicked, this, &TForm7::Button4Click);

  InstallBatchEngineHost();
  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(100);
  connect(Timer1, &QTimer::timeout, this, &TForm7::TimerTick);
  BatchTimerHooks().isEnabled = [t = QPointer<QTimer>(Timer1)] { return t && t->isActive(); };
  BatchTimerHooks().setEnabled = [t = QPointer<QTimer>(Timer1)](bool on) {
    if (!t)
      return;
    if (on)
      t->start();
    else
      t->stop();
  };

  chooseListFile = [this](bool save) {
    const QString filter = Q(std::string(save ? BatchListSaveFilter : BatchListOpenFilter));
    return save ? QFileDialog::getSaveFileName(this, {}, Q(BatchDialogControls.SaveDialogFileName), filter)
                : QFileDialog::getOpenFileName(this, {}, {}, filter);
  };
  openFolder = [](const QString &folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };

  ShowStepPage();
  ShowScript();
}

TForm7::~TForm7() {
  ResetBatchTimerHooks();
}

void TForm7::BuildStepMenu() {
  PopupMenu2 = new QMenu(this);
  PopupMenu2->setObjectName(QStringLiteral("PopupMenu2"));
  auto addItem = [this](QMenu *menu, int tag) {
    QAction *a = menu->addAction(Q(tag < 0 ? std::string(" ") : StepName(tag)));
    a->setProperty("Tag", tag);
    connect(a, &QAction::triggered, this, [this, tag] { ChooseStep(tag); });
  };
  for (int tag : TopTags)
    addItem(PopupMenu2, tag);
  for (const TSubMenu &sub : SubMenus) {
    QMenu *menu = PopupMenu2->addMenu(QString::fromUtf8(sub.caption));
    for (int tag : sub.tags)
      addItem(menu, tag);
  }
  addItem(PopupMenu2, -1);
}

void TForm7::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  ShowStepPage();
  ShowScript();
}

void TForm7::ShowStepPage() {
  PageReady = false;
  const int n = EditedStep;
  GrowStepList(std::max(n, BatchStepCount));
  const int code = n == 1 ? StepFiles : BatchStepCodes[static_cast<std::size_t>(n)];
  const bmenuitem &step = BatchSteps[static_cast<std::size_t>(n)];
  Label1->setText(QString::number(n) + QStringLiteral(". ") + Q(GetLangText(6688, "Bearbeitungsschritt")));
  SButton1->setEnabled(n > 1);
  qnDDButton1->setEnabled(n > 1);
  Panel2->setEnabled(n > 1);
  SButton2->setEnabled(NextStepEnabled(n));
  if (n > 1 && code < 0)
    qnDDButton1->setText(Q(GetLangText(19744, "Funktion auswählen")));
  else
    qnDDButton1->setText(Q(StepName(code)));
  const bmenuitem &texts = StepCatalogueText[static_cast<std::size_t>(std::max(code, -1) + 1)];
  for (std::size_t k = 0; k < 4; ++k) {
    const bool has = !step.Captions[k].empty();
    ParamLabels[k]->setText(Q(texts.Captions[k]));
    ParamLabels[k]->setVisible(has);
    ParamEdits[k]->setVisible(has);
    ParamEdits[k]->setText(has ? Q(step.Values[k]) : QString());
  }
  const std::string &option = texts.Option;
  CheckBox1->setText(Q(option));
  CheckBox1->setChecked(!step.Option.empty());
  CheckBox1->setVisible(!CatalogueEntry(code).Option.empty() && !(n == 1 && InputListActive));
  const bool registering = code == StepAddToTarget || code == StepMatchTarget;
  RadioGroup1->setVisible(registering);
  if (registering) {
    if (QAbstractButton *b = MarkButtons->button(std::clamp(step.Selection, 0, 3)))
      b->setChecked(true);
    const bool marks = step.Selection > 0;
    CheckBox1->setVisible(marks && (code == StepMatchTarget || StackFunction == 0));
  }
  RadioGroup2->setVisible(code == StepAddToTarget);
  if (QAbstractButton *b = FunctionButtons->button(std::clamp(StackFunction, 0, 5)))
    b->setChecked(true);
  ShowInputList();
  PageReady = true;
}

void TForm7::RadioGroup1Click(int index) {
  const int n = EditedStep;
  const int code = BatchStepCodes[static_cast<std::size_t>(n)];
  if (!PageReady || (code != StepAddToTarget && code != StepMatchTarget))
    return;
  bmenuitem &step = BatchSteps[static_cast<std::size_t>(n)];
  step.Selection = index;
  const bool shown = index > 0 && (code == StepMatchTarget || StackFunction == 0);
  CheckBox1->setVisible(shown);
  if (!shown) {
    const bool ready = PageReady;
    PageReady = false;
    CheckBox1->setChecked(false);
    PageReady = ready;
    step.Option.clear();
  }
  RestartBatchTimer();
}

void TForm7::RadioGroup2Click(int index) {
  if (!PageReady)
    return;
  const int n = EditedStep;
  if (!StackFunctionAllowed(n, index)) {
    MessageDialog(GetLangText(526112, "Median, MitteM und Sigma müssen als 2.Bearbeitungsschritt folgen.") + "\n" +
                      GetLangText(591648, "Die Zwischenschritte müssen getrennt bearbeitet und Zwischengespeichert "
                                          "werden."),
                  DialogKind::Warning);
    index = 0;
    if (QAbstractButton *b = FunctionButtons->button(0))
      b->setChecked(true);
  }
  StackFunction = index;
  const bool shown = index == 0 && BatchSteps[static_cast<std::size_t>(n)].Selection > 0;
  CheckBox1->setVisible(shown);
  if (!shown) {
    const bool ready = PageReady;
    PageReady = false;
    CheckBox1->setChecked(false);
    PageReady = ready;
    BatchSteps[static_cast<std::size_t>(n)].Option.clear();
  }
  RestartBatchTimer();
}

void TForm7::ShowInputList() {
  ListBox1->clear();
  for (const std::string &name : InputListEntries)
    ListBox1->addItem(Q(name));
  ListBox1->setVisible(EditedStep == 1 && InputListActive);
}

void TForm7::ShowScript() {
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

void TForm7::TimerTick() {
  if (BatchRunning) {
    // The engine stops the timer first and starts it again only while the run goes on.
    RunGuarded([] { BatchEngine().Tick(); });
    return;
  }
  Timer1->stop();
  ShowScript();
}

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

void TForm7::EditChanged(int k, const QString &text) {
  const int n = EditedStep;
  if (!PageReady && k != 1)
    return;
  if (static_cast<std::size_t>(n) >= BatchSteps.size())
    return;
  bmenuitem &step = BatchSteps[static_cast<std::size_t>(n)];
  step.Values[static_cast<std::size_t>(k)] = text.toStdString();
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
  if (name.isEmpty())
    return;
  if (!OpenBatchList(name.toStdString()))
    return;
  BatchDialogControls.SaveDialogFileName = name.toStdString();
  EditedStep = 1;
  ShowStepPage();
  ShowScript();
}

void TForm7::SaveBtnClick() {
  QString name = chooseListFile(true);
  if (name.isEmpty())
    return;
  if (QFileInfo(name).suffix().isEmpty())
    name += Q(std::string(BatchListExtension));
  SaveBatchList(name.toStdString());
}

void TForm7::DropFiles(const QStringList &names) {
  std::vector<std::string> list;
  for (const QString &n : names)
    list.push_back(n.toStdString());
  const bool switched = AddDroppedBatchFiles(list);
  ShowStepPage();
  if (switched)
    ShowScript();
}

void TForm7::dragEnterEvent(QDragEnterEvent *event) {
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

bool TForm7::eventFilter(QObject *watched, QEvent *event) {
  if (watched == ListBox1 && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent *>(event)->key() == Qt::Key_Delete) {
    DeleteSelectedFiles();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TForm7::DeleteSelectedFiles() {
  std::vector<int> rows;
  for (const QListWidgetItem *item : ListBox1->selectedItems())
    rows.push_back(ListBox1->row(item));
  DeleteSelectedBatchFiles(rows);
  ShowStepPage();
}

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

bool TForm7::PrepareBatchRun() {
  const std::string start = BatchSteps[1].Values[0];
  const std::string first = InputListActive && !InputListEntries.empty() ? InputListEntries.front() : start;
  const std::string source = FileExists(start) || !InputListActive ? start : first;
  StartFolder = QFileInfo(Q(source)).absolutePath().toStdString() + "/";
  NormalizeTargetFolder(BatchSteps[1].Values[1], TargetFolder);
  if (const int cut = FirstAddToTargetStep(); cut > 0)
    BatchStepCount = cut;
  const std::string refusal = BatchListRefusal(BatchStepCount, UpperExtension(BatchSteps[1].Values[1]), CountImages());
  if (!refusal.empty()) {
    MessageDialog(refusal, DialogKind::Warning);
    return false;
  }
  if (const std::string failure = CheckBatchStepFiles(BatchStepCount, {}); !failure.empty()) {
    MessageDialog(failure, DialogKind::Warning);
    return false;
  }
  CurrentInputName = source;
  BatchEngine().PrepareRun();
  hide();
  return true;
}

void TForm7::Button3Click() {
  if (!StartFileAvailable(FileExists)) {
    MessageDialog(GetLangText(465952, std::string(StartFileMissingMessage)), DialogKind::Warning);
    return;
  }
  TargetFolderGiven = false;
  if (InputListActive)
    BuildInputFileList();
  if (!PrepareBatchRun())
    return;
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
  if (TBatchEngine &engine = BatchEngine();
      engine.AddToTarget && !engine.TargetBaseName.empty() && FileExists(TargetFolder + engine.TargetBaseName) &&
      MessageDialog(GetLangText(400416, std::string(AddOntoQuestion)), DialogKind::Confirmation,
                    DialogButtons::YesNo) == DialogAnswer::Yes)
    engine.PreloadExistingTarget(TargetFolder + engine.TargetBaseName);
  if (AllFilesInFolder && !InputListActive)
    BuildFolderInputList(BatchSteps[1].Values[0], BatchSteps[1].Values[1],
                         StackFunction >= 3 ? FolderScanLimit : static_cast<std::size_t>(-1));
  StartBatchRun();
}

void TForm7::Button4Click() {
  hide();
}

void InstallBatchDialog() {
  RegisterToolForm(
      7, [] { return static_cast<QWidget *>(new TForm7(nullptr)); }, true);
}

} // namespace quenlith
