// TMainForm: the main window.
#include "ui/frame/MainForm.h"

#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/RecentFiles.h"
#include "core/RowOps.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "core/TanhTable.h"
#include "core/Undo.h"
#include "display/Raster.h"
#include "display/ZoomLayout.h"
#include "formats/LoadSave.h"
#include "formats/OpenableFiles.h"
#include "formats/UserRaw.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ScreenFit.h"
#include "ui/base/ToolForms.h"
#include "ui/frame/ImageWindow.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <deque>
#include <unistd.h>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define QUENLITH_HAVE_MXCSR 1
#endif

namespace quenlith {

bool HistWinBoundsAtDefault = false;

bool MainWindowInactive = false;
std::vector<std::string> CommandLineFiles;
int CommandLineCount = 0;
int CommandLineIndex = 0;
bool RestoreLastFunctionsPending = false;
int ChildFrameWidth = 0;
int ChildFrameHeight = 0;
bool FilterDialogHiddenByMinimise = false;

namespace {
QPointer<TMainForm> g_mainForm;

// The widest caption of the window list: half the screen the menu opens on.
int MenuCaptionWidth(const QWidget &menu) {
  const QScreen *screen = menu.screen() ? menu.screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry().width() / 2 : 640;
}
std::function<bool(int, const std::string &)> g_loader;
// Depth of OpenImageFile; files arriving meanwhile wait in the queue.
int g_openDepth = 0;
std::deque<std::string> g_openQueue;

// Start-up windows whose modules are not built are empty shells that must never show.
bool IsPlaceholder(const QWidget *w) {
  return !w || w->property("Placeholder").toBool();
}

QWidget *RealToolForm(int number) {
  QWidget *w = ToolForm(number);
  return IsPlaceholder(w) ? nullptr : w;
}

int PresetPercentOfCode(int code) {
  const int index = ZoomPresetIndex(code);
  return index >= 0 ? ZoomPresets[static_cast<size_t>(index)].Percent : 100;
}

// The preset of a stored "Zoom" value (-3..8): its index in ZoomPresets; 0 (Autozoom)
// for values that name no fixed preset.
int PresetIndexOfStoredZoom(int stored) {
  const int percent = ZoomPresetPercent(stored);
  if (percent <= 0)
    return 0;
  for (size_t i = 1; i < ZoomPresets.size(); ++i)
    if (ZoomPresets[i].Percent == percent)
      return static_cast<int>(i);
  return 0;
}

bool DefaultLoader(int slot, const std::string &fileName) {
  return LoadImageFile(slot, fileName);
}

int OpenOneImageFile(const std::string &fileName) {
  const int slot = FindFreeSlot();
  if (slot < 1)
    return -1;
  SlotFileName[static_cast<size_t>(slot)] = fileName;
  bool ok = false;
  const auto &loader = g_loader ? g_loader : std::function<bool(int, const std::string &)>(DefaultLoader);
  RunGuarded([&] { ok = loader(slot, fileName); });
  // The load may have handled events (questions, progress): the slot is looked at again.
  if (!ok || !IsUsedSlot(slot)) {
    if (!SlotHasWindow[static_cast<size_t>(slot)]) {
      if (SlotUsed[static_cast<size_t>(slot)])
        ReleaseSlot(slot);
      SlotFileName[static_cast<size_t>(slot)].clear();
    }
    return -1;
  }
  if (!MainForm())
    return slot;
  ShowImageWindow(slot);
  AddRecentFile(fileName);
  return slot;
}
} // namespace

TMainForm *MainForm() {
  return g_mainForm.data();
}

TMainFormHooks &MainFormHooks() {
  static TMainFormHooks hooks;
  return hooks;
}

// ---- Creation ----

TMainForm::TMainForm(QWidget *parent) : QMainWindow(parent) {
  g_mainForm = this;
  setWindowTitle(QStringLiteral("Quenlith"));
  setObjectName(QStringLiteral("MainForm"));
  mdiArea_ = new QMdiArea(this);
  mdiArea_->setObjectName(QStringLiteral("MdiArea"));
  // Closing the active window activates the one below it, as MDI windows always did, not
  // the oldest one (a batch run's new target would vanish behind an older image).
  mdiArea_->setActivationOrder(QMdiArea::StackingOrder);
  mdiArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mdiArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setCentralWidget(mdiArea_);
  BuildMenus();
  BuildStatusBar();
  resize(1200, 800);

  // Tables and flags that every later step may use.
  BuildSimdConstants();
  TextToolText.clear();
  NNFolder.clear();
  ResetToolFormRegistry();
  ResetSettings();
  UnloadLanguageFile();
  BatchWindowPosition = {0, 0};
  BatchRunning = false;
  MultiShapeMode = false;
  ResetAllSlots();
  SlotHistoryBreak.fill(true);
  ToolMode = 1;
  SourceSlot = -1;
  ResultSlot = -1;
  FilterHelperSlot = -1;
  CursorSlot = -1;
  HoverSlot = -1;
  ChildFrameWidth = 0;
  ChildFrameHeight = 0;

  // Settings: from the program folder (else the config folder); none keeps the defaults.
  if (!ProgramDir.empty()) {
    MainWindowBounds = {x(), y(), width(), height()};
    LoadSettings(ProgramDir);
    ApplyStoredBounds();
    RestoreFilterPresets(Fparam1Text, Fparam2Text);
  } else {
    FinishSettingsAfterRead();
  }
  LoadRawDefinitions();

  BuildPaletteTables();
  BuildKernelTable();
  SetKernelSupport(InterpolationMethod);
  connect(mdiArea_, &QMdiArea::subWindowActivated, this, [this] { RunGuarded([this] { UpdateMenuItems(); }); });

  // Names relative to the working directory become absolute now, before anything (the open
  // dialog) changes folders: the recent files must name the same files later.
  for (std::string &name : CommandLineFiles)
    name = AbsoluteFileName(name);
  CommandLineCount = static_cast<int>(CommandLineFiles.size());
  CommandLineIndex = 0;
  OperationFinished = true;
  OperationRunning = false;
  AbortRequested = false;
  StopRequested = false;
  BatchStop = false;
  MainWindowInactive = false;
  SlotImage[0].IsColor = false;

  // The histogram window opens at the main window's lower right until it has been placed.
  HistWinBoundsAtDefault =
      HistWinBounds.Left < 0 || HistWinBounds.Top < 0 || HistWinBounds.Width < 0 || HistWinBounds.Height < 0;
  if (HistWinBoundsAtDefault) {
    HistWinBounds.Height = 168;
    HistWinBounds.Width = 282;
    HistWinBounds.Left = x() + width() - 282 - 64;
    HistWinBounds.Top = y() + height() - 168 - 25;
  }
  setAcceptDrops(true);
  BuildLog10Table();
  BuildTanhTable();
  DropAllUndoFrames();
  if (!ProgramDir.empty()) {
    const std::string language = FindLanguageFile(ProgramDir);
    if (!language.empty())
      LoadLanguageFile(language);
  }
  DetectCpuFeatures();
  ApplyVectorOption(OptionFlags[40] != 0);
  RestoreLastFunctionsPending = true;
  ApplyMultiCoreOption(OptionFlags[41] != 0);
#ifdef QUENLITH_HAVE_MXCSR
  // All floating-point exceptions masked, round to nearest: a division by zero gives an
  // infinity and an invalid operation a NaN for the whole run.
  if (CpuHasSSE)
    _mm_setcsr(0x1F80);
#endif
  SelectZoomPreset(PresetIndexOfStoredZoom(ZoomSetting), [](int) {});

  // The image windows report into this window's status bar.
  TImageWindowHooks &iw = ImageWindowHooks();
  iw.showCursorReadout = [](const std::string &text, bool exact) {
    if (TMainForm *f = MainForm())
      f->ShowCursorReadout(QString::fromStdString(text), exact);
  };
  iw.updateMemoryStatus = [] {
    if (TMainForm *f = MainForm())
      f->UpdateMemoryStatus();
  };
  iw.showSelectionSize = [](const std::string &text) {
    if (TMainForm *f = MainForm())
      if (QLabel *panel = f->StatusPanel(1))
        panel->setText(QString::fromStdString(text));
  };

  // New images open at the main window's zoom and get their window from it.
  Hooks().firstDisplayZoom = [](int slot) {
    const TMainForm *f = MainForm();
    return f ? f->FirstDisplayZoom(slot) : 100;
  };
  Hooks().showImageWindow = [](int slot) {
    if (TMainForm *f = MainForm())
      f->CreateMDIChild(slot);
    RedrawImage(slot);
  };

  commandLineTimer_ = new QTimer(this);
  commandLineTimer_->setObjectName(QStringLiteral("Timer1"));
  commandLineTimer_->setInterval(250);
  connect(commandLineTimer_, &QTimer::timeout, this, [this] { RunGuarded([this] { Timer1Timer(); }); });
  commandLineTimer_->start();
  closeTimer_ = new QTimer(this);
  closeTimer_->setInterval(50);
  connect(closeTimer_, &QTimer::timeout, this, [this] { CheckDeferredClose(); });
  UpdateMemoryStatus();
}

TMainForm::~TMainForm() {
  // Nothing reached through MainForm() may meet a window half destroyed, and the image
  // windows destroyed with the MDI area must not reach this window's handlers.
  g_mainForm.clear();
  if (mdiArea_)
    disconnect(mdiArea_, nullptr, this, nullptr);
  DropAllUndoFrames();
}

void TMainForm::BuildMenus() {
  fileMenu_ = menuBar()->addMenu(QStringLiteral("&Datei"));
  fileMenu_->setObjectName(QStringLiteral("File1"));

  windowMenu_ = menuBar()->addMenu(QStringLiteral("&Fenster"));
  windowMenu_->setObjectName(QStringLiteral("Window1"));
  const auto add = [this](const char *name, const QString &caption, void (TMainForm::*handler)()) {
    QAction *a =
        windowMenu_->addAction(caption, this, [this, handler] { RunGuarded([this, handler] { (this->*handler)(); }); });
    a->setObjectName(QString::fromLatin1(name));
  };
  add("WindowCascadeItem", QStringLiteral("Überla&ppend"), &TMainForm::WindowCascadeItemClick);
  add("WindowTileItem", QStringLiteral("&Nebeneinander"), &TMainForm::WindowTileItemClick);
  add("bereinander1", QStringLiteral("&Übereinander"), &TMainForm::bereinander1Click);
  add("WindowArrangeItem", QStringLiteral("&Symbole anordnen"), &TMainForm::WindowArrangeItemClick);
  add("WindowMinimizeItem", QStringLiteral("&Alle verkleinern"), &TMainForm::WindowMinimizeItemClick);
  add("AufBildgre1", QStringLiteral("Auf &Bildgröße"), &TMainForm::AufBildgre1Click);
  add("AlleaufBildgre1", QStringLiteral("A&lle sichtbaren auf Bildgröße"), &TMainForm::AlleaufBildgre1Click);
  connect(windowMenu_, &QMenu::aboutToShow, this, [this] { RunGuarded([this] { RefreshWindowList(); }); });
}

void TMainForm::RefreshWindowList() {
  for (QAction *a : windowListActions_)
    windowMenu_->removeAction(a);
  qDeleteAll(windowListActions_);
  windowListActions_.clear();
  const QList<QMdiSubWindow *> windows = ImageWindows();
  if (windows.isEmpty())
    return;
  windowListActions_.append(windowMenu_->addSeparator());
  QMdiSubWindow *active = mdiArea_->activeSubWindow();
  for (qsizetype i = 0; i < windows.size(); ++i) {
    QMdiSubWindow *w = windows[i];
    // The menu has more room than a title bar: the caption shortened (name kept whole) only
    // where it would pass half the screen.
    QString caption = VisibleControlCharacters(w->windowTitle());
    if (const auto *child = qobject_cast<const TMDIChild *>(w); child && !child->CaptionText().isEmpty())
      caption =
          ShortenPathKeepingName(child->CaptionText(), MenuCaptionWidth(*windowMenu_), windowMenu_->fontMetrics());
    caption.replace(QLatin1Char('&'), QStringLiteral("&&"));
    // The first nine get their number as the access key, as in other MDI programs.
    const QString number = i < 9 ? QStringLiteral("&%1 ").arg(i + 1) : QStringLiteral("%1 ").arg(i + 1);
    QAction *a = windowMenu_->addAction(number + caption);
    a->setObjectName(QStringLiteral("WindowListItem%1").arg(i + 1));
    a->setCheckable(true);
    a->setChecked(w == active);
    QPointer<QMdiSubWindow> target(w);
    connect(a, &QAction::triggered, this, [this, target] {
      RunGuarded([this, target] {
        if (!target)
          return;
        if (target->isMinimized())
          target->showNormal();
        mdiArea_->setActiveSubWindow(target);
      });
    });
    windowListActions_.append(a);
  }
}

void TMainForm::BuildStatusBar() {
  QStatusBar *bar = statusBar();
  bar->setObjectName(QStringLiteral("StatusBar"));
  for (int i = 0; i < 3; ++i) {
    panels_[i] = new QLabel(bar);
    panels_[i]->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
    panels_[i]->setTextFormat(Qt::PlainText);
  }
  panels_[0]->setAlignment(Qt::AlignCenter);
  panels_[0]->setMinimumWidth(160);
  panels_[1]->setMinimumWidth(120);
  bar->addWidget(panels_[0]);
  bar->addWidget(panels_[1]);
  bar->addWidget(panels_[2], 1);
}

QLabel *TMainForm::StatusPanel(int index) const {
  return index >= 0 && index < 3 ? panels_[index] : nullptr;
}

QRect StoredMainFrame(const TBounds &stored, const QMargins &frame, const QRect &area) {
  // Left and top are the frame's corner (title bar included), width and height the client
  // area's. Bounds from an old file, a first start or a larger monitor still give a window
  // whose frame lies in the screen's free area, title bar and status bar included.
  const int width = std::clamp(stored.Width, MainMinWidth, 16000);
  const int height = std::clamp(stored.Height, MainMinHeight, 16000);
  const QRect wanted(stored.Left, stored.Top, width + frame.left() + frame.right(),
                     height + frame.top() + frame.bottom());
  return FitFrameInArea(wanted, area, QSize(MainMinWidth, MainMinHeight).grownBy(frame));
}

void TMainForm::ApplyStoredBounds() {
  const QMargins m = ExpectedFrameMargins();
  const TBounds &b = MainWindowBounds;
  const QRect wanted(b.Left, b.Top, std::max(b.Width, 1) + m.left() + m.right(),
                     std::max(b.Height, 1) + m.top() + m.bottom());
  const QRect frame = StoredMainFrame(b, m, AvailableAreaFor(wanted));
  // move() places the frame, as the stored position is the frame's.
  move(frame.topLeft());
  resize(frame.size().shrunkBy(m));
}

// ---- Showing ----

void TMainForm::showEvent(QShowEvent *event) {
  QMainWindow::showEvent(event);
  RunGuarded([this] { FormShow(); });
}

void TMainForm::FormShow() {
  if (ConsumeFirstShow(0)) {
    // The menus whose keys are known: section 1, [1] "&Datei" and [4] "&Fenster". A key
    // the file lacks keeps the German caption rather than leaving the menu without one.
    if (LangActive) {
      const auto translate = [](QMenu *menu, std::uint32_t id) {
        const std::string text = LookupLangText(id);
        if (menu && !text.empty())
          menu->setTitle(DisplayText(text));
      };
      translate(fileMenu_, 1 + (1 << 8));
      translate(windowMenu_, 1 + (4 << 8));
      TranslateComputeCaptions();
    }
    fileMenu_->addSeparator();
    QAction *exitItem = fileMenu_->addAction(QStringLiteral("&Programm beenden"), this, [this] { close(); });
    exitItem->setObjectName(QStringLiteral("FileExitItem"));
    int count = ProcessorCount();
    if (count < 1)
      count = 1;
    panels_[0]->setText(QString::fromStdString(ProcessorStatusText(CpuHasMMX, CpuHasSSE, CpuHasSSE2, count)));
  }
  // The file commands restore the last used commands at this first showing.
  RestoreLastFunctionsPending = false;
  lastBounds_ = frameGeometry();
}

// ---- Status bar ----

void TMainForm::ShowCursorReadout(const QString &text, bool exact) {
  QLabel *panel = panels_[0];
  panel->setText(text);
  if (text.isEmpty())
    return;
  panel->setMinimumWidth(std::max(160, panel->fontMetrics().horizontalAdvance(text) + 16));
  QPalette p = panel->palette();
  p.setColor(QPalette::WindowText,
             exact ? palette().color(QPalette::WindowText) : palette().color(QPalette::Disabled, QPalette::WindowText));
  panel->setPalette(p);
}

void TMainForm::UpdateMemoryStatus() {
  const std::uint64_t free = AvailableMemory();
  // The images the user sees: one per image window. (Counting every used slot said "2 Bilder"
  // after a run had left its work images without windows.)
  int shown = 0;
  for (int s = 1; s <= SlotLimit; ++s)
    shown += SlotUsed[static_cast<size_t>(s)] && SlotHasWindow[static_cast<size_t>(s)] ? 1 : 0;
  const std::string text = MemoryStatusText(free, shown, GetLangText(1570, "Freier Speicher:"),
                                            GetLangText(4617, "Bild"), GetLangText(9993, "Bilder"));
  QLabel *panel = panels_[2];
  panel->setText(QString::fromStdString(text));
  QPalette p = panel->palette();
  p.setColor(QPalette::WindowText, MemoryStatusLow(free) ? QColor(Qt::red) : palette().color(QPalette::WindowText));
  panel->setPalette(p);
}

void TMainForm::UpdateMenuItems() {
  if (auto *child = qobject_cast<TMDIChild *>(mdiArea_->activeSubWindow()))
    child->FormActivate();
  if (MainFormHooks().enableMenuItems)
    MainFormHooks().enableMenuItems();
  UpdateMemoryStatus();
}

// ---- Image windows ----

TMDIChild *TMainForm::CreateMDIChild(int slot) {
  if (slot <= 0 || !IsSlotNumber(slot))
    return nullptr;
  if (SlotHasWindow[static_cast<size_t>(slot)])
    return SlotWindow(slot);
  TDisplaySettings &ds = DisplaySettings[static_cast<size_t>(slot)];
  ds.Dirty = true;
  ds.Zoom = 100;
  auto *child = new TMDIChild;
  const QPoint place = CascadePosition(slot);
  child->SetSlot(slot);
  SlotHasWindow[static_cast<size_t>(slot)] = true;
  mdiArea_->addSubWindow(child);
  if (BatchRunning && !BatchPlacementFlag)
    child->move(BatchWindowPosition.Left, BatchWindowPosition.Top);
  else
    child->move(place);
  child->show();
  if (ChildFrameWidth == 0 && ChildFrameHeight == 0 && child->widget()) {
    ChildFrameWidth = child->width() - child->widget()->width();
    ChildFrameHeight = child->height() - child->widget()->height();
  }
  child->setMinimumSize(ChildFrameWidth + 187, ChildFrameHeight + child->StatusBarHeight() + 4);

  childStatusBarHeight_ = child->StatusBarHeight();
  childBoxBorder_ = child->ScrollBoxBorder();
  const int zoom = FirstDisplayZoom(slot);
  ds.Zoom = zoom;
  child->ShowImageSize();
  child->ShowZoomStatus();
  child->LayoutToImage();
  UpdateWindowCaption(slot);
  mdiArea_->setActiveSubWindow(child);
  UpdateMemoryStatus();
  if (ImageWindowHooks().windowCreated)
    ImageWindowHooks().windowCreated(slot);
  return child;
}

int TMainForm::FirstDisplayZoom(int slot) const {
  if (!IsSlotNumber(slot))
    return 100;
  if (ZoomCode != 0)
    return std::min(MaxZoomForImage(slot), PresetPercentOfCode(ZoomCode));
  // The window's own layout decides whether it fits: at its place, with its frame, its
  // status bar and the scroll box's border.
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  const QSize area = mdiArea_->viewport()->size();
  TWindowLayoutInput in;
  in.ImageWidth = img.Width;
  in.ImageHeight = img.Height;
  in.StatusBarHeight = childStatusBarHeight_;
  in.FrameWidth = ChildFrameWidth + childBoxBorder_ - 4;
  in.FrameHeight = ChildFrameHeight + childBoxBorder_ - 4;
  const QPoint place =
      SlotHasWindow[static_cast<size_t>(slot)] && SlotWindow(slot) ? SlotWindow(slot)->pos() : CascadePosition(slot);
  in.Left = place.x();
  in.Top = place.y();
  in.Free = {area.width() - 4, area.height() - 4};
  return std::min(AutozoomForLayout(in), MaxZoomForImage(slot));
}

QPoint TMainForm::CascadePosition(int slot) const {
  int others = 0;
  for (QMdiSubWindow *w : ImageWindows())
    if (const auto *child = qobject_cast<const TMDIChild *>(w); child && child->Tag() != slot)
      ++others;
  const int step = std::max(mdiArea_->style()->pixelMetric(QStyle::PM_TitleBarHeight), 8);
  const int k = others % 8;
  return {k * step, k * step};
}

void UpdateWindowCaption(int slot) {
  if (TMDIChild *w = SlotWindow(slot))
    w->UpdateCaption();
}

void SetImageFileLoader(std::function<bool(int, const std::string &)> loader) {
  g_loader = std::move(loader);
}

int OpenImageFile(const std::string &fileName) {
  if (g_openDepth > 0) {
    // An event handled during the running load (a drop, a timer tick) must not take the
    // slot that load is filling: the file waits its turn.
    g_openQueue.push_back(fileName);
    return -1;
  }
  ++g_openDepth;
  int slot = -1;
  try {
    slot = OpenOneImageFile(fileName);
    while (!g_openQueue.empty()) {
      const std::string next = g_openQueue.front();
      g_openQueue.pop_front();
      OpenOneImageFile(next);
    }
  } catch (...) {
    g_openQueue.clear();
    --g_openDepth;
    throw;
  }
  --g_openDepth;
  return slot;
}

QList<QMdiSubWindow *> TMainForm::ImageWindows() const {
  QList<QMdiSubWindow *> list;
  for (QMdiSubWindow *w : mdiArea_->subWindowList(QMdiArea::CreationOrder))
    if (qobject_cast<TMDIChild *>(w))
      list.append(w);
  return list;
}

// ---- Command line and dropped files ----

void TMainForm::Timer1Timer() {
  if (closing_ || closePending_) {
    commandLineTimer_->stop();
    return;
  }
  // A tick that arrives while a file is being loaded waits for the next one, so the files
  // open in the order given.
  if (g_openDepth > 0)
    return;
  if (CommandLineIndex < CommandLineCount && CommandLineIndex < static_cast<int>(CommandLineFiles.size())) {
    ++CommandLineIndex;
    QPointer<TMainForm> self(this);
    OpenImageFile(CommandLineFiles[static_cast<size_t>(CommandLineIndex - 1)]);
    if (!self)
      return;
  }
  if (CommandLineIndex >= CommandLineCount)
    commandLineTimer_->stop();
}

void TMainForm::OpenDroppedFiles(const QStringList &fileNames) {
  for (const QString &name : fileNames) {
    const std::string file = AbsoluteFileName(name.toStdString());
    if (IsOpenableFileName(file))
      OpenImageFile(file);
  }
}

void TMainForm::dragEnterEvent(QDragEnterEvent *event) {
  if (event->mimeData()->hasUrls())
    event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent *event) {
  QStringList names;
  for (const QUrl &url : event->mimeData()->urls())
    if (url.isLocalFile())
      names << url.toLocalFile();
  event->acceptProposedAction();
  RunGuarded([this, &names] { OpenDroppedFiles(names); });
}

// ---- Window menu ----

void TMainForm::WindowCascadeItemClick() {
  mdiArea_->cascadeSubWindows();
}

namespace {
// Places the windows in a grid of at most `columns` x `rows` cells over the area.
void TileGrid(const QList<QMdiSubWindow *> &windows, QSize area, bool sideBySide) {
  const int n = static_cast<int>(windows.size());
  if (n == 0 || area.width() < 1 || area.height() < 1)
    return;
  int minW = 1, minH = 1;
  for (QMdiSubWindow *w : windows) {
    minW = std::max(minW, w->minimumWidth());
    minH = std::max(minH, w->minimumHeight());
  }
  // Side by side: as many columns as there are windows, while they keep their minimum
  // width; the rest goes into further rows. One above the other the same with rows.
  int columns = 1, rows = 1;
  if (sideBySide) {
    columns = std::clamp(area.width() / minW, 1, n);
    rows = (n + columns - 1) / columns;
  } else {
    rows = std::clamp(area.height() / minH, 1, n);
    columns = (n + rows - 1) / rows;
  }
  const int cellW = area.width() / columns;
  const int cellH = area.height() / rows;
  for (int i = 0; i < n; ++i) {
    const int col = sideBySide ? i % columns : i / rows;
    const int row = sideBySide ? i / columns : i % rows;
    QMdiSubWindow *w = windows[i];
    w->showNormal();
    w->setGeometry(col * cellW, row * cellH, cellW, cellH);
  }
}
} // namespace

void TMainForm::WindowTileItemClick() {
  QList<QMdiSubWindow *> shown;
  for (QMdiSubWindow *w : ImageWindows())
    if (!w->isMinimized() && w->isVisible())
      shown.append(w);
  TileGrid(shown, mdiArea_->viewport()->size(), true);
}

void TMainForm::bereinander1Click() {
  QList<QMdiSubWindow *> shown;
  for (QMdiSubWindow *w : ImageWindows())
    if (!w->isMinimized() && w->isVisible())
      shown.append(w);
  TileGrid(shown, mdiArea_->viewport()->size(), false);
}

void TMainForm::WindowArrangeItemClick() {
  // Minimised windows line up along the bottom of the area.
  int x = 0;
  const int bottom = mdiArea_->viewport()->height();
  for (QMdiSubWindow *w : ImageWindows()) {
    if (!w->isMinimized())
      continue;
    const QSize s = w->size();
    w->move(x, bottom - s.height());
    x += s.width();
  }
}

void TMainForm::WindowMinimizeItemClick() {
  const QList<QMdiSubWindow *> windows = ImageWindows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it)
    (*it)->showMinimized();
}

void TMainForm::AufBildgre1Click() {
  const int slot = ActiveSlot();
  TMDIChild *w = SlotWindow(slot);
  if (!w)
    return;
  w->showNormal();
  w->LayoutToImage();
}

void TMainForm::AlleaufBildgre1Click() {
  for (int slot = 1; slot < SlotTableSize; ++slot)
    if (SlotHasWindow[static_cast<size_t>(slot)])
      if (TMDIChild *w = SlotWindow(slot))
        w->LayoutToImage();
}

// ---- Window events ----

void TMainForm::changeEvent(QEvent *event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange)
    return;
  const auto *change = static_cast<QWindowStateChangeEvent *>(event);
  const bool wasMinimised = change->oldState() & Qt::WindowMinimized;
  if (isMinimized() && !wasMinimised) {
    MainWindowInactive = true;
    if (QWidget *histogram = RealToolForm(2))
      histogram->hide();
    if (QWidget *filter = RealToolForm(1); filter && filter->isVisible()) {
      // Set first: the dialog's hide handler must see that this is no real hide.
      FilterDialogHiddenByMinimise = true;
      filter->hide();
    }
  } else if (!isMinimized() && wasMinimised) {
    MainWindowInactive = closing_ || closePending_;
    if (QWidget *histogram = RealToolForm(2))
      histogram->setVisible(HistogramItemChecked);
    if (FilterDialogHiddenByMinimise) {
      // Cleared only after the show, so that the dialog comes back without re-initialising.
      if (QWidget *filter = RealToolForm(1))
        filter->show();
      FilterDialogHiddenByMinimise = false;
    }
  }
}

void TMainForm::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape) {
    AbortRequested = true;
    StopRequested = true;
    event->accept();
    if (ImageWindowHooks().escapePressed)
      RunGuarded(ImageWindowHooks().escapePressed);
    return;
  }
  QMainWindow::keyPressEvent(event);
}

void TMainForm::FollowMainWindow() {
  const QRect now = frameGeometry();
  if (!lastBounds_.isValid() || now == lastBounds_) {
    if (isVisible())
      lastBounds_ = now;
    return;
  }
  const TBounds oldMain{lastBounds_.x(), lastBounds_.y(), lastBounds_.width(), lastBounds_.height()};
  const TBounds newMain{now.x(), now.y(), now.width(), now.height()};
  for (int number : {3, 2}) {
    QWidget *w = RealToolForm(number);
    if (!w)
      continue;
    const QRect g = w->frameGeometry();
    const TBounds b = FollowMainWindowBounds(oldMain, newMain, {g.x(), g.y(), g.width(), g.height()});
    w->move(b.Left, b.Top);
    if (number == 2) {
      HistWinBounds.Left = b.Left;
      HistWinBounds.Top = b.Top;
    }
  }
  lastBounds_ = now;
}

void TMainForm::moveEvent(QMoveEvent *event) {
  QMainWindow::moveEvent(event);
  FollowMainWindow();
}

void TMainForm::resizeEvent(QResizeEvent *event) {
  QMainWindow::resizeEvent(event);
  FollowMainWindow();
}

// ---- Closing ----

bool TMainForm::OperationInProgress() const {
  return !OperationFinished || g_openDepth > 0;
}

void TMainForm::WriteSettingsNow() {
  if (settingsWritten_ || !SaveSettingsOnClose || ProgramDir.empty())
    return;
  settingsWritten_ = true;
  // The frame's corner of the normal (not maximised) window, and its client size.
  const QRect g = normalGeometry().isValid() ? normalGeometry() : geometry();
  const QPoint frameOffset = geometry().topLeft() - frameGeometry().topLeft();
  MainWindowBounds = {g.x() - frameOffset.x(), g.y() - frameOffset.y(), g.width(), g.height()};
  ZoomSetting = ZoomCode == 0 ? ZoomStoredValue(0) : ZoomStoredValue(PresetPercentOfCode(ZoomCode));
  StoreFilterPresets(Fparam1Text, Fparam2Text);
  if (const auto *panel = findChild<QDockWidget *>(QStringLiteral("Panel1")); panel && panel->isVisibleTo(this))
    SetExtraSetting(InfoPanelWidthKey, std::to_string(panel->width()));
  if (SaveSettings(ProgramDir).empty() && !closePending_)
    MessageDialog("Die Einstellungen konnten nicht gespeichert werden (" + ProgramDir + "/" +
                      std::string(SettingsFileName) + ").",
                  DialogKind::Warning);
}

void TMainForm::closeEvent(QCloseEvent *event) {
  MainWindowInactive = true;
  SaveSettingsOnClose = true;
  StopRequested = true;
  if (OperationInProgress()) {
    // The close arrived inside a running operation's event handling: the operation must
    // end before its data and windows go. Ask it to stop and close once it has.
    AbortRequested = true;
    BatchStop = true;
    event->ignore();
    if (!closePending_) {
      closePending_ = true;
      closeRequestedAt_ = QDateTime::currentMSecsSinceEpoch();
      closeTimer_->start();
    }
    return;
  }
  closing_ = true;
  closeTimer_->stop();
  commandLineTimer_->stop();
  WriteSettingsNow();
  event->accept();
  emit formClosed();
}

void TMainForm::CheckDeferredClose() {
  if (!closePending_) {
    closeTimer_->stop();
    return;
  }
  if (!OperationInProgress()) {
    closeTimer_->stop();
    closePending_ = false;
    close();
    return;
  }
  // The operation may have reset the flags at one of its steps.
  AbortRequested = true;
  StopRequested = true;
  BatchStop = true;
  if (QDateTime::currentMSecsSinceEpoch() - closeRequestedAt_ < shutdownWaitMs_)
    return;
  // The operation did not end in time: the settings are saved and the program ends
  // without freeing anything the abandoned operation may still be using.
  closeTimer_->stop();
  WriteSettingsNow();
  if (abandonHandler_) {
    abandonHandler_();
    return;
  }
  ::_exit(0);
}

} // namespace quenlith
