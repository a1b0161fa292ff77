// The geometry commands of the main window (menu "Bildgeometrie", "Rand hin&zufügen", the
// mirror, flip, turn and crop buttons of the tool bar).
#include "ui/processing/GeometryMenu.h"

#include "core/FitsHeader.h"
#include "core/Geometry.h"
#include "core/GuideLines.h"
#include "core/Histogram.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "core/Undo.h"
#include "display/ImageMarks.h"
#include "display/MouseTools.h"
#include "display/Render.h"
#include "processing/Borders.h"
#include "processing/Enlarge2x.h"
#include "processing/Enlarge2xHiF.h"
#include "processing/GeometryCommands.h"
#include "ui/base/InputBox.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/CropChoiceDialog.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/MainMenus.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/processing/BorderDialog.h"
#include "ui/processing/CropDialog.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>

#include <cmath>
#include <new>

namespace quenlith {

double LastRotationAngle = 0.0;

namespace {

// Becomes null by itself when the main form deletes its children, so GeometryCommands() never
// returns a dangling pointer.
QPointer<TGeometryCommands> g_commands;

constexpr const char *PerspectiveMessage =
    "Die Ausrichtung der Linien kann nicht bearbeitet werden.\r\nVielleicht das Bild vorher rotieren.";

// The caption as it stands now, without the ampersand; a missing action gives an empty string.
std::string Plain(const QAction *item) {
  return item ? CaptionWithoutAmpersand(item->text()).toStdString() : std::string();
}

// A result slot freed when its command fails halfway (out of memory included).
class ResultGuard {
public:
  explicit ResultGuard(int slot) : slot_(slot) {}
  // Runs on every exit, exceptions included. SourceSlot and ResultSlot are reset even after Keep,
  // so a command that needs the slot numbers copies them into locals first.
  ~ResultGuard() {
    if (slot_ > 0)
      FreeSlot(slot_);
    SourceSlot = -1;
    ResultSlot = -1;
  }
  // Call this once the result is complete; from then on the slot belongs to the program and is not
  // freed.
  void Keep() { slot_ = -1; }
  ResultGuard(const ResultGuard &) = delete;
  ResultGuard &operator=(const ResultGuard &) = delete;

private:
  int slot_;
};

// The guide-line tool while the prompt is open; the previous tool comes back on every exit.
class GuideLineToolScope {
public:
  // The old mode is saved in the initializer list, before the body overwrites ToolMode.
  explicit GuideLineToolScope(int kind) : saved_(ToolMode) {
    ToolMode = ToolGuideLines;
    AwaitingFirstPoint = true;
    OperationFinished = true;
    GuideLineKind = kind;
  }
  ~GuideLineToolScope() {
    ToolMode = saved_;
    GuideLinePromptOpen = false;
  }

private:
  int saved_;
};

// Shows the guide-line prompt and waits while it is open. The slot the lines were drawn
// in when they were confirmed and its window still open, else 0 (a line left on a picture
// is painted away).
int AwaitGuideLines(int kind) {
  // -1 means that window 20 is not available and 0 that no usable line was confirmed; the callers
  // test for a result above 0.
  if (!EnsureToolForm(20))
    return -1;
  // The prompt can be destroyed while the events of the wait loop run, so it is held in a QPointer
  // and tested before each use.
  QPointer<QWidget> prompt = ToolForm(20);
  GuideLineToolScope tool(kind);
  FadeInForm(prompt);
  // Four things end the wait: the flag is cleared, the wait itself returns false, the prompt is
  // hidden or it is deleted.
  while (prompt && GuideLinePromptOpen)
    if (!WaitWhileVisible(prompt) || !prompt->isVisible())
      break;
  GuideLinePromptOpen = false;
  const int slot = ToolSlot;
  // The image may have been closed while the prompt was open, so both the slot and its window are
  // checked again.
  const bool open = slot > 0 && IsUsedSlot(slot) && SlotHasWindow[static_cast<std::size_t>(slot)];
  if (open && !GuideLinesConfirmed)
    UpdateImageView(slot);
  return open && GuideLinesConfirmed ? slot : 0;
}

// A copy of slot as the command's result; 0 when no slot is free.
int CopyToNewSlot(int slot) {
  // On success SourceSlot and ResultSlot name the pair, which RotateInto relies on. If the copy
  // fails, the new slot is released here and the caller has nothing to free.
  const int result = FindFreeSlot();
  if (result <= 0)
    return 0;
  SourceSlot = slot;
  ResultSlot = result;
  if (!CopySlot(slot, result)) {
    FreeSlot(result);
    return 0;
  }
  return result;
}

void ShowResult(int slot) {
  ComputeHistogram(slot, false, true);
  ShowImageWindow(slot);
}

} // namespace

// Null before InstallGeometryCommands has run and after the main form is gone.
TGeometryCommands *GeometryCommands() {
  return g_commands.data();
}

// A second call replaces the object instead of leaving two of them under the form.
void InstallGeometryCommands(TMainForm &form) {
  if (g_commands)
    delete g_commands.data();
  g_commands = new TGeometryCommands(form);
}

TGeometryCommands::TGeometryCommands(TMainForm &form) : QObject(&form), form_(form) {
  setObjectName(QStringLiteral("GeometryCommands"));
  RegisterBorderDialog();
  RegisterCropDialog();
  QMenu *geometry = EditSubmenu(form, QStringLiteral("Bildgeometrie"));
  // Each item calls a member function through its pointer, with the caption taken as UTF-8.
  const auto add = [&](const char *name, const char *caption, void (TGeometryCommands::*handler)(),
                       const QKeySequence &shortcut = {}) {
    return AddMenuCommand(
        geometry, name, QString::fromUtf8(caption), [this, handler] { (this->*handler)(); }, shortcut);
  };
  add("Bildverschieben1", "Bild verschieben", &TGeometryCommands::Bildverschieben1Click);
  add("Bildrotieren1", "Bild &rotieren", &TGeometryCommands::Bildrotieren1Click);
  add("BildrotierenmitHilfslinie1", "Bild rotieren mit &Hilfslinie",
      &TGeometryCommands::BildrotierenmitHilfslinie1Click);
  add("Perspektivekorrigieren1", "&Perspektive korrigieren", &TGeometryCommands::Perspektivekorrigieren1Click);
  add("InHalbbilderaufteilen1", "In Halbbilder &aufteilen, Zwischenwerte interpolieren",
      &TGeometryCommands::InHalbbilderaufteilen1Click);
  add("i1", "In Halbbilder &aufteilen, halbe Höhe", &TGeometryCommands::i1Click);
  // Both items are always created, so that Item() finds them; whether they show is decided by
  // TestMenuItemsUnlocked() at installation.
  for (QAction *hidden :
       {add("Bildgrex2triangulation1", "Bildgröße x2 triangulation", &TGeometryCommands::Bildgrex2triangulation1Click),
        add("Bildgrex2spline1", "Bildgröße x2 Nedi", &TGeometryCommands::Bildgrex2spline1Click)}) {
    hidden->setProperty("HiddenTestItem", true);
    hidden->setVisible(TestMenuItemsUnlocked());
  }
  add("Bildgrex2smart31", "Bildgröße x2 hi-f tri", &TGeometryCommands::Bildgrex2smart31Click);
  add("Bildgrex2hiffine1", "Bildgröße x2 hi-f sinc", &TGeometryCommands::Bildgrex2hiffine1Click);

  auto *border = new QAction(QStringLiteral("Rand hin&zufügen"), &form);
  border->setObjectName(QStringLiteral("Randhinzufgen1"));
  border->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  connect(border, &QAction::triggered, this, [this] { RunGuarded([this] { Erweitern1Click(); }); });
  InsertEditItem(form, border);

  // The tool bar may be absent, in which case its buttons simply stay unconnected. Numbers 3, 4
  // and 5 mirror, flip and turn, and 8 crops.
  if (TMainToolBar *bar = MainToolBar()) {
    bar->RegisterToolButtonCommand(3, [this] { RunGuarded([this] { PNGButton3MouseDown(); }); });
    bar->RegisterToolButtonCommand(4, [this] { RunGuarded([this] { PNGButton4MouseDown(); }); });
    bar->RegisterToolButtonCommand(5, [this] { RunGuarded([this] { PNGButton5MouseDown(); }); });
    bar->RegisterToolButtonCommand(8, [this] { RunGuarded([this] { Ausschneiden1Click(); }); });
  }
}

// Searches by object name at each call and returns null if there is no such action. The names must
// match those given in the constructor.
QAction *TGeometryCommands::Item(const char *objectName) const {
  return form_.findChild<QAction *>(QString::fromLatin1(objectName));
}

void TGeometryCommands::Bildverschieben1Click() {
  const std::string caption = Plain(Item("Bildverschieben1"));
  std::string xText = "0.0", yText = "0.0";
  // The test for an active image comes first, so no prompt opens without one. Cancelling either
  // prompt ends the command before anything is copied.
  if (ActiveSlot() <= 0 || !InputQueryDialog(caption, "X-Richtung (Pixel)", xText))
    return;
  const double x = StrToFloatAnySep(xText);
  if (!InputQueryDialog(caption, "Y-Richtung (Pixel)", yText))
    return;
  const double y = StrToFloatAnySep(yText);
  // The absolute values are added because 5 and -5 would otherwise cancel to 0 although they are a
  // real shift. Only 0 in both directions leaves nothing to do.
  if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) + std::fabs(y) == 0.0)
    return;
  if (!DuplicateActiveImage())
    return;
  // From here on a failed shift frees the duplicate.
  ResultGuard guard(ResultSlot);
  const int result = ResultSlot;
  // The content moves x to the right and y down.
  if (!ShiftImage(result, -x, -y))
    return;
  guard.Keep();
  ShowResult(result);
  AddLastFunction(Item("Bildverschieben1"));
}

// Expects SourceSlot and ResultSlot to be set already, by DuplicateActiveImage or CopyToNewSlot,
// and the crop question to be answered. It takes over the result slot and frees it if the rotation
// fails.
void TGeometryCommands::RotateInto(double angle) {
  const int source = SourceSlot, result = ResultSlot;
  ResultGuard guard(result);
  if (!RotateAndTrim(source, result, InterpolationMethod, RotationCropChoice, angle))
    return;
  guard.Keep();
  ComputeHistogram(result, false, true);
  AddHistory(result, Plain(Item("Bildrotieren1")) + " " + FormatGeneral(angle), 1);
  ShowImageWindow(result);
}

void TGeometryCommands::Bildrotieren1Click() {
  QAction *item = Item("Bildrotieren1");
  // Entered before the checks, so the command is listed even when the user cancels the prompt.
  AddLastFunction(item);
  if (ActiveSlot() <= 0)
    return;
  std::string text = LastRotationAngle == 0.0 ? "0.0" : FormatGeneral(LastRotationAngle, 6);
  if (!InputQueryDialog(Plain(item), "Um wieviel Grad?", text))
    return;
  const double angle = StrToFloatAnySep(text);
  // Checked before LastRotationAngle is set, so unusable input does not spoil the next proposal.
  if (!std::isfinite(angle))
    throw ConversionError(text);
  // Stored before the test for 0, so entering 0 rotates nothing but resets the proposal to "0.0".
  LastRotationAngle = angle;
  if (angle == 0.0)
    return;
  // The crop question comes before the copy; an answer of 0 ends the command with no slot taken.
  if (AskRotationCropChoice(0) == 0 || !DuplicateActiveImage())
    return;
  RotateInto(angle);
}

void TGeometryCommands::BildrotierenmitHilfslinie1Click() {
  if (!EnsureToolForm(20))
    return;
  AddLastFunction(Item("BildrotierenmitHilfslinie1"));
  const int slot = AwaitGuideLines(GuideLineRotate);
  // A rotation needs one line, held at index 1. It is copied before the next dialog opens.
  const TGuideLine line = GuideLines[1];
  if (slot > 0) {
    // Repaints the picture without the finished line. The slot is tested once more below, because
    // the image could be closed while the crop question is open.
    UpdateImageView(slot);
    // A line of no length shows no direction.
    if ((line.X0 != line.X1 || line.Y0 != line.Y1) && AskRotationCropChoice(0) != 0 && IsUsedSlot(slot) &&
        CopyToNewSlot(slot) > 0)
      RotateInto(GuideLineAngle(line.X0, line.Y0, line.X1, line.Y1));
  }
  // Also reached when nothing was drawn or the question was cancelled, so that no slot number or
  // visible line is left for the next tool.
  ToolSlot = -1;
  SourceSlot = ResultSlot = -1;
  GuideLineShown[1] = false;
}

void TGeometryCommands::Perspektivekorrigieren1Click() {
  if (!EnsureToolForm(20))
    return;
  AddLastFunction(Item("Perspektivekorrigieren1"));
  // AwaitGuideLines reads its answer from ToolSlot. A slot left by an earlier tool has to be
  // cleared first, or it could pass for the image the new lines were drawn in.
  if (ToolSlot > 0) {
    if (IsUsedSlot(ToolSlot))
      UpdateImageView(ToolSlot);
    ToolSlot = -1;
  }
  const int slot = AwaitGuideLines(GuideLinePerspective);
  if (slot > 0) {
    const auto toLine = [](const TGuideLine &g) {
      return TLine{double(g.X0), double(g.Y0), double(g.X1), double(g.Y1)};
    };
    // Perspective needs two lines, at indexes 1 and 2. They are taken over as doubles before the
    // picture is repainted.
    const TLine l1 = toLine(GuideLines[1]), l2 = toLine(GuideLines[2]);
    UpdateImageView(slot);
    const int result = CopyToNewSlot(slot);
    if (result > 0) {
      ResultGuard guard(result);
      // Only Done keeps the copy. Unusable lines bring a message, other results end silently, and
      // in both cases the guard frees the slot.
      const PerspectiveResult r = CorrectPerspective(slot, result, l1, l2);
      if (r == PerspectiveResult::Unusable) {
        MessageDialog(PerspectiveMessage, DialogKind::Warning);
      } else if (r == PerspectiveResult::Done) {
        guard.Keep();
        ComputeHistogram(result, false, true);
        AddHistory(result, Plain(Item("Perspektivekorrigieren1")), 1);
        ShowImageWindow(result);
      }
    }
  }
  ToolSlot = -1;
  SourceSlot = ResultSlot = -1;
  GuideLineShown[1] = GuideLineShown[2] = false;
}

// Makes one new image for each of the two fields; the work is done on copies, so the source stays
// as it is. The source slot is read once at the start, because showing the first result may change
// the active window.
void TGeometryCommands::SplitFields(bool halfHeight, QAction *item) {
  const int source = ActiveSlot();
  if (source <= 0)
    return;
  // If slots run out or a step fails at field 2, the image of field 1 remains open.
  for (int field = 1; field <= 2; ++field) {
    const int result = CopyToNewSlot(source);
    if (result <= 0)
      break;
    ResultGuard guard(result);
    SlotFileName[static_cast<std::size_t>(result)] =
        HalfFrameFileName(SlotFileName[static_cast<std::size_t>(source)], field);
    if (!(halfHeight ? KeepFieldRows(result, field) : InterpolateField(result, field)))
      break;
    guard.Keep();
    // Keeping only the rows of one field changes the image height, so the size cards of the header
    // must follow. This comes before the window is shown.
    if (halfHeight)
      UpdateNaxisCards(result);
    ShowResult(result);
  }
  AddLastFunction(item);
}

void TGeometryCommands::InHalbbilderaufteilen1Click() {
  SplitFields(false, Item("InHalbbilderaufteilen1"));
}

void TGeometryCommands::i1Click() {
  SplitFields(true, Item("i1"));
}

void TGeometryCommands::Erweitern1Click() {
  const int slot = ActiveSlot();
  if (slot <= 0)
    return;
  // Set before the window appears, so that the border dialog works on the image that was active at
  // the click.
  BorderSlot = slot;
  if (EnsureToolForm(5))
    FadeInForm(ToolForm(5));
}

void TGeometryCommands::Enlarge(bool nedi) {
  // Pairs PushCursor with PopCursor on every return and on exceptions; otherwise the changed
  // cursor would remain.
  struct CursorScope {
    CursorScope() { PushCursor(); }
    ~CursorScope() { PopCursor(); }
  } cursor;
  if (ActiveSlot() <= 0 || !DuplicateActiveImage())
    return;
  const int source = SourceSlot, result = ResultSlot;
  ResultGuard guard(result);
  QLabel *status = form_.StatusPanel(2);
  bool ok = false;
  if (nedi) {
    // Clearing the flag keeps an abort of an earlier command from ending this one at once. The
    // guard lasts only for this block.
    BorderButtonsGuard busy(BorderButtonsGuard::Take::BusyLock);
    AbortRequested = false;
    ok = Enlarge2xNedi(source, result);
  } else {
    if (status)
      status->setText(QStringLiteral("Bildgröße ändern (Abbruch mit ESC)"));
    // The notice in the status bar is removed on an exception too, which is then passed on.
    try {
      ok = Enlarge2xTri(source, result);
    } catch (...) {
      if (status)
        status->clear();
      throw;
    }
    if (status)
      status->clear();
  }
  if (!ok || AbortRequested)
    return;
  guard.Keep();
  ComputeHistogram(result, false, true);
  UpdateNaxisCards(result);
  AddHistory(result, nedi ? "Größe x2 Nedi" : "Größe x2 triangulation", 1);
  ShowImageWindow(result);
  // Of the two variants, only the Nedi one enters the list of last functions.
  if (nedi)
    AddLastFunction(Item("Bildgrex2spline1"));
}

void TGeometryCommands::Bildgrex2triangulation1Click() {
  Enlarge(false);
}

void TGeometryCommands::Bildgrex2spline1Click() {
  Enlarge(true);
}

// Shared by both hi-f commands; the mode chooses the menu item, the routine's method and the
// moment at which the command is listed.
void TGeometryCommands::EnlargeHiF(int mode) {
  const bool tri = mode == HiFModeTri;
  QAction *item = Item(tri ? "Bildgrex2smart31" : "Bildgrex2hiffine1");
  if (ActiveSlot() <= 0)
    return;
  const std::string caption = GetLangText(10505, "Künstliche Schärfung");
  std::string text = std::to_string(SharpenStrength);
  if (!InputQueryDialog(caption, GetLangText(10761, "Stärke") + " (1-10)", text))
    return;
  // Not a number counts as 0, which the routine raises to 1.
  const int strength = StrToIntDef(text, 0);
  // The sinc command is listed before the work starts and so stays listed after an abort. The tri
  // command is listed at the end, only when it succeeded.
  if (!tri)
    AddLastFunction(item);
  const ScopedCursor cursor;
  if (!DuplicateActiveImage())
    return;
  const int source = SourceSlot, result = ResultSlot;
  ResultGuard guard(result);
  // Panel 2 of the status bar takes the routine's percentage while it runs.
  struct StatusToPanel2 {
    // The member initializer saves the old hook before the constructor body replaces it; the
    // destructor puts it back on every exit.
    std::function<void(const std::string &)> Saved = Hooks().showStatus;
    explicit StatusToPanel2(QLabel *panel) {
      // The label is held weakly, because the hook may still be called after the status panel has
      // been deleted.
      Hooks().showStatus = [p = QPointer<QLabel>(panel)](const std::string &t) {
        if (p)
          p->setText(QString::fromStdString(t));
      };
    }
    ~StatusToPanel2() { Hooks().showStatus = Saved; }
  } status(form_.StatusPanel(2));
  bool ok = false;
  {
    // The inner block releases the busy lock before the result is measured and shown.
    const BorderButtonsGuard busy(BorderButtonsGuard::Take::BusyLock);
    AbortRequested = false;
    ok = Enlarge2xHiF(source, result, true, mode, strength);
  }
  // An abort drops the result even if the routine returned true; the guard frees the slot.
  if (!ok || AbortRequested)
    return;
  guard.Keep();
  ComputeHistogram(result, false, true);
  UpdateNaxisCards(result);
  AddHistory(result, Plain(item) + " " + caption + " " + text, tri ? 1 : 0);
  ShowImageWindow(result);
  if (tri)
    AddLastFunction(item);
}

void TGeometryCommands::Bildgrex2smart31Click() {
  EnlargeHiF(HiFModeTri);
}

void TGeometryCommands::Bildgrex2hiffine1Click() {
  EnlargeHiF(HiFModeSinc);
}

namespace {

// The in-place buttons: marks hidden, undo frames dropped (they no longer fit the image).
void TurnInPlace(void (*turn)(int slot)) {
  // The marks are hidden first, since their positions belong to the old orientation. The redraw
  // needs the turned pixels and therefore follows the turn.
  const int slot = ActiveSlot();
  if (slot <= 0)
    return;
  HideMarkers(slot);
  turn(slot);
  RedrawImage(slot);
  DropUndoFrames(slot);
}

} // namespace

void TGeometryCommands::PNGButton3MouseDown() {
  TurnInPlace(MirrorImage);
}

void TGeometryCommands::PNGButton4MouseDown() {
  TurnInPlace(FlipImage);
}

void TGeometryCommands::PNGButton5MouseDown() {
  // Does not go through TurnInPlace, because a quarter turn can fail and swaps width and height:
  // 300 x 200 becomes 200 x 300. After a failure the undo frames are kept. After a success the
  // size display and the window layout are renewed as well.
  const int slot = ActiveSlot();
  if (slot <= 0)
    return;
  HideMarkers(slot);
  if (!QuarterTurnRight(slot))
    return;
  // The slot may have no window, in which case there is no size display to renew.
  if (TMDIChild *window = SlotWindow(slot))
    window->ShowImageSize();
  RedrawImage(slot);
  DropUndoFrames(slot);
  LayoutImageWindow(slot);
}

void TGeometryCommands::Ausschneiden1Click() {
  const int slot = ActiveSlot();
  // A free slot is required at the start, so that the crop dialog does not open when there is no
  // room for a result.
  if (slot <= 0 || FindFreeSlot() <= 0)
    return;
  const TSlotMarks &marks = SlotMarks[static_cast<std::size_t>(slot)];
  // A single point without a shape encloses no area, so the dialog opens at that point and the
  // region is settled there.
  if (marks.Point1Visible && !marks.Shape1Visible) {
    OpenCropDialog(slot, marks.Point1X, marks.Point1Y);
    return;
  }
  // Must come before RegionToRect, which takes no argument and works on the region set here.
  RegionFromMarkers(slot, 1, true);
  const TImageRect region = RegionToRect();
  const int result = FindFreeSlot();
  // The new window opens only if the crop succeeded.
  if (CropSelection(slot, result, region, "Ausschnitt"))
    ShowImageWindow(result);
}

} // namespace quenlith
