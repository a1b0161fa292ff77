/*
 * Builds the main window's picture buttons, undo button, show/hide menu items, paste pop-up and
 * hint texts, and keeps their state in step with the program. A press on a picture button is
 * queued and then runs the command registered under its number; commands that arrive before the
 * tool bar exists wait in a table that the constructor empties. The first showing of the window
 * stores the German captions, translates, and restores the saved check marks, in that order,
 * because menu items are later matched by those captions. EnableMenuItems is the central refresh:
 * it gathers the program state, applies the computed rule to items and buttons, and then updates
 * visibility and window watching. Check marks and the shift method live in shared program
 * variables, which the handlers write and the refresh code reads back.
 */
#include "ui/common/MainToolBar.h"

#include "core/Language.h"
#include "core/MenuState.h"
#include "core/PlaneNames.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Undo.h"
#include "display/ImageMarks.h"
#include "display/ZoomLayout.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolBarPictures.h"
#include "ui/base/ToolForms.h"
#include "ui/common/FileCommands.h"
#include "ui/common/MemoryToolBar.h"
#include "ui/frame/ButtonGlyphsQt.h"
#include "ui/frame/Clipboard.h"
#include "ui/frame/DisplayToolLists.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QEvent>
#include <QGuiApplication>
#include <QListWidget>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

#include <new>
#include <random>
#include <unordered_map>
#include <vector>

namespace quenlith {

namespace {

// A QPointer turns null when the tool bar object is deleted, for instance with the form that is
// its parent, so lookups after that give nullptr and not a dangling pointer.
QPointer<TMainToolBar> g_toolBar;
// Commands registered before the tool bar exists; it takes them when it is made.
std::array<std::function<void()>, PictureButtonCount + 1> g_pendingCommands;

// Index into OptionFlags; a non-zero flag makes the hover pictures hop.
constexpr int HopOption = 44;
constexpr int HistogramForm = 2;
constexpr int FitsHeaderForm = 3;
constexpr int FilterForm = 1;
// Dynamic property set on a tool window once this object filters its events, so that repeated
// refreshes do not install the filter again.
constexpr const char *WatchedProperty = "ShowHideWatched";
// Dynamic property holding an item's caption from before translation; GermanCaption reads it.
constexpr const char *GermanCaptionProperty = "GermanCaption";

// Section 2 of the language file: the hints of the picture buttons.
constexpr std::uint32_t ToolBarHintId(int entry) {
  // The entry number sits above the low byte: entry 9 gives 2 + (9 << 8) = 2306.
  return 2u + (static_cast<std::uint32_t>(entry) << 8);
}
// Packs a key as section in bits 0 to 7, entry from bit 8 and sub-entry from bit 16, so section
// and entry must each stay below 256 or they run into the next field. LangId(2, 9, 1) is 2 + 2304
// + 65536 = 67842.
constexpr std::uint32_t LangId(std::uint32_t section, std::uint32_t entry, std::uint32_t sub = 0) {
  return section + (entry << 8) + (sub << 16);
}

// Static description of one picture button, from which AddPictureButton builds it and Translate
// finds its hint.
struct TPictureButton {
  const char *Hint;
  TToolPicture Picture;
  int LangEntry; // entry of section 2 holding the hint; 0 none
};
// Indexed by button number: row 0 is a filler so that row n describes PNGButton n. Row 9 has an
// empty hint and entry 0, which makes Translate skip it; UpdateShiftMethodButton supplies its text
// and picture.
const TPictureButton PictureButtons[PictureButtonCount + 1] = {
    {"", TToolPicture::Open, 0},
    {"Öffnen", TToolPicture::Open, 1},
    {"Speichern", TToolPicture::Save, 2},
    {"Bild spiegeln", TToolPicture::Mirror, 3},
    {"Bild auf den Kopf stellen", TToolPicture::UpsideDown, 4},
    {"Bild 90 Grad nach rechts drehen", TToolPicture::RotateRight, 5},
    {"Bild invertieren", TToolPicture::Invert, 6},
    {"Bild kopieren", TToolPicture::Copy, 7},
    {"Ausschnitt", TToolPicture::Crop, 8},
    {"", TToolPicture::Centroid, 0}, // the shift method writes its own hint
    {"Histogramm ein/ausblenden", TToolPicture::Histogram, 14},
    {"Fits-Header ein/ausblenden", TToolPicture::FitsHeader, 15},
    {"Info/Werkzeugleiste ein/ausblenden", TToolPicture::InfoPanel, 16},
    {"Programm beenden", TToolPicture::Exit, 17},
};

// The items of the "&Fenster" menu in menu order, keyed [4.1] ... [4.10] in section 1 of
// the language file: the seven arrangement items, then the three show/hide items.
const char *const WindowMenuItems[10] = {
    "WindowCascadeItem", "WindowTileItem",  "bereinander1", "WindowArrangeItem", "WindowMinimizeItem",
    "AufBildgre1",       "AlleaufBildgre1", "Histogramm1",  "FitsHeader1",       "InfoWerkzeugleiste1",
};

// A tool window that exists as itself, not as the empty stand-in of a module still to come.
QWidget *RealToolForm(int number) {
  QWidget *w = ToolForm(number);
  return w && !w->property("Placeholder").toBool() ? w : nullptr;
}

bool ToolFormShown(int number) {
  const QWidget *w = RealToolForm(number);
  return w && w->isVisible();
}

// Walks depth first and appends a submenu's own action before the actions inside it. Separators
// are dropped because they carry no caption to match.
void CollectActions(const QList<QAction *> &actions, std::vector<QAction *> &out) {
  for (QAction *a : actions) {
    if (a->isSeparator())
      continue;
    out.push_back(a);
    if (QMenu *m = a->menu())
      CollectActions(m->actions(), out);
  }
}

// Sets the items under the menu at every depth, including the entries that open submenus, but
// leaves the action that opens this menu itself as it is.
void EnableBelow(QMenu *menu, bool enabled) {
  for (QAction *a : menu->actions()) {
    if (a->isSeparator())
      continue;
    a->setEnabled(enabled);
    if (QMenu *m = a->menu())
      EnableBelow(m, enabled);
  }
}

// The engine is seeded once, on the first call, and then shared by later calls. Results lie in the
// range from 0.0 up to but not including 1.0.
double UniformRandom() {
  static std::mt19937 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

} // namespace

TMainToolBarHooks &MainToolBarHooks() {
  // A function-local static is built on first use, so a module can fill in its hooks before the
  // tool bar is created.
  static TMainToolBarHooks hooks;
  return hooks;
}

TMainToolBar *MainToolBar() {
  return g_toolBar.data();
}

// An item without the stored property is taken to be untranslated and answers with its present
// text. The property therefore has to be written before a translation changes that text.
QString GermanCaption(const QAction *item) {
  if (!item)
    return {};
  const QVariant german = item->property(GermanCaptionProperty);
  return german.isValid() ? german.toString() : item->text();
}

void InstallMainToolBar(TMainForm &form) {
  // Deleting the old object clears g_toolBar, and the new pointer is stored after the constructor
  // has returned. While the constructor runs, MainToolBar() therefore still gives nullptr.
  if (g_toolBar)
    delete g_toolBar.data();
  g_toolBar = new TMainToolBar(form);
}

void RegisterToolButtonCommand(int n, std::function<void()> command) {
  // Rejects numbers outside 1 to 13 before they index the tables. While no tool bar exists, a
  // second registration for the same button replaces the first.
  if (n < 1 || n > PictureButtonCount)
    return;
  if (TMainToolBar *t = MainToolBar())
    t->RegisterToolButtonCommand(n, std::move(command));
  else
    g_pendingCommands[static_cast<size_t>(n)] = std::move(command);
}

void UpdateColourSpaceButtons(int slot, int mode) {
  // Slot numbers start at 1, so zero and negative values mean that there is no image to show.
  if (slot <= 0 || MainWindowInactive)
    return;
  if (TMainToolBar *t = MainToolBar())
    t->Lists()->UpdateColourSpaceButtons(slot, mode);
}

void ApplyMemoryDisplayOption() {
  if (TMainToolBar *t = MainToolBar())
    t->MemoryToolBar()->ApplyOption();
}

// ---- Creation ----

TMainToolBar::TMainToolBar(TMainForm &form) : QObject(&form), form_(form) {
  setObjectName(QStringLiteral("MainToolBar"));
  toolBar_ = new QToolBar(QStringLiteral("ToolBar1"), &form);
  toolBar_->setObjectName(QStringLiteral("ToolBar1"));
  toolBar_->setMovable(false);
  toolBar_->setFloatable(false);
  toolBar_->setIconSize(QSize(ToolPictureSize, ToolPictureSize));
  form.addToolBar(Qt::TopToolBarArea, toolBar_);

  // Widgets appear in the order they are added: buttons 1 to 8, then the display lists, then
  // buttons 9 to 13.
  for (int n = 1; n <= 8; ++n)
    AddPictureButton(n, PictureButtons[n].Hint);
  lists_ = new DisplayToolLists(&form, toolBar_);
  toolBar_->addWidget(lists_);
  for (int n = 9; n <= PictureButtonCount; ++n)
    AddPictureButton(n, PictureButtons[n].Hint);
  // The Tag must hold the stored choice before UpdateShiftMethodButton first runs, because that
  // method writes ShiftMethodChoice back from the Tag; with an unset Tag a stored 1 would be
  // overwritten by 0.
  buttons_[9]->setProperty("Tag", ShiftMethodChoice != 0 ? 1 : 0);

  // The undo button lives here until the info panel takes it among its tool buttons.
  undoAction_ =
      new QAction(HoverIcon(ToolBarPicture(TToolPicture::Undo), false), QStringLiteral("Rückgängig machen"), &form);
  undoAction_->setObjectName(QStringLiteral("SpeedButton3"));
  undoAction_->setToolTip(undoAction_->text());
  undoAction_->setStatusTip(undoAction_->text());
  undoAction_->setEnabled(UndoAvailable());
  toolBar_->addSeparator();
  toolBar_->addAction(undoAction_);
  connect(undoAction_, &QAction::triggered, this, [] { RunGuarded([] { RestoreUndoFrame(); }); });
  // The handler captures nothing and looks the tool bar up at each call, so it does nothing once
  // the tool bar is gone.
  SetUndoChangedHandler([] {
    if (TMainToolBar *t = MainToolBar())
      t->UndoAction()->setEnabled(UndoAvailable());
  });

  memoryBar_ = new TMemoryToolBar(&form);
  form.addToolBar(Qt::BottomToolBarArea, memoryBar_);
  memoryBar_->ApplyOption();

  // Has to come before the first command is registered: each registration runs
  // RefreshButtonVisibility, which dereferences the three show/hide items created here.
  BuildWindowMenuItems();
  pastePopup_ = new QMenu(&form);
  pastePopup_->setObjectName(QStringLiteral("PopupMenu1"));
  pasteItem_ = pastePopup_->addAction(QStringLiteral("Bitmap aus dem Zwischenspeicher laden"));
  pasteItem_->setObjectName(QStringLiteral("BildausZwischenspeichereinfgen1"));
  connect(pasteItem_, &QAction::triggered, this,
          [this] { RunGuarded([this] { BildausZwischenspeichereinfgen1Click(); }); });

  // Commands that exist already.
  if (TFileCommands *files = FileCommands()) {
    // The commands hold a guarded pointer, so a press after the file commands object has been
    // deleted does nothing.
    QPointer<TFileCommands> f(files);
    RegisterToolButtonCommand(1, [f] {
      if (f)
        f->FileOpenItemClick();
    });
    RegisterToolButtonCommand(2, [f] {
      if (f)
        f->FileSaveItemClick();
    });
  }
  RegisterToolButtonCommand(7, [this] { PNGButton7MouseDown(); });
  RegisterToolButtonCommand(9, [this] {
    QToolButton *b = buttons_[9];
    // Flips the Tag between 0 and 1; a non-zero value counts as 1, so 1 becomes 0 and 0 becomes 1.
    // UpdateShiftMethodButton then carries the new value to the program variable, hint and
    // picture.
    b->setProperty("Tag", 1 - (b->property("Tag").toInt() != 0 ? 1 : 0));
    UpdateShiftMethodButton();
  });
  // Triggering the checkable item flips its check mark and runs its handler, so the button and the
  // menu entry share one path and cannot disagree.
  RegisterToolButtonCommand(10, [this] { histogramItem_->trigger(); });
  RegisterToolButtonCommand(11, [this] { fitsHeaderItem_->trigger(); });
  RegisterToolButtonCommand(12, [this] { infoPanelItem_->trigger(); });
  RegisterToolButtonCommand(13, [this] { form_.close(); });
  for (int n = 1; n <= PictureButtonCount; ++n)
    if (auto &pending = g_pendingCommands[static_cast<size_t>(n)]) {
      // Waiting commands are registered after the built-in ones and so replace them for the same
      // number. The slot is then set to nullptr because a moved-from std::function has no
      // guaranteed content.
      RegisterToolButtonCommand(n, std::move(pending));
      pending = nullptr;
    }

  // The zoom preset read from the settings shows on the zoom button from the start.
  lists_->SetZoomCaption(std::max(0, ZoomPresetIndex(ZoomCode)));
  UpdateShiftMethodButton();

  // Hooks of the main window, the image windows and the busy lock.
  MainFormHooks().enableMenuItems = [] {
    if (TMainToolBar *t = MainToolBar(); t && MainForm())
      t->EnableMenuItems();
  };
  ImageWindowHooks().enableCropButton = [](bool enabled) {
    if (TMainToolBar *t = MainToolBar())
      t->PNGButton(8)->setEnabled(enabled);
  };
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this] {
    // Runs on every change of focus window in the application, including changes to and from tool
    // windows. While the main window is minimised or closing the refresh is left out.
    if (!MainWindowInactive && MainForm())
      RunGuarded([this] { EnableMenuItems(); });
  });

  // A QMdiArea receives its mouse events on its viewport, so the filter goes there. Mouse tracking
  // delivers moves without a pressed button, which clearing the info panel's read-out relies on.
  QWidget *freeArea = form.MdiArea()->viewport();
  freeArea->setMouseTracking(true);
  freeArea->installEventFilter(this);
  form.installEventFilter(this);
  // If the window is already visible its Show event has passed and the event filter would not see
  // it, so the first-show work is done here.
  if (form.isVisible())
    FirstShow();
  RefreshButtonVisibility();
}

QToolButton *TMainToolBar::AddPictureButton(int n, const char *hint) {
  auto *button = new QToolButton(toolBar_);
  button->setObjectName(QStringLiteral("PNGButton%1").arg(n));
  button->setAutoRaise(true);
  button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  button->setIconSize(QSize(ToolPictureSize, ToolPictureSize));
  const QString text = QString::fromUtf8(hint);
  button->setToolTip(text);
  button->setStatusTip(text);
  const QImage picture = ToolBarPicture(PictureButtons[n].Picture);
  // The unmodified picture is kept with the button so that MakeHoverImages can rebuild the icon
  // with or without the hop.
  button->setProperty("NormalPicture", picture);
  button->setIcon(HoverIcon(picture, false));
  // QAbstractButton reports pressed() for the left button alone. The command runs after
  // the press has been handled, so that a dialog it opens does not hold the button down.
  connect(button, &QToolButton::pressed, this, [this, n, button] {
    button->setDown(false);
    QMetaObject::invokeMethod(
        this, [this, n] { PictureButtonDown(n); }, Qt::QueuedConnection);
  });
  buttons_[static_cast<size_t>(n)] = button;
  // A widget in a QToolBar is shown and hidden through the action that addWidget returns, not
  // through the widget itself, so that action is kept. It starts hidden until a command is
  // registered.
  buttonActions_[static_cast<size_t>(n)] = toolBar_->addWidget(button);
  buttonActions_[static_cast<size_t>(n)]->setVisible(false);
  return button;
}

void TMainToolBar::BuildWindowMenuItems() {
  QMenu *menu = form_.WindowMenu();
  menu->addSeparator();
  const auto add = [this, menu](const char *name, const char *caption, bool checked, void (TMainToolBar::*handler)()) {
    QAction *a = menu->addAction(QString::fromUtf8(caption));
    a->setObjectName(QString::fromLatin1(name));
    a->setCheckable(true);
    a->setChecked(checked);
    // Connected to triggered and not to toggled: setChecked from code emits toggled alone, so
    // bringing a check mark up to date does not run the handler.
    connect(a, &QAction::triggered, this, [this, handler] { RunGuarded([this, handler] { (this->*handler)(); }); });
    return a;
  };
  histogramItem_ = add("Histogramm1", "&Histogramm", HistogramItemChecked, &TMainToolBar::Histogramm1Click);
  fitsHeaderItem_ = add("FitsHeader1", "&Fits-Header", FitsHeaderItemChecked, &TMainToolBar::FitsHeader1Click);
  infoPanelItem_ =
      add("InfoWerkzeugleiste1", "&Info/Werkzeugleiste", InfoPanelItemChecked, &TMainToolBar::InfoPanelItemClick);
  // The stored states are copied to the items each time the menu opens, which also picks up tool
  // windows created since the last refresh.
  connect(menu, &QMenu::aboutToShow, this, [this] { RunGuarded([this] { ApplyStoredChecks(); }); });
}

QToolButton *TMainToolBar::PNGButton(int n) const {
  return n >= 1 && n <= PictureButtonCount ? buttons_[static_cast<size_t>(n)] : nullptr;
}

bool TMainToolBar::ButtonShown(int n) const {
  // Reads the action's visibility flag, so the answer does not depend on whether the main window
  // itself is on the screen.
  return n >= 1 && n <= PictureButtonCount && buttonActions_[static_cast<size_t>(n)]->isVisible();
}

void TMainToolBar::RegisterToolButtonCommand(int n, std::function<void()> command) {
  if (n < 1 || n > PictureButtonCount)
    return;
  // Replaces an earlier command. An empty function is accepted and hides the button, because
  // visibility follows from whether a command is present.
  commands_[static_cast<size_t>(n)] = std::move(command);
  RefreshButtonVisibility();
}

void TMainToolBar::PictureButtonDown(int n) {
  // The enabled state is tested again because the call was queued: the button may have been
  // disabled between the press and this point.
  if (n < 1 || n > PictureButtonCount || !buttons_[static_cast<size_t>(n)]->isEnabled())
    return;
  if (const auto &command = commands_[static_cast<size_t>(n)])
    RunGuarded(command);
}

// ---- Showing ----

bool TMainToolBar::eventFilter(QObject *watched, QEvent *event) {
  // While the main window is being destroyed its parts may already be gone.
  if (!MainForm())
    return QObject::eventFilter(watched, event);
  if (watched == &form_) {
    if (event->type() == QEvent::Show && !firstShowDone_)
      RunGuarded([this] { FirstShow(); });
    else if (event->type() == QEvent::StatusTip) {
      ShowHint(static_cast<QStatusTipEvent *>(event)->tip());
      // Consuming the event keeps QMainWindow from writing the raw tip to the status bar over the
      // text that ShowHint has put there. An empty tip passes through ShowHint as well.
      return true;
    }
    return QObject::eventFilter(watched, event);
  }
  if (watched == form_.MdiArea()->viewport()) {
    if (event->type() == QEvent::MouseButtonPress) {
      const auto *me = static_cast<QMouseEvent *>(event);
      const QPoint pos = me->position().toPoint();
      const Qt::MouseButton button = me->button();
      // The press is handled here but the event still goes on to the viewport, since the filter
      // passes it to the base class.
      RunGuarded([this, pos, button] { FormMouseDown(pos, button); });
    } else if (event->type() == QEvent::MouseMove) {
      if (MainToolBarHooks().clearInfoPanel)
        RunGuarded(MainToolBarHooks().clearInfoPanel);
    }
    return QObject::eventFilter(watched, event);
  }
  // The histogram and FITS-header windows: their items follow them when they are shown or
  // closed other than through the items (not when the main window minimises or closes).
  if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
    const bool shown = event->type() == QEvent::Show;
    // Spontaneous show and hide events come from the window system, for example on minimising, and
    // must not change the stored choice.
    if (!MainWindowInactive && !event->spontaneous()) {
      if (watched == RealToolForm(HistogramForm)) {
        HistogramItemChecked = shown;
        SetItemChecked(histogramItem_, shown);
      } else if (watched == RealToolForm(FitsHeaderForm)) {
        FitsHeaderItemChecked = shown;
        SetItemChecked(fitsHeaderItem_, shown);
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

void TMainToolBar::FirstShow() {
  // Set before the work starts, so another Show event arriving meanwhile does not begin it a
  // second time.
  firstShowDone_ = true;
  // The items keep the captions they were made with: EnableMenuItems knows them by these.
  std::vector<QAction *> actions;
  // Must precede Translate: once a caption has been translated, storing it would give
  // EnableMenuItems a key that no longer matches its German names.
  CollectActions(form_.menuBar()->actions(), actions);
  for (QAction *a : actions)
    if (!a->property(GermanCaptionProperty).isValid())
      a->setProperty(GermanCaptionProperty, a->text());
  if (LangActive)
    Translate();
  MakeHoverImages(OptionFlags[HopOption] != 0);
  // Translate leaves button 9 out, so its hint is composed again here.
  UpdateShiftMethodButton();
  // Also installs the event filters, so the histogram's Show event a few steps below is already
  // observed.
  ApplyStoredChecks();
  if (HistogramItemChecked)
    if (QWidget *histogram = RealToolForm(HistogramForm); histogram && !histogram->isVisible()) {
      histogram->raise();
      FadeInForm(histogram);
    }
  if (QWidget *panel = InfoPanel())
    panel->setVisible(InfoPanelItemChecked);
  // Runs last, when the captions are stored and the item checks are in place.
  EnableMenuItems();
}

void TMainToolBar::Translate() {
  for (int n = 1; n <= PictureButtonCount; ++n) {
    const int entry = PictureButtons[n].LangEntry;
    if (entry == 0)
      continue;
    const QString hint = DisplayText(GetLangText(ToolBarHintId(entry), PictureButtons[n].Hint));
    buttons_[static_cast<size_t>(n)]->setToolTip(hint);
    buttons_[static_cast<size_t>(n)]->setStatusTip(hint);
  }
  // Hands the button's present tool tip to GetLangText along with the key, so these hints need no
  // second table of German texts.
  const auto hint = [](QToolButton *b, std::uint32_t id) {
    const QString text = DisplayText(GetLangText(id, b->toolTip().toStdString()));
    b->setToolTip(text);
    b->setStatusTip(text);
  };
  hint(lists_->Button(1), ToolBarHintId(9));
  hint(lists_->Button(2), ToolBarHintId(18));
  hint(lists_->Button(3), ToolBarHintId(19));
  const auto item = [](QListWidget *list, int index, std::uint32_t id) {
    if (QListWidgetItem *i = list->item(index))
      i->setText(DisplayText(GetLangText(id, i->text().toStdString())));
  };
  item(lists_->List(1), 0, LangId(2, 9, 1));
  // Rows count from 0 while the keys' sub-entries count from 1: row 0 uses sub-entry 1 and row 7
  // uses sub-entry 8.
  for (int k = 1; k <= 8; ++k)
    item(lists_->List(2), k - 1, LangId(2, 10, static_cast<std::uint32_t>(k)));

  // Plane names, and the lists of colour spaces and layers that show their letters.
  TranslatePlaneNames();
  const QString rgb = QString::fromStdString(RgbLettersText());
  const QString yuv = QStringLiteral("YUV");
  // Rewrites the text of existing rows and stops at the shorter of the two lists; it does not add
  // or remove rows.
  const auto fill = [](QListWidget *list, const QStringList &items) {
    for (int i = 0; i < items.size() && i < list->count(); ++i)
      list->item(i)->setText(items[i]);
  };
  fill(lists_->List(3), {rgb, yuv});
  // Both layer lists get five texts: the whole image, the three single planes, then a pair. The
  // pair is planes 0 and 2 for RGB and planes 1 and 2 for YUV, so the row order must stay the same
  // as in the drop-down lists.
  QStringList rgbLayers{rgb}, yuvLayers{yuv};
  for (size_t k = 0; k < 3; ++k) {
    rgbLayers << QString::fromStdString(RgbPlaneLetters[k]);
    yuvLayers << QString::fromStdString(YuvPlaneLetters[k]);
  }
  rgbLayers << QString::fromStdString(RgbLetterPair(0, 2));
  yuvLayers << QString::fromStdString(YuvPlaneLetters[1] + YuvPlaneLetters[2]);
  fill(lists_->List(4), rgbLayers);
  fill(lists_->List(5), yuvLayers);

  // The window menu's ten items; a key the file lacks keeps the German caption.
  for (std::uint32_t k = 1; k <= 10; ++k) {
    // Looks among the window menu's own children first and then in the whole form, for items that
    // have another parent.
    auto *a = form_.WindowMenu()->findChild<QAction *>(QString::fromLatin1(WindowMenuItems[k - 1]));
    if (!a)
      a = form_.findChild<QAction *>(QString::fromLatin1(WindowMenuItems[k - 1]));
    // For k = 1 the key is 1 + (4 << 8) + (1 << 16) = 66561. LookupLangText is used here because
    // its empty result marks a missing entry.
    const std::string text = LookupLangText(LangId(1, 4, k));
    if (a && !text.empty())
      a->setText(DisplayText(text));
  }
  undoAction_->setToolTip(DisplayText(GetLangText(LangId(3, 8), "Rückgängig machen")));
  undoAction_->setStatusTip(undoAction_->toolTip());
  const std::string paste = LookupLangText(LangId(10, 2, 18));
  if (!paste.empty())
    pasteItem_->setText(DisplayText(paste));
}

void TMainToolBar::MakeHoverImages(bool hop) {
  for (int n = 1; n <= PictureButtonCount; ++n) {
    QToolButton *b = buttons_[static_cast<size_t>(n)];
    // Starts from the stored picture and not from the current icon, so switching the option back
    // and forth does not pile up effects.
    const QImage normal = b->property("NormalPicture").value<QImage>();
    if (!normal.isNull())
      b->setIcon(HoverIcon(normal, hop));
  }
}

// The Tag is the source: it is reduced to 0 or 1, written back, and copied to ShiftMethodChoice.
// Hint, stored picture and icon are then made from it, so code that changes the Tag must call this
// afterwards.
void TMainToolBar::UpdateShiftMethodButton() {
  QToolButton *b = buttons_[9];
  const int tag = b->property("Tag").toInt() != 0 ? 1 : 0;
  b->setProperty("Tag", tag);
  ShiftMethodChoice = tag;
  // These keys follow the LangId layout in section 2: 2818 is 2 + (11 << 8), 3074 is entry 12 and
  // 3330 is entry 13.
  QString method =
      DisplayText(tag != 0 ? GetLangText(3330, "Kreuzkorrelation") : GetLangText(3074, "Helligkeitsschwerpunkt"));
  // An ampersand marks a shortcut letter in a menu caption but would appear literally in a tool
  // tip.
  method.remove(QLatin1Char('&'));
  const QString hint = DisplayText(GetLangText(2818, "Verschiebung bestimmen:")) + QLatin1Char(' ') + method;
  b->setToolTip(hint);
  b->setStatusTip(hint);
  const QImage picture = ToolBarPicture(tag != 0 ? TToolPicture::CrossCorrelation : TToolPicture::Centroid);
  // Stored as well as shown, so that a later MakeHoverImages keeps the picture of the chosen
  // method.
  b->setProperty("NormalPicture", picture);
  b->setIcon(HoverIcon(picture, OptionFlags[HopOption] != 0));
}

void TMainToolBar::ShowHint(const QString &hint) {
  // The raw hint goes through AppHintText together with the language state, the two version values
  // and a fresh random number, so the text shown can differ from the tip. An empty result clears
  // the status bar.
  const std::string text = AppHintText(hint.toStdString(), LangActive, LangFileVersion, ProgramVersionNumber(),
                                       UniformRandom(), GetLangText(65792, "A newer Language Textfile is available"));
  if (text.empty())
    form_.statusBar()->clearMessage();
  else
    form_.statusBar()->showMessage(QString::fromStdString(text));
}

// ---- State of items and buttons ----

QWidget *TMainToolBar::MainWindowPart(const QString &name) const {
  // Tool windows owned by the main window have panels of the same names.
  for (QWidget *w : form_.findChildren<QWidget *>(name))
    if (w->window() == &form_)
      return w;
  // Callers must expect nullptr when the main window has no part of that name.
  return nullptr;
}

QWidget *TMainToolBar::InfoPanel() const {
  return MainWindowPart(QStringLiteral("Panel1"));
}

void TMainToolBar::RefreshButtonVisibility() {
  for (int n = 1; n <= PictureButtonCount; ++n) {
    // A command is needed for a button to show; buttons 10 to 12 also need their window or panel.
    // Button 10, for example, has its command from construction on but stays hidden until a real
    // histogram window exists and this runs again.
    bool shown = static_cast<bool>(commands_[static_cast<size_t>(n)]);
    if (n == 10)
      shown = shown && RealToolForm(HistogramForm);
    else if (n == 11)
      shown = shown && RealToolForm(FitsHeaderForm);
    else if (n == 12)
      shown = shown && InfoPanel();
    // The action is touched on a real change alone, which spares the tool bar needless layout work
    // during frequent refreshes.
    if (QAction *a = buttonActions_[static_cast<size_t>(n)]; a && a->isVisible() != shown)
      a->setVisible(shown);
  }
  histogramItem_->setVisible(RealToolForm(HistogramForm) != nullptr);
  fitsHeaderItem_->setVisible(RealToolForm(FitsHeaderForm) != nullptr);
  infoPanelItem_->setVisible(InfoPanel() != nullptr);
}

void TMainToolBar::SetItemChecked(QAction *item, bool checked) {
  if (item && item->isChecked() != checked)
    item->setChecked(checked);
}

void TMainToolBar::ApplyStoredChecks() {
  // Watching comes first, so that a window created since the last call is followed from now on.
  WatchToolWindows();
  SetItemChecked(histogramItem_, HistogramItemChecked);
  SetItemChecked(fitsHeaderItem_, FitsHeaderItemChecked);
  SetItemChecked(infoPanelItem_, InfoPanelItemChecked);
}

void TMainToolBar::WatchToolWindows() {
  for (int number : {HistogramForm, FitsHeaderForm})
    if (QWidget *w = RealToolForm(number); w && !w->property(WatchedProperty).toBool()) {
      w->setProperty(WatchedProperty, true);
      w->installEventFilter(this);
    }
}

void TMainToolBar::HookMenusThatOpen() {
  // Opening these menus recomputes the states (their items may have changed meanwhile).
  for (QAction *a : form_.menuBar()->actions()) {
    QMenu *menu = a->menu();
    // Compared by the German caption, so the two menus are still found after translation.
    const QString caption = GermanCaption(a);
    if (!menu || menu->property("EnablesItems").toBool() ||
        (caption != QStringLiteral("&Bearbeiten") && caption != QStringLiteral("Bilder &Kombinieren")))
      continue;
    // Marks the menu as connected. EnableMenuItems comes here on every run, and without the mark
    // each run would add another connection and the refresh would repeat ever more often.
    menu->setProperty("EnablesItems", true);
    connect(menu, &QMenu::aboutToShow, this, [this] { RunGuarded([this] { EnableMenuItems(); }); });
  }
}

void TMainToolBar::EnableMenuItems() {
  const bool dlg = ToolFormShown(FilterForm);
  const QWidget *training = MainWindowPart(QStringLiteral("Panel2"));
  TMenuStateInput in = CurrentMenuStateInput(dlg, training && training->isVisible());
  // The colour-space button's Tag must show the active image before the rule reads it.
  if (in.ActiveSlot > 0 && IsUsedSlot(in.ActiveSlot))
    UpdateColourSpaceButtons(in.ActiveSlot, 0);
  // The qualified name is needed: inside the class, the plain name finds this method and hides the
  // free function that computes the rule.
  const TMenuState state = quenlith::EnableMenuItems(in);

  std::vector<QAction *> actions;
  CollectActions(form_.menuBar()->actions(), actions);
  // Several items may carry the same caption in different menus; a multimap keeps them all, and a
  // state applies to each.
  std::unordered_multimap<QString, QAction *> byCaption;
  for (QAction *a : actions) {
    // An item seen for the first time keeps the caption it was made with.
    if (!a->property(GermanCaptionProperty).isValid())
      a->setProperty(GermanCaptionProperty, a->text());
    byCaption.emplace(GermanCaption(a), a);
  }
  // A name without a matching item gives an empty range, so rules for items that do not exist have
  // no effect.
  const auto each = [&byCaption](std::string_view name, const auto &apply) {
    const auto range = byCaption.equal_range(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    for (auto it = range.first; it != range.second; ++it)
      apply(it->second);
  };
  // Whole menus are set in a first pass and single items in a second, so an item's own rule wins:
  // if a menu's items are disabled but one of them is named as enabled, it ends up enabled.
  for (const TMenuItemState &s : state.Items)
    if (s.Target == TMenuTarget::ItemsOfMenu)
      each(s.Name, [&s](QAction *a) {
        if (QMenu *m = a->menu())
          EnableBelow(m, s.Enabled);
      });
  for (const TMenuItemState &s : state.Items) {
    if (s.Target == TMenuTarget::Item) {
      each(s.Name, [&s](QAction *a) { a->setEnabled(s.Enabled); });
    } else if (s.Target == TMenuTarget::Button) {
      const QString name = QString::fromUtf8(s.Name.data(), static_cast<qsizetype>(s.Name.size()));
      // Buttons are matched by object name, such as "PNGButton7", and not by caption.
      if (auto *b = toolBar_->findChild<QToolButton *>(name))
        b->setEnabled(s.Enabled);
    }
  }
  if (MainToolBarHooks().neuralMenuStep)
    MainToolBarHooks().neuralMenuStep();
  lists_->CloseDropDownLists(0);
  form_.UpdateMemoryStatus();
  undoAction_->setEnabled(UndoAvailable());
  // Runs on each refresh so that buttons and items appear once their windows have been created.
  RefreshButtonVisibility();
  WatchToolWindows();
  HookMenusThatOpen();
}

// ---- Handlers ----

void TMainToolBar::PNGButton7MouseDown() {
  try {
    // The window is opened for ResultSlot, so both slot variables must stay untouched until after
    // this call.
    if (DuplicateActiveImage())
      ShowImageWindow(ResultSlot);
  } catch (const std::bad_alloc &) {
    // A copy that could not get its memory leaves no half-filled slot behind.
    const int r = ResultSlot;
    // The slot is released here if no window has taken it over; a slot that already has a window
    // is left alone. The number is copied first because ResultSlot is reset below.
    if (r > 0 && IsSlotNumber(r) && !SlotHasWindow[static_cast<size_t>(r)])
      ReleaseSlot(r);
    SourceSlot = -1;
    ResultSlot = -1;
    // Passed on after the clean-up so that the caller, RunGuarded when the button was used, still
    // learns of the failure.
    throw;
  }
  SourceSlot = -1;
  ResultSlot = -1;
}

namespace {
// A show/hide item's check mark decides: unchecked hides the window, checked brings it to
// the front and fades it in.
void ShowToolWindowByItem(const QAction *item, bool &checked, int form) {
  // Stored before the window is looked up, so the choice is kept even when there is no window yet.
  // The hide or show below also reaches eventFilter, which then finds the same value.
  checked = item->isChecked();
  QWidget *w = RealToolForm(form);
  if (!w)
    return;
  if (!checked) {
    w->hide();
  } else {
    w->raise();
    FadeInForm(w);
  }
}
} // namespace

void TMainToolBar::Histogramm1Click() {
  ShowToolWindowByItem(histogramItem_, HistogramItemChecked, HistogramForm);
}

void TMainToolBar::FitsHeader1Click() {
  ShowToolWindowByItem(fitsHeaderItem_, FitsHeaderItemChecked, FitsHeaderForm);
}

void TMainToolBar::InfoPanelItemClick() {
  // The choice is recorded even without a panel; FirstShow applies it to the panel at the first
  // showing.
  InfoPanelItemChecked = infoPanelItem_->isChecked();
  QWidget *panel = InfoPanel();
  if (!panel)
    return;
  panel->setVisible(InfoPanelItemChecked);
  const auto &setToolMode = MainToolBarHooks().setToolMode;
  if (InfoPanelItemChecked) {
    // The PSF-marking tool shows its controls on the panel: it is chosen again.
    if (ToolMode == 2 && setToolMode)
      setToolMode(2);
  } else if (setToolMode) {
    // Hiding the panel always returns to tool mode 1, through the hook when one is set so that its
    // owner takes part in the change.
    setToolMode(1);
  } else {
    // Without a hook the variable is set directly, so the mode is still 1 while the panel is
    // hidden.
    ToolMode = 1;
  }
}

QPoint TMainToolBar::PastePopupPosition(QPoint pos) const {
  const QWidget *menu = form_.menuWidget();
  // Height taken by a visible menu bar at the top of the form, or 0 when it is absent or hidden.
  // With a menu 22 high and a tool bar 30 high, a click at (100, 50) maps to (100, 102) in the
  // form before the conversion to screen coordinates.
  const int clientTop = menu && menu->isVisible() ? menu->height() : 0;
  return form_.mapToGlobal(QPoint(pos.x(), clientTop + pos.y() + toolBar_->height()));
}

void TMainToolBar::FormMouseDown(QPoint pos, Qt::MouseButton button) {
  // The pop-up opens for the right button alone, and not at all when the clipboard holds no
  // picture to paste.
  if (button != Qt::RightButton || !ClipboardHasPicture())
    return;
  // popup() returns at once, unlike exec(), so the event filter that led here is not held up while
  // the menu is open.
  pastePopup_->popup(PastePopupPosition(pos));
}

void TMainToolBar::BildausZwischenspeichereinfgen1Click() {
  PasteClipboardImage();
}

} // namespace quenlith
