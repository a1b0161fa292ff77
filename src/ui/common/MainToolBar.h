#pragma once
// The main window's tool bar and the state of its menus and buttons. Left to right the
// picture buttons "Öffnen", "Speichern", "Bild spiegeln", "Bild auf den Kopf stellen",
// "Bild 90 Grad nach rechts drehen", "Bild invertieren", "Bild kopieren", "Ausschnitt"
// (PNGButton1..8), the display buttons with their drop-down lists (zoom preset, palette
// or colour space, worked-on layers), the shift-method button (PNGButton9), the show/hide
// buttons of the histogram, the FITS header and the info panel (PNGButton10..12),
// "Programm beenden" (PNGButton13) and the undo button. Picture buttons act on the left
// mouse button alone; under the mouse they show a brightened picture that, with option
// byte 44, hops one pixel up.
//
// A button whose command belongs to a later module stays hidden until that module
// registers the command (RegisterToolButtonCommand); the histogram and info-panel buttons
// show once their window exists (tool window 2; the main window's child "Panel1").
//
// EnableMenuItems applies the engine's rule (core/MenuState.h) to every menu item and
// button it names that exists, matched by the German caption an item was created with;
// it runs when the active window changes, when "&Bearbeiten" or "Bilder &Kombinieren"
// opens, after the recent files changed, before the last-functions pop-up and when the
// busy lock changes.
//
// Also here: the window menu's show/hide items "&Histogramm", "&Fits-Header" and
// "&Info/Werkzeugleiste", the pop-up "Bitmap aus dem Zwischenspeicher laden" on the free
// area, the hint texts in the status bar, the memory tool bar and the translation of all
// of these at the first showing.
#include <QObject>
#include <QPoint>

#include <array>
#include <functional>

class QAction;
class QMenu;
class QToolBar;
class QToolButton;
class QWidget;

namespace quenlith {

class DisplayToolLists;
class TMainForm;
class TMemoryToolBar;

// What later modules plug in. Each may stay empty.
struct TMainToolBarHooks {
  // The mouse moved over the main window's free area: the info panel clears its read-out.
  std::function<void()> clearInfoPanel;
  // SetToolMode of the mouse tools (the info panel's visibility changes the tool).
  std::function<void(int mode)> setToolMode;
  // Step 8 of EnableMenuItems: the network menus (built when empty and a folder is set).
  std::function<void()> neuralMenuStep;
};
TMainToolBarHooks &MainToolBarHooks();

inline constexpr int PictureButtonCount = 13;

class TMainToolBar : public QObject {
  Q_OBJECT
public:
  explicit TMainToolBar(TMainForm &form);

  QToolBar *ToolBar1() const { return toolBar_; }
  // Picture button n (1..13).
  QToolButton *PNGButton(int n) const;
  // True when picture button n is shown in the tool bar.
  bool ButtonShown(int n) const;
  DisplayToolLists *Lists() const { return lists_; }
  QAction *UndoAction() const { return undoAction_; }
  TMemoryToolBar *MemoryToolBar() const { return memoryBar_; }
  QAction *HistogramItem() const { return histogramItem_; }
  QAction *FitsHeaderItem() const { return fitsHeaderItem_; }
  QAction *InfoPanelItem() const { return infoPanelItem_; }
  QMenu *PastePopup() const { return pastePopup_; }
  QAction *PasteItem() const { return pasteItem_; }

  // The command of picture button n: the button shows from now on and runs it.
  void RegisterToolButtonCommand(int n, std::function<void()> command);
  // A left mouse-button press on picture button n (other buttons do nothing).
  void PictureButtonDown(int n);

  // Menu items and buttons follow the program's state (see above).
  void EnableMenuItems();
  // The hover pictures of the picture buttons, hopping or not (option byte 44).
  void MakeHoverImages(bool hop);
  // The shift-method button from its Tag: 1 cross-correlation, 0 brightness centroid.
  void UpdateShiftMethodButton();

  // ---- Handlers ----
  void PNGButton7MouseDown(); // "Bild kopieren"
  void Histogramm1Click();    // "&Histogramm" (and its button)
  void FitsHeader1Click();    // "&Fits-Header" (and its button)
  void InfoPanelItemClick();  // "&Info/Werkzeugleiste" (and its button)
  // A mouse press on the free area at pos (in the free area's coordinates).
  void FormMouseDown(QPoint pos, Qt::MouseButton button);
  void BildausZwischenspeichereinfgen1Click();
  // Where the paste pop-up opens for a click at pos of the free area (screen coordinates):
  // the click's x and y plus the tool bar's height within the main window's client area.
  QPoint PastePopupPosition(QPoint pos) const;
  // The status-bar text of a hint (AppHint).
  void ShowHint(const QString &hint);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  QToolButton *AddPictureButton(int n, const char *hint);
  void BuildWindowMenuItems();
  void FirstShow();
  void Translate();
  void ApplyStoredChecks();
  void RefreshButtonVisibility();
  void WatchToolWindows();
  void HookMenusThatOpen();
  void SetItemChecked(QAction *item, bool checked);
  QWidget *InfoPanel() const;
  // The main window's own widget of that name (the info panel "Panel1", the training
  // panel "Panel2"), not one inside a tool window it owns.
  QWidget *MainWindowPart(const QString &name) const;

  TMainForm &form_;
  QToolBar *toolBar_ = nullptr;
  DisplayToolLists *lists_ = nullptr;
  TMemoryToolBar *memoryBar_ = nullptr;
  std::array<QToolButton *, PictureButtonCount + 1> buttons_{};
  std::array<QAction *, PictureButtonCount + 1> buttonActions_{};
  std::array<std::function<void()>, PictureButtonCount + 1> commands_{};
  QAction *undoAction_ = nullptr;
  QAction *histogramItem_ = nullptr;
  QAction *fitsHeaderItem_ = nullptr;
  QAction *infoPanelItem_ = nullptr;
  QMenu *pastePopup_ = nullptr;
  QAction *pasteItem_ = nullptr;
  bool firstShowDone_ = false;
};

// Creates the tool bars and items of the main window and wires them (once).
void InstallMainToolBar(TMainForm &form);
// The installed tool bar; nullptr before InstallMainToolBar.
TMainToolBar *MainToolBar();

// The command of picture button n (mirror, turn, invert, crop: their modules register
// them), whether the tool bar exists yet or not.
void RegisterToolButtonCommand(int n, std::function<void()> command);
// The colour-space and layer buttons for the slot's image (mode 1 after a colour-model
// change, 2 after a layer change); nothing while the main window is minimised or closing.
void UpdateColourSpaceButtons(int slot, int mode);
// Shows or hides the memory tool bar by option byte 43 (the settings dialog calls it).
void ApplyMemoryDisplayOption();
// The caption a menu item was created with, before any translation: what EnableMenuItems
// knows it by. Translations keep it in the item's "GermanCaption" property.
QString GermanCaption(const QAction *item);

} // namespace quenlith
