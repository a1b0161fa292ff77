// TForm19: the field-distortion dialog "Bildfeld Entzerrung".
#include "ui/processing/RectificationDialog.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/Render.h"
#include "display/ToolPreview.h"
#include "display/View3D.h"
#include "processing/Rectification.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/MainMenus.h"
#include "ui/common/OpenDialog.h"
#include "ui/display/View3DWindow.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace quenlith {

namespace {

// Lets the user tune a field-distortion correction and previews it on a duplicate of the image.
// The controls write their texts into the shared RectifyDialog settings and restart Timer1, whose
// tick computes from source_ into result_ and redraws. The two closing buttons merely set a flag
// and start the same timer, and the tick that finds the flag keeps or frees the result and hides
// the window. The menu command has to duplicate the active image before the window appears,
// because showEvent takes SourceSlot and ResultSlot over at that moment. The busy lock taken there
// is held until the closing tick.
constexpr int FormNumber = 19;
constexpr const char *QnkFilter = "Quenlith Kissenentzerrung|*.qnk";
constexpr const char *FormulaText =
    "rsrc = A * rdest^4     +     B * rdest^3     +      C * rdest^2     +     D * rdest";

QString Q(const std::string &s) {
  return QString::fromStdString(s);
}
std::string S(const QString &s) {
  return s.toStdString();
}
void SetTag(QWidget *w, int tag) {
  w->setProperty("Tag", tag);
}

// Set by InstallRectificationCommand and read by FirstShow for the window title. The QPointer
// turns null when Qt deletes the action, and FirstShow then falls back to a fixed caption.
QPointer<QAction> g_item;

// Panel 1 of the main window's status bar takes the engine's status texts while the
// computation runs (the percentage of the rows).
class StatusToPanel1 {
public:
  // The old hook is saved by the initialiser before the body replaces it. The destructor puts it
  // back, so it also returns when an exception leaves the computation.
  StatusToPanel1() : saved_(Hooks().showStatus) {
    Hooks().showStatus = [](const std::string &text) {
      // The main window and its panel are looked up at every call; when one is missing the text is
      // dropped.
      if (TMainForm *f = MainForm())
        if (QLabel *panel = f->StatusPanel(1))
          panel->setText(QString::fromStdString(text));
    };
  }
  ~StatusToPanel1() { Hooks().showStatus = saved_; }
  StatusToPanel1(const StatusToPanel1 &) = delete;
  StatusToPanel1 &operator=(const StatusToPanel1 &) = delete;

private:
  std::function<void(const std::string &)> saved_;
};

} // namespace

// Empty until a script is assigned, and then shared by all dialogs of this class. ChooseFile calls
// it in place of exec().
TForm19::FileScript &TForm19::FileDialogScript() {
  static FileScript script;
  return script;
}

TForm19::TForm19(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("Form19"));
  setWindowTitle(QStringLiteral("Bildfeld Entzerrung"));
  BuildLimbGainTable();

  // Builds one numeric field with its two arrow buttons and files them in Edits, UpButtons and
  // DownButtons under the same number; index 0 stays null. Number 7, for example, gives Edit7,
  // UpDown7Up and UpDown7Down. The text is set before any signal is connected, so building starts
  // no computation. The returned layout has no parent yet and must be added to a grid by the
  // caller.
  const auto makeEdit = [this](int number, QWidget *owner) {
    auto *edit = new QLineEdit(Q(RectifyDialog.Edit[static_cast<std::size_t>(number)]), owner);
    edit->setObjectName(QStringLiteral("Edit%1").arg(number));
    edit->setProperty("Tag", number);
    Edits[static_cast<std::size_t>(number)] = edit;
    auto *pair = new QWidget(owner);
    pair->setObjectName(QStringLiteral("UpDown%1").arg(number));
    auto *box = new QVBoxLayout(pair);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    for (bool up : {true, false}) {
      auto *b = new QToolButton(pair);
      b->setObjectName(QStringLiteral("UpDown%1%2").arg(number).arg(up ? QStringLiteral("Up") : QStringLiteral("Down")));
      b->setArrowType(up ? Qt::UpArrow : Qt::DownArrow);
      b->setFixedSize(16, 11);
      b->setProperty("Tag", number);
      box->addWidget(b);
      (up ? UpButtons : DownButtons)[static_cast<std::size_t>(number)] = b;
    }
    auto *row = new QHBoxLayout;
    row->setSpacing(1);
    row->addWidget(edit);
    row->addWidget(pair);
    return row;
  };
  // Tag 0 means that no property is set. CentreLabel and PanoramaWidthLabel go without one because
  // FirstShow composes their captions from a translated part and a fixed suffix.
  const auto label = [](const QString &text, QWidget *owner, const char *name, int tag = 0) {
    auto *l = new QLabel(text, owner);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::PlainText);
    if (tag)
      SetTag(l, tag);
    return l;
  };

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  // "Kissenentzerrung"
  auto *kissen = new QWidget;
  kissen->setObjectName(QStringLiteral("TabSheet1"));
  SetTag(kissen, 279);
  auto *kGrid = new QGridLayout(kissen);
  FormulaLabel = label(QString::fromLatin1(FormulaText), kissen, "Label1");
  kGrid->addWidget(FormulaLabel, 0, 0, 1, 8);
  const char *names[] = {"A", "B", "C", "D"};
  for (int i = 1; i <= 4; ++i) {
    // Letter and field take alternate columns: for i = 3 the letter C stands in column 4 and Edit3
    // in column 5. Four such pairs fill the 8 columns the formula spans.
    kGrid->addWidget(label(QString::fromLatin1(names[i - 1]), kissen, "LabelABCD"), 1, 2 * (i - 1));
    kGrid->addLayout(makeEdit(i, kissen), 1, 2 * (i - 1) + 1);
  }
  PageControl1->addTab(kissen, QStringLiteral("Kissenentzerrung"));
  // "Planet"
  auto *planet = new QWidget;
  planet->setObjectName(QStringLiteral("TabSheet2"));
  SetTag(planet, 535);
  auto *pGrid = new QGridLayout(planet);
  pGrid->addWidget(label(QStringLiteral("X  Breite"), planet, "Label7", 1559), 0, 0);
  pGrid->addLayout(makeEdit(7, planet), 0, 1);
  pGrid->addWidget(label(QStringLiteral("Y Faktor"), planet, "Label8", 1815), 0, 2);
  pGrid->addLayout(makeEdit(8, planet), 0, 3);
  pGrid->addWidget(label(QStringLiteral("Randkontrast"), planet, "Label12", 2071), 1, 0);
  pGrid->addLayout(makeEdit(12, planet), 1, 1);
  CheckBox1 = new QCheckBox(QStringLiteral("3D Ansicht"), planet);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  SetTag(CheckBox1, 66071);
  pGrid->addWidget(CheckBox1, 1, 2, 1, 2);
  PageControl1->addTab(planet, QStringLiteral("Planet"));
  // "Panorama"
  auto *pano = new QWidget;
  pano->setObjectName(QStringLiteral("TabSheet3"));
  SetTag(pano, 791);
  auto *nGrid = new QGridLayout(pano);
  PanoramaWidthLabel = label(QStringLiteral("X  Breite (180°)"), pano, "Label9");
  nGrid->addWidget(PanoramaWidthLabel, 0, 0);
  nGrid->addLayout(makeEdit(9, pano), 0, 1);
  nGrid->addWidget(label(QStringLiteral("Y Faktor"), pano, "Label10", 1815), 0, 2);
  nGrid->addLayout(makeEdit(10, pano), 0, 3);
  nGrid->addWidget(label(QStringLiteral("Y Horizont"), pano, "Label11", 2327), 1, 0);
  nGrid->addLayout(makeEdit(11, pano), 1, 1);
  PageControl1->addTab(pano, QStringLiteral("Panorama"));

  auto *below = new QGridLayout;
  CentreLabel = label(QStringLiteral("Mitte:  X"), this, "Label5");
  below->addWidget(CentreLabel, 0, 0);
  // Fields 5 and 6, the centre, lie outside the tab pages and so stay in view on all three.
  below->addLayout(makeEdit(5, this), 0, 1);
  below->addWidget(label(QStringLiteral("Y"), this, "Label6"), 0, 2);
  below->addLayout(makeEdit(6, this), 0, 3);
  CheckBox2 = new QCheckBox(QStringLiteral("Nur horizontal"), this);
  CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
  SetTag(CheckBox2, 1303);
  CheckBox3 = new QCheckBox(QStringLiteral("Feinabstimmung"), this);
  CheckBox3->setObjectName(QStringLiteral("CheckBox3"));
  SetTag(CheckBox3, 3607);
  below->addWidget(CheckBox2, 1, 0, 1, 2);
  below->addWidget(CheckBox3, 1, 2, 1, 2);

  SpeedButton1 = new QToolButton(this);
  SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
  SpeedButton1->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
  SetPlainToolTip(SpeedButton1, QStringLiteral("Einstellungen laden"));
  SpeedButton2 = new QToolButton(this);
  SpeedButton2->setObjectName(QStringLiteral("SpeedButton2"));
  SpeedButton2->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  SetPlainToolTip(SpeedButton2, QStringLiteral("Einstellungen speichern"));
  Button1 = new QPushButton(QStringLiteral("&Ok"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  SetTag(Button1, 262);
  Button2 = new QPushButton(QStringLiteral("&Abbruch"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  SetTag(Button2, 1286);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(SpeedButton1);
  buttons->addWidget(SpeedButton2);
  buttons->addStretch();
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);

  auto *layout = new QVBoxLayout(this);
  layout->addWidget(PageControl1);
  layout->addLayout(below);
  layout->addLayout(buttons);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(500);

  // Turns a member function without arguments into a slot that runs inside RunGuarded. Handlers
  // that need a field number are wrapped by hand below.
  const auto guarded = [this](auto handler) { return [this, handler] { RunGuarded([this, handler] { (this->*handler)(); }); }; };
  // Needs all twelve numbers to have been through makeEdit, since a null entry would be
  // dereferenced here. A new field needs larger arrays and a higher bound here, in ShowFields, in
  // Edit1Change and in UpDown1Click.
  for (int n = 1; n <= 12; ++n) {
    connect(Edits[static_cast<std::size_t>(n)], &QLineEdit::textChanged, this,
            [this, n] { RunGuarded([this, n] { Edit1Change(n); }); });
    connect(UpButtons[static_cast<std::size_t>(n)], &QToolButton::clicked, this,
            [this, n] { RunGuarded([this, n] { UpDown1Click(n, true); }); });
    connect(DownButtons[static_cast<std::size_t>(n)], &QToolButton::clicked, this,
            [this, n] { RunGuarded([this, n] { UpDown1Click(n, false); }); });
  }
  // The setting is stored even while ShowFields runs, but a computation is scheduled only for a
  // change from outside it. Number 0 belongs to no field, so Edit1Change copies no text and just
  // restarts the timer.
  connect(CheckBox2, &QCheckBox::toggled, this, [this](bool on) {
    RectifyDialog.OnlyHorizontal = on;
    if (!showingFields_)
      RunGuarded([this] { Edit1Change(0); });
  });
  // Affects the step of the arrow buttons alone, so nothing has to be recomputed.
  connect(CheckBox3, &QCheckBox::toggled, this, [](bool on) { RectifyDialog.FineSteps = on; });
  connect(CheckBox1, &QCheckBox::toggled, this, guarded(&TForm19::Button3Click));
  // Connected after the pages were added: the first addTab makes its page current and emits this
  // signal, which would otherwise overwrite the stored tab with 0. Tab is stored before the
  // handler runs because PageControl1Change reads it from there.
  connect(PageControl1, &QTabWidget::currentChanged, this, [this] {
    RectifyDialog.Tab = PageControl1->currentIndex();
    if (!showingFields_)
      RunGuarded([this] { PageControl1Change(); });
  });
  connect(Timer1, &QTimer::timeout, this, guarded(&TForm19::Timer1Timer));
  connect(Button1, &QPushButton::clicked, this, guarded(&TForm19::Button1Click));
  connect(Button2, &QPushButton::clicked, this, guarded(&TForm19::Button2Click));
  connect(SpeedButton1, &QToolButton::clicked, this, guarded(&TForm19::SpeedButton1Click));
  connect(SpeedButton2, &QToolButton::clicked, this, guarded(&TForm19::SpeedButton2Click));

  // The outline of the disc or fisheye circle over the source while this dialog shows one.
  ToolPreviewHooks().distortionEllipse = [self = QPointer<TForm19>(this)](TEllipsePreview &e) {
    if (!self || !self->isVisible() || RectifyDialog.Tab == RectifyTabKissen)
      return false;
    return RectifyOutline(e.CentreX, e.CentreY, e.Radius, e.Aspect);
  };
  // The tab signals sent while the pages were added reached no handler, so the check boxes get
  // their first visibility here.
  ApplyTabVisibility();
}

TForm19::~TForm19() {
  ToolPreviewHooks().distortionEllipse = nullptr;
}

// The change signals still fire and write back the value just shown, which alters nothing.
// showingFields_ keeps them from restarting the timer or entering PageControl1Change, which may
// itself call this method.
void TForm19::ShowFields() {
  showingFields_ = true;
  const TRectifyFields &f = RectifyDialog;
  for (int n = 1; n <= 12; ++n) {
    QLineEdit *e = Edits[static_cast<std::size_t>(n)];
    // An unchanged text is left alone, so the cursor and the undo history of the field survive.
    if (e->text() != Q(f.Edit[static_cast<std::size_t>(n)]))
      e->setText(Q(f.Edit[static_cast<std::size_t>(n)]));
  }
  CheckBox2->setChecked(f.OnlyHorizontal);
  CheckBox3->setChecked(f.FineSteps);
  PageControl1->setCurrentIndex(f.Tab);
  showingFields_ = false;
  // Called directly because the tab handler, which normally does it, is skipped while
  // showingFields_ is set.
  ApplyTabVisibility();
}

// "Nur horizontal" goes with the first tab, "Feinabstimmung" with the other two. Hiding a box
// leaves its checked state as it is.
void TForm19::ApplyTabVisibility() {
  const bool first = PageControl1->currentIndex() == RectifyTabKissen;
  CheckBox2->setVisible(first);
  CheckBox3->setVisible(!first);
}

// ---- Showing and hiding ----

void TForm19::FirstShow() {
  // The menu item's current text is used, so the title follows whatever caption the item carries
  // by then.
  QString caption = g_item ? g_item->text() : QStringLiteral("Bildfeld &Entzerrung");
  setWindowTitle(CaptionWithoutAmpersand(caption));
  TranslateFormByTags(this);
  SetPlainToolTip(SpeedButton1, Q(GetLangText(278, "Einstellungen laden")));
  SetPlainToolTip(SpeedButton2, Q(GetLangText(3349, "Einstellungen speichern")));
  CentreLabel->setText(Q(GetLangText(1047, "Mitte")) + QStringLiteral(":  X"));
  PanoramaWidthLabel->setText(Q(GetLangText(1559, "X  Breite")) + QStringLiteral(" (180°)"));
  // Size first, then position: the captions set above change the width, and centring depends on
  // the final size.
  adjustSize();
  CentreOnScreen(this);
}

void TForm19::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  RunGuarded([this] {
    if (ConsumeFirstShow(FormNumber))
      FirstShow();
    // The dialog works on its own copies from here on, so later changes of the global slots do not
    // redirect a computation. Timer1Timer writes them back before it closes.
    source_ = SourceSlot;
    result_ = ResultSlot;
    SetBusyLock(true);
    cancel_ = ok_ = false;
    RectifyDialog.PreviewEnabled = true;
    // Permits one automatic disc fit per opening; PageControl1Change uses it up on the first
    // switch to the planet tab.
    discToFit_ = true;
    // The closing buttons start the timer with 100 ms, and QTimer keeps that as its interval, so a
    // reopened dialog has to set it back.
    Timer1->setInterval(500);
    ShowFields();
    // When RectifyIdentityShowing answers true the computation is skipped and the result slot
    // keeps the plain duplicate made by the menu command.
    if (!RectifyIdentityShowing())
      Compute();
    RedrawImage(result_);
    RedrawImage(source_);
    ToolSlot = source_;
  });
}

// Cleans up after any way of hiding, not just the two buttons. ToolSlot is cleared before the
// redraw, so the source is drawn without an image assigned to the tool.
void TForm19::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  Timer1->stop();
  ToolSlot = -1;
  // Relies on ok_ and cancel_ still being set; showEvent resets them at the next opening.
  if ((ok_ || cancel_) && IsUsedSlot(source_))
    RedrawImage(source_);
  SourceSlot = -1;
  ResultSlot = -1;
}

// Escape raises the abort flag and is consumed here. The dialog stays open with both slots in
// place.
void TForm19::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape) {
    AbortRequested = true;
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- Fields ----

void TForm19::Edit1Change(int number) {
  if (number >= 1 && number <= 12)
    RectifyDialog.Edit[static_cast<std::size_t>(number)] = S(Edits[static_cast<std::size_t>(number)]->text());
  if (showingFields_)
    return;
  Timer1->start(500);
}

// Does not schedule anything itself: setText emits textChanged, and Edit1Change then stores the
// new text and starts the timer. When StepRectifyField returns false the field keeps its text.
void TForm19::UpDown1Click(int tag, bool up) {
  if (tag < 1 || tag > 12)
    return;
  QLineEdit *edit = Edits[static_cast<std::size_t>(tag)];
  std::string text = S(edit->text());
  if (StepRectifyField(text, tag, up, CheckBox3->isChecked()))
    edit->setText(Q(text));
}

void TForm19::PageControl1Change() {
  if (!RectifyDialog.PreviewEnabled)
    return;
  if (RectifyDialog.Tab == RectifyTabPlanet && discToFit_) {
    // Cleared before the attempt, so a fit that fails is not repeated and later visits to the tab
    // keep the values the user has entered.
    discToFit_ = false;
    if (FitPlanetDisc(source_))
      ShowFields();
  }
  ApplyTabVisibility();
  // Takes the outline off the source when the first tab is entered. Timer1Timer updates the source
  // view for the other tabs only, so the old outline would stay without this.
  if (RectifyDialog.Tab == RectifyTabKissen && IsUsedSlot(source_))
    UpdateImageView(source_);
  Timer1->start(500);
}

// ---- Computation ----

void TForm19::Compute() {
  if (!IsUsedSlot(source_) || !IsUsedSlot(result_))
    return;
  StatusToPanel1 status;
  ApplyRectification(source_, result_);
}

void TForm19::Timer1Timer() {
  // A tick during a computation stops it at its next row; the next tick computes anew.
  if (RectifyDialog.Computing) {
    AbortRequested = true;
    return;
  }
  // Makes the repeating timer act once; the next change starts it again. The branch above leaves
  // it running on purpose, since the tick after the abort has to do the work.
  Timer1->stop();
  if (cancel_ || ok_) {
    // The sequence matters: the global slots are restored and the lock released before the result
    // is freed or entered in the history, and hide() comes last because hideEvent sets both slots
    // to -1.
    SourceSlot = source_;
    ResultSlot = result_;
    SetBusyLock(false);
    // A cancel wins if both flags are set. Just the accepted result gets a history entry and a new
    // histogram.
    if (cancel_) {
      FreeSlot(result_);
    } else if (IsUsedSlot(result_)) {
      AddHistory(result_, S(windowTitle()), 1);
      ComputeHistogram(result_, false, true);
      RefreshHistogramWindow();
    }
    hide();
    return;
  }
  if (!RectifyDialog.PreviewEnabled)
    return;
  // Redraws the source so that its outline follows the values just changed; the first tab has no
  // outline.
  if (RectifyDialog.Tab != RectifyTabKissen && IsUsedSlot(source_))
    UpdateImageView(source_);
  Compute();
  RedrawImage(result_);
}

// Marks the wish to close and leaves the work to Timer1Timer, so the window is not taken down from
// within the click.
void TForm19::Button1Click() {
  ok_ = true;
  Timer1->start(100);
}

// With a computation running, the tick after 100 ms requests the abort and a later one frees the
// result and hides the window.
void TForm19::Button2Click() {
  cancel_ = true;
  Timer1->start(100);
}

// ---- ".qnk" files ----

bool TForm19::ChooseFile(bool save, QString &name) {
  // The button's tool tip doubles as the dialog title, which gives the title in the chosen
  // language.
  QFileDialog dialog(this, save ? SpeedButton2->toolTip() : SpeedButton1->toolTip());
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Saving must accept a name that does not exist yet, while loading insists on an existing file.
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  KeepFileDialogReadable(dialog);
  dialog.setNameFilters(QtNameFilters(QnkFilter));
  dialog.setDefaultSuffix(QStringLiteral("qnk"));
  const QString &last = save ? lastSaveName_ : lastOpenName_;
  if (!last.isEmpty())
    dialog.selectFile(last);
  // On refusal or an empty selection the method returns false and leaves name untouched.
  const bool accepted = FileDialogScript() ? FileDialogScript()(dialog) : dialog.exec() == QDialog::Accepted;
  const QStringList files = dialog.selectedFiles();
  if (!accepted || files.isEmpty())
    return false;
  name = files.first();
  return true;
}

void TForm19::SpeedButton1Click() {
  QString name;
  if (!ChooseFile(false, name))
    return;
  // Remembered before loading, so a file that could not be read is still preselected next time.
  // The save name follows only after a successful load.
  lastOpenName_ = name;
  if (!LoadRectifySettings(S(name)))
    return;
  lastSaveName_ = name;
  ShowFields();
  // ShowFields has scheduled nothing, so the result is computed at once; a tick still pending from
  // an earlier edit is dropped because it would repeat the work.
  Timer1->stop();
  Compute();
  RedrawImage(result_);
}

void TForm19::SpeedButton2Click() {
  QString name;
  if (!ChooseFile(true, name))
    return;
  // The name may differ from the chosen one, so writing, the error text and the remembered names
  // all use this result.
  const std::string file = QnkFileName(S(name));
  if (!SaveRectifySettings(file)) {
    MessageDialog("Fehler beim Schreiben von " + file, DialogKind::Error);
    return;
  }
  lastSaveName_ = lastOpenName_ = Q(file);
}

// ---- The globe ----

void TForm19::Button3Click() {
  if (!CheckBox1->isChecked()) {
    if (GLPlanetView)
      StopPlanetView();
    return;
  }
  if (GLPlanetView)
    return;
  // The signal blocker keeps setChecked from re-entering this handler, which would try to stop the
  // view. The QPointer is needed because the function is also handed to OpenPlanetView and may be
  // called after the dialog is gone.
  const auto uncheck = [self = QPointer<TForm19>(this)] {
    if (self) {
      const QSignalBlocker block(self->CheckBox1);
      self->CheckBox1->setChecked(false);
    }
  };
  if (!IsUsedSlot(result_)) {
    uncheck();
    return;
  }
  // Has to come before the picture is read below, because the globe's texture is taken from that
  // picture.
  if (DisplaySettings[static_cast<std::size_t>(result_)].Zoom < 60)
    RenderImageFullSize(result_);
  const Raster &picture = SlotPicture(result_);
  double xWidth = 1.0, yFactor = 1.0;
  // Fields 7 and 8 are the width and the Y factor of the planet tab. If either is no number, no
  // view opens and the box is cleared again.
  if (!TryStrToFloatAnySep(RectifyDialog.Edit[7], xWidth) || !TryStrToFloatAnySep(RectifyDialog.Edit[8], yFactor)) {
    uncheck();
    return;
  }
  const TImageRect map = PlanetMapRect(picture.Width, picture.Height, xWidth, yFactor, PlanetMapScale);
  if (!OpenPlanetView(PlanetMapTexture(picture, map), CheckBox1->text(), uncheck))
    uncheck();
}

// ---- The command ----

void Kissenentzerrung1Click(QAction *item) {
  // With the dialog already open the command does nothing; a second duplicate would have no dialog
  // to own it.
  QWidget *shown = ToolForm(FormNumber);
  if (shown && shown->isVisible())
    return;
  // Slot 0 and below count as no image. The later steps depend on the duplicate: showEvent picks
  // up its slot, and the last-function entry is made only once it exists.
  if (ActiveSlot() <= 0 || !DuplicateActiveImage())
    return;
  AddLastFunction(item);
  ShowImageWindow(ResultSlot);
  if (!EnsureToolForm(FormNumber))
    return;
  FadeInForm(ToolForm(FormNumber));
}

void InstallRectificationCommand(TMainForm &form) {
  QMenu *geometry = EditSubmenu(form, QStringLiteral("Bildgeometrie"));
  // The callback needs the action that AddMenuCommand is still about to return, so it captures a
  // shared holder that is filled afterwards.
  auto item = std::make_shared<QPointer<QAction>>();
  *item = AddMenuCommand(geometry, "Kissenentzerrung1", QStringLiteral("Bildfeld &Entzerrung"),
                         [item] { Kissenentzerrung1Click(item->data()); });
  // Its place: after "&Perspektive korrigieren" when that is there.
  const QList<QAction *> actions = geometry->actions();
  // The item is inserted before the action that follows the one found. With "&Perspektive
  // korrigieren" followed by X and the new item last, the order becomes "&Perspektive
  // korrigieren", new item, X. The loop runs over a copy of the list, so moving the action does
  // not disturb it.
  for (qsizetype i = 0; i + 1 < actions.size(); ++i)
    if (actions[i]->objectName() == QLatin1String("Perspektivekorrigieren1")) {
      geometry->removeAction(*item);
      geometry->insertAction(actions[i + 1], *item);
      break;
    }
  g_item = *item;
}

QWidget *CreateRectificationDialog(QWidget *mainWindow) {
  return new TForm19(mainWindow);
}

} // namespace quenlith
