/*
 * Shows what lies under the mouse: a magnified neighbourhood with its statistics, profiles in X
 * and Y, and the picture and values of a locked star. InstallInfoPanel creates the one TInfoPanel,
 * puts it in the panel's layout and connects the image windows, statistics windows and toolbar to
 * it through hooks. Mouse moves arrive in UpdateInfoPanel, keys in StarKeys and EscapePressed;
 * they share StarBox, ComparisonStar, StampSource, CursorSlot and InfoPanelBlank with the rest of
 * the program. StarBox.Measured is the lock: while it is set, the middle picture belongs to the
 * star and the profiles stay off. InfoPanelBlank makes repeated clearing cheap, so code that needs
 * a real clear resets it first.
 */
#include "ui/display/InfoPanel.h"

#include "core/Language.h"
#include "core/NumberText.h"
#include "core/PlaneNames.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/HistogramView.h"
#include "display/InfoPanel.h"
#include "display/MouseTools.h"
#include "display/StarBox.h"
#include "measure/StarFit.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/common/MainToolBar.h"
#include "ui/display/ToolPanel.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/RasterImage.h"
#include "ui/frame/StatisticsWindow.h"

#include <QContextMenuEvent>
#include <QDockWidget>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quenlith {

namespace {

// Turns null by itself when Qt deletes the widget with its parent, so the hooks installed below
// can outlive the panel.
QPointer<TInfoPanel> g_infoPanel;

constexpr int PictureSize = 60;

QString Text(const std::string &s) {
  return QString::fromStdString(s);
}

// Copies the table entry at the time of the call; a label made from it doesn't follow a later
// change of the table.
QString InfoText(TInfoText t) {
  return Text(InfoPanelTexts[static_cast<std::size_t>(t)]);
}

QColor QtColour(TColor c) {
  return QColor(ColorRed(c), ColorGreen(c), ColorBlue(c));
}

// A raster stretched to the 60 x 60 picture, pixel for pixel without smoothing.
QPixmap Stretched(const Raster &raster) {
  return QPixmap::fromImage(
      WrapRaster(raster).scaled(PictureSize, PictureSize, Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

QLabel *Picture(QWidget *parent, const char *name) {
  auto *label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFixedSize(PictureSize, PictureSize);
  return label;
}

QLabel *Caption(QWidget *parent, const char *name, const QString &text) {
  auto *label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

// A picture inside its frame.
QFrame *Framed(QWidget *parent, const char *name, QLabel *picture) {
  // The picture moves from the panel into the frame, so hiding the frame hides it too.
  // ShowPanelPicture relies on this and switches only the frames of pictures 2 and 3.
  auto *frame = new QFrame(parent);
  frame->setObjectName(QString::fromLatin1(name));
  frame->setFrameShape(QFrame::Box);
  frame->setLineWidth(1);
  auto *layout = new QVBoxLayout(frame);
  layout->setContentsMargins(1, 1, 1, 1);
  picture->setParent(frame);
  layout->addWidget(picture);
  return frame;
}

// Other tools give an empty string, which clears the caption above the middle picture.
QString ToolTitle(int mode) {
  switch (mode) {
  case ToolInfo:
    return InfoText(TextToLock);
  case ToolPsfMarking:
    return QStringLiteral("PSF");
  case ToolStamp:
    return QStringLiteral("Stempel");
  default:
    return QString();
  }
}

// The profile picture of one direction through the magnifier.
QPixmap ProfilePicture(const TNeighbourhood &nb, bool vertical) {
  QImage image(ProfilePictureSize, ProfilePictureSize, QImage::Format_RGB32);
  image.fill(QtColour(ProfileBackground));
  std::array<TProfileLine, 3> lines;
  const int count = ProfileLines(nb, vertical, lines);
  QPainter p(&image);
  for (int k = 0; k < count; ++k) {
    const TProfileLine &line = lines[static_cast<std::size_t>(k)];
    p.setPen(QPen(QtColour(line.Colour), 1));
    // A segment needs both of its end points valid, so a missing pixel leaves a gap instead of a
    // line drawn across it.
    for (int i = 0; i + 1 < MagnifierSize; ++i)
      if (line.Valid[static_cast<std::size_t>(i)] && line.Valid[static_cast<std::size_t>(i + 1)])
        p.drawLine(ProfileX(i), line.Y[static_cast<std::size_t>(i)], ProfileX(i + 1),
                   line.Y[static_cast<std::size_t>(i + 1)]);
  }
  return QPixmap::fromImage(image);
}

bool Locked() {
  return StarBox.Measured;
}

// The test for a positive number comes first because CursorSlot also holds values that are no
// image, such as the -1 set by ClearInfoPanel.
bool CursorOverImage() {
  return CursorSlot > 0 && IsUsedSlot(CursorSlot);
}

} // namespace

// Builds the widgets, lays them out in two columns and hides what has no content yet. The texts
// are prepared first because the captions below copy them.
TInfoPanel::TInfoPanel(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("InfoPanelPictures"));
  TranslateInfoPanelTexts();
  CompleteInfoPanelTexts();
  auto *grid = new QGridLayout(this);
  grid->setContentsMargins(0, 4, 0, 0);
  grid->setSpacing(1);

  Image1 = Picture(this, "Image1");
  Image2 = Picture(this, "Image2");
  Image3 = Picture(this, "Image3");
  Shape1 = Framed(this, "Shape1", Image2);
  Shape2 = Framed(this, "Shape2", Image3);
  Label1 = Caption(this, "Label1", QString());
  Label2 = Caption(this, "Label2", QString());
  Label3 = Caption(this, "Label3", QString());
  Label4 = Caption(this, "Label4", DisplayText(GetLangText(65795, "DC:")));
  Label5 = Caption(this, "Label5", DisplayText(GetLangText(131331, "rms:")));
  Label7 = Caption(this, "Label7", DisplayText(GetLangText(196867, "max:")));
  Label8 = Caption(this, "Label8", DisplayText(GetLangText(262403, "min:")));
  Label17 = Caption(this, "Label17", QStringLiteral("X:"));
  Label18 = Caption(this, "Label18", QStringLiteral("Y:"));
  Label6 = Caption(this, "Label6", InfoText(TextFwhmA));
  Label19 = Caption(this, "Label19", InfoText(TextFwhmB));
  Label20 = Caption(this, "Label20", InfoText(TextFlux));
  Label21 = Caption(this, "Label21", InfoText(TextMag));
  SpeedButtonLI1 = new QToolButton(this);
  SpeedButtonLI1->setObjectName(QStringLiteral("SpeedButtonLI1"));
  SpeedButtonLI1->setText(Text(PlaneColourNames[1]));
  SpeedButtonLI2 = new QToolButton(this);
  SpeedButtonLI2->setObjectName(QStringLiteral("SpeedButtonLI2"));
  SpeedButtonLI2->setText(QStringLiteral("x2"));

  int row = 0;
  // row advances only after the last widget of a row: the zoom button shares the row of Shape1, so
  // the line adding Shape1 leaves row unchanged.
  grid->addWidget(Label2, row++, 0, 1, 2);
  grid->addWidget(Shape1, row, 0);
  grid->addWidget(SpeedButtonLI2, row++, 1, Qt::AlignTop);
  grid->addWidget(Label3, row++, 0, 1, 2);
  grid->addWidget(Shape2, row++, 0);
  for (QLabel *l : {Label17, Label18, Label6, Label19, Label20, Label21})
    grid->addWidget(l, row++, 0, 1, 2);
  grid->addWidget(SpeedButtonLI1, row++, 0, 1, 2, Qt::AlignLeft);
  grid->addWidget(Label1, row++, 0, 1, 2);
  grid->addWidget(Image1, row++, 0);
  for (QLabel *l : {Label4, Label5, Label7, Label8})
    grid->addWidget(l, row++, 0, 1, 2);

  connect(SpeedButtonLI1, &QToolButton::clicked, this, [this] { RunGuarded([this] { SpeedButtonLI1Click(); }); });
  connect(SpeedButtonLI2, &QToolButton::clicked, this, [this] { RunGuarded([this] { SpeedButtonLI2Click(); }); });

  for (QWidget *w : {static_cast<QWidget *>(Image1), static_cast<QWidget *>(Label1), static_cast<QWidget *>(Shape1),
                     static_cast<QWidget *>(Label2), static_cast<QWidget *>(Shape2), static_cast<QWidget *>(Label3)})
    w->hide();
  ShowStarLabels(false);
  ShowStatisticsLabels(false);

  // A click on the star's frame opens the PSF window; a right click anywhere on the panel
  // offers the star for the PSF table.
  PopupMenu = new QMenu(this);
  PopupMenu->setObjectName(QStringLiteral("PopupMenuInfo"));
  QAction *addRow = PopupMenu->addAction(DisplayText(GetLangText(2031875, "Infos zur Tabelle hinzufügen")));
  addRow->setObjectName(QStringLiteral("InfoszurTabellehinzufuegen1"));
  connect(addRow, &QAction::triggered, this, [] {
    RunGuarded([] {
      // The lock is tested again here because the star may have been released while the menu was
      // open.
      if (Locked() && InfoPanelPsfHooks().addRow)
        InfoPanelPsfHooks().addRow();
    });
  });
  for (QWidget *w : {static_cast<QWidget *>(this), static_cast<QWidget *>(Shape1), static_cast<QWidget *>(Image2),
                     static_cast<QWidget *>(Image3), static_cast<QWidget *>(Image1), static_cast<QWidget *>(Label6),
                     static_cast<QWidget *>(Label19), static_cast<QWidget *>(Label17), static_cast<QWidget *>(Label18),
                     static_cast<QWidget *>(Label20), static_cast<QWidget *>(Label21)})
    w->installEventFilter(this);
}

// The hooks start empty and are filled in from elsewhere, so a caller tests each one before
// calling it. Calling an empty std::function throws.
TInfoPanelPsfHooks &InfoPanelPsfHooks() {
  static TInfoPanelPsfHooks hooks;
  return hooks;
}

// Takes a left press on the star's frame or picture, and a context menu request on a watched
// widget, but only while a star is locked. Without a lock both go on to normal handling.
bool TInfoPanel::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::MouseButtonPress) {
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() == Qt::LeftButton && (watched == Shape1 || watched == Image2) && Locked()) {
      RunGuarded([] {
        if (InfoPanelPsfHooks().open)
          InfoPanelPsfHooks().open();
      });
      return true;
    }
  } else if (event->type() == QEvent::ContextMenu) {
    if (Locked()) {
      PopupMenu->popup(static_cast<QContextMenuEvent *>(event)->globalPos());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TInfoPanel::DrawLockedStar() {
  DrawStar(StarBox, 1000, Image2);
}

// isVisibleTo ignores whether the window itself is showing, so a minimised main window doesn't
// count as a hidden panel. Hiding the panel or a parent below the window does.
bool TInfoPanel::PanelShown() const {
  return InfoPanelItemChecked && isVisibleTo(window());
}

void TInfoPanel::Blank(QLabel *image) {
  QPixmap blank(PictureSize, PictureSize);
  blank.fill(QtColour(PanelFaceColour));
  image->setPixmap(blank);
}

void TInfoPanel::ShowPanelPicture(int n, bool visible) {
  switch (n) {
  case 1:
    Image1->setVisible(visible);
    Label1->setVisible(visible);
    break;
  case 2:
    Shape1->setVisible(visible);
    Label2->setVisible(visible);
    break;
  case 3:
    Shape2->setVisible(visible);
    Label3->setVisible(visible);
    break;
  default:
    break;
  }
}

// Switches the star's value lines and the zoom button. Hiding also hides the plane button; showing
// leaves it alone, since ShowStarInfo decides on it from the number of planes.
void TInfoPanel::ShowStarLabels(bool visible) {
  for (QWidget *w : {static_cast<QWidget *>(Label6), static_cast<QWidget *>(Label19), static_cast<QWidget *>(Label17),
                     static_cast<QWidget *>(Label18), static_cast<QWidget *>(Label20), static_cast<QWidget *>(Label21)})
    w->setVisible(visible);
  // The button's text serves as the memory of the current size: "x2" stands for 16, anything else
  // for 32. Passing that size back leaves the text as it was.
  SetZoomButton(visible, SpeedButtonLI2->text() == QStringLiteral("x2") ? 16 : 32);
  if (visible)
    ShowPanelPicture(3, false);
  else
    SpeedButtonLI1->hide();
}

void TInfoPanel::ShowStatisticsLabels(bool visible) {
  for (QLabel *l : {Label4, Label5, Label7, Label8})
    l->setVisible(visible);
}

// The text names what a click would switch to: at size 16 it reads "x2", at 32 "x1".
// StarViewDoubled is true only while the button is on and the size is 16.
void TInfoPanel::SetZoomButton(bool visible, int displaySize) {
  SpeedButtonLI2->setText(displaySize == 16 ? QStringLiteral("x2") : QStringLiteral("x1"));
  SpeedButtonLI2->setVisible(visible);
  StarViewDoubled = visible && displaySize == 16;
}

// Renders the box into a raster, stretches it and makes the matching picture visible. If
// DrawStarBox yields nothing, the label keeps its old picture and visibility.
void TInfoPanel::DrawStar(TLockedpart &box, int radiusSq, QLabel *image) {
  Raster picture;
  TStarAxis axis;
  // While the PSF window exists the picture shows the fit's marks and axis.
  const bool psf = InfoPanelPsfHooks().exists && InfoPanelPsfHooks().exists();
  if (!DrawStarBox(box, radiusSq, picture, psf ? FitMarks.data() : nullptr, axis))
    return;
  QPixmap pixmap = Stretched(picture);
  if (axis.Shown) {
    QPainter p(&pixmap);
    // The pen is ORed into the pixels: 0xA0 can only add bits to red, while green and blue stay as
    // they are, so the star shows through the line.
    p.setCompositionMode(QPainter::RasterOp_SourceOrDestination);
    p.setPen(QColor(0xA0, 0, 0));
    // The axis is given in raster pixels but drawn after stretching, which keeps the line thin.
    // With a raster 16 wide the scale is 60 / 16 = 3.75, so X0 = 8 lands at 30.
    const double scale = static_cast<double>(PictureSize) / picture.Width;
    p.drawLine(QPointF(axis.X0 * scale, axis.Y0 * scale), QPointF(axis.X1 * scale, axis.Y1 * scale));
  }
  image->setPixmap(pixmap);
  if (image == Image1)
    ShowPanelPicture(1, true);
  else if (image == Image2)
    ShowPanelPicture(2, true);
  else
    ShowPanelPicture(3, true);
}

// Refreshes the panel for a mouse position. A positive slot is an image, -3 the PSF editor, -2 the
// stamp's source and -1 clears the panel. The quick parts come first (statistics, magnifier), then
// captions and the locked star, then the profiles. Between these stages pending events are
// processed, and the update gives up if it is no longer the current one.
void TInfoPanel::UpdateInfoPanel(int slot, int x, int y) {
  if (!PanelShown() || ToolMode == ToolCopyStamp)
    return;
  // Identifies this run. ProcessPendingEvents can deliver another mouse move and so enter this
  // method again; the checks against request keep the older run from painting over the newer one.
  const int request = BeginInfoPanelUpdate();
  TNeighbourhood nb;
  // Slot -3: the PSF editor's array in place of an image.
  const bool image = slot > 0 ? ReadNeighbourhood(slot, x, y, nb) : slot == -3 && ReadPsfEditorNeighbourhood(x, y, nb);
  const bool values = image && nb.Count > 0;

  // Statistics of the neighbourhood.
  if (values && ToolMode == ToolInfo) {
    const std::array<std::string, 4> texts = StatisticsTexts(nb);
    Label4->setText(Text(texts[0]));
    Label5->setText(Text(texts[1]));
    Label7->setText(Text(texts[2]));
    Label8->setText(Text(texts[3]));
    ShowStatisticsLabels(true);
  } else {
    ShowStatisticsLabels(false);
  }

  // The stamp's source.
  if (slot == -2 && StampSource.Measured && StampSource.Changed) {
    // The larger view is used once the squared radius passes 69: 64 still gives 16, 81 gives 32.
    StampSource.DisplaySize = StampRadiusSq > 69 ? 32 : 16;
    DrawStar(StampSource, StampRadiusSq, Image2);
  }
  if (!(slot > 0 && ToolMode == ToolInfo && Locked()))
    ShowStarLabels(false);

  // Magnifier.
  if (values) {
    Raster magnifier;
    DrawMagnifier(nb, magnifier);
    Image1->setPixmap(Stretched(magnifier));
    // Something is on show again, so the next ClearInfoPanel must not return early.
    InfoPanelBlank = false;
    ShowPanelPicture(1, true);
  }
  ProcessPendingEvents();
  if (!InfoPanelUpdateCurrent(request, slot))
    return;

  // Captions and the locked star.
  SetPlainToolTip(Shape1, QString());
  if (ToolMode != ToolInfo || slot == -1) {
    Label2->setText(ToolTitle(ToolMode));
    if (slot == -1) {
      // Resetting the flag forces the clear to run even if the panel already counts as blank. A
      // locked star is drawn again afterwards, with Changed set to mark its picture as out of
      // date.
      InfoPanelBlank = false;
      ClearInfoPanel();
      if (Locked()) {
        StarBox.Changed = true;
        DrawStar(StarBox, 1000, Image2);
        SetZoomButton(true, StarBox.DisplaySize);
      }
    }
  }
  if (ToolMode == ToolInfo && Locked()) {
    SetPlainToolTip(Shape1, DisplayText(GetLangText(778, "Klicken für Menü")));
    // HoldCount keeps a comparison result readable for some updates. Starting from 2, the first
    // update lowers it to 1 and leaves the labels alone; the second reaches 0 and ShowStarInfo
    // puts the flux back over the distance; from the third on, Label1 shows its standard caption
    // again.
    if (ComparisonStar.HoldCount < 1) {
      Label1->setText(InfoText(TextRelMag));
    } else if (--ComparisonStar.HoldCount == 0) {
      ShowStarInfo();
    }
    Label2->setText(InfoText(TextLockedPsf));
    SetZoomButton(true, StarBox.DisplaySize);
    if (StarBox.Changed) {
      ShowPanelPicture(3, false);
      DrawStar(StarBox, 1000, Image2);
    }
  } else if (ToolMode == ToolInfo) {
    Label1->setText(InfoText(TextToLock));
  }
  ProcessPendingEvents();
  if (!InfoPanelUpdateCurrent(request, slot))
    return;

  // Profiles through the magnifier.
  if (values && !Locked() && ToolMode != ToolStamp && ToolMode != ToolText) {
    // The profiles use pictures 2 and 3. Picture 2 also holds the locked star and the stamp's
    // source, which is why neither a lock nor the stamp tool lets the code get here.
    Label2->setText(QStringLiteral("X"));
    Label3->setText(QStringLiteral("Y"));
    Image2->setPixmap(ProfilePicture(nb, false));
    ShowPanelPicture(2, true);
    Image3->setPixmap(ProfilePicture(nb, true));
    ShowPanelPicture(3, true);
  }
}

// Blanks and hides the pictures, then records that in InfoPanelBlank so that further calls cost
// nothing until something is shown again.
void TInfoPanel::ClearInfoPanel() {
  if (InfoPanelBlank)
    return;
  Blank(Image1);
  ShowPanelPicture(1, false);
  // The middle picture survives for PSF marking, for the stamp and for a locked star. The second
  // condition overrides all of these: with the stamp tool and no measured source it is cleared
  // even if a star is locked.
  const bool keepTop = (ToolMode == ToolPsfMarking || ToolMode == ToolStamp || Locked()) &&
                       !(ToolMode == ToolStamp && !StampSource.Measured);
  if (!keepTop) {
    Blank(Image2);
    ShowPanelPicture(2, false);
    ShowStarLabels(false);
  }
  Blank(Image3);
  ShowPanelPicture(3, false);
  InfoPanelBlank = true;
  // With no slot under the cursor, CursorOverImage is false, so the L key then releases the star
  // instead of measuring one.
  CursorSlot = -1;
  ShowStatisticsLabels(false);
}

// Fills the value lines from StarBox, so any measurement or fit has to be finished before the
// call.
void TInfoPanel::ShowStarInfo() {
  ShowStarLabels(true);
  Label2->setText(InfoText(TextLockedPsf));
  SetZoomButton(true, StarBox.DisplaySize);
  SpeedButtonLI1->setVisible(StarBox.PlaneCount > 1);
  // A width this small counts as no usable fit: 0.005 shows "-" for both widths and hides
  // position, flux and magnitude.
  if (StarBox.FwhmA <= 0.01f) {
    Label6->setText(InfoText(TextFwhmA) + QStringLiteral("-"));
    Label19->setText(InfoText(TextFwhmB) + QStringLiteral("-"));
    for (QLabel *l : {Label17, Label18, Label20, Label21})
      l->hide();
    return;
  }
  // Fills StarInfoTexts, which the lines below read, so it has to come before them.
  FormatStarInfo(StarBox);
  Label6->setText(InfoText(TextFwhmA) + Text(StarInfoTexts[3]));
  Label19->setText(InfoText(TextFwhmB) + Text(StarInfoTexts[4]));
  Label17->setText(QStringLiteral("X: ") + Text(StarInfoTexts[1]));
  Label18->setText(QStringLiteral("Y: ") + Text(StarInfoTexts[2]));
  Label21->setText(InfoText(TextMag) + Text(StarInfoTexts[6]));
  // Label20 is shared by the flux and the distance to the comparison star. While a comparison is
  // held and its caption is shown, the distance stays.
  if (!(ComparisonStar.HoldCount != 0 && Label1->isVisibleTo(this)))
    Label20->setText(InfoText(TextFlux) + Text(StarInfoTexts[5]));
  SpeedButtonLI1->setText(Text(MeasurePlaneName(StarBox)));
}

// L (76, 108) locks the star under the cursor or releases it; M (77, 109) compares another star
// with the locked one. The result says whether the key belongs to the panel, not whether anything
// happened: L and M return true even with another tool or a hidden panel.
bool TInfoPanel::StarKeys(int key) {
  const bool lockKey = key == 76 || key == 108;
  const bool compareKey = key == 77 || key == 109;
  if (!lockKey && !compareKey)
    return false;
  if (ToolMode != ToolInfo || !PanelShown())
    return true;
  if (lockKey) {
    if (CursorOverImage()) {
      // Locking again while a star is locked keeps the chosen measuring plane; a first lock starts
      // with plane 0.
      MeasureStar(CursorSlot, CursorX, CursorY, Locked() ? StarBox.MeasurePlane : 0, StarBox, false, true, true);
      const TInfoPanelPsfHooks &psf = InfoPanelPsfHooks();
      if (psf.visible && psf.visible() && psf.refresh)
        psf.refresh();
      else
        DrawStar(StarBox, 1000, Image2);
      ShowStarInfo();
      if (OptionFlags[33] != 0 && psf.addRow)
        psf.addRow();
    } else {
      // Away from an image, L releases the star. Measured has to be false before ClearInfoPanel,
      // which otherwise keeps the middle picture, and InfoPanelBlank is reset so that the clear
      // really runs.
      StarBox.Measured = false;
      StarBox.Changed = true;
      InfoPanelBlank = false;
      ShowStarInfo();
      ClearInfoPanel();
    }
    return true;
  }
  // The window under the mouse may have closed since the last read-out.
  if (!Locked() || !CursorOverImage())
    return true;
  // Both stars are measured in the same plane, as a comparison across planes would mix different
  // data. The second star takes the magnifier's place in Image1 until the next update with values.
  ComparisonStar.MeasurePlane = StarBox.MeasurePlane;
  MeasureStar(CursorSlot, CursorX, CursorY, StarBox.MeasurePlane, ComparisonStar, false, true, true);
  DrawStar(ComparisonStar, 1000, Image1);
  std::string relMag, distance;
  if (CompareStars(StarBox, ComparisonStar, relMag, distance)) {
    Label1->setText(InfoText(TextRMag) + Text(relMag));
    Label20->setText(InfoText(TextDistance) + Text(distance));
  } else {
    // Without a comparison only Label1 changes; Label20 keeps the text it had.
    Label1->setText(InfoText(TextRMag) + QStringLiteral("-"));
  }
  return true;
}

// The lock is dropped whatever the tool and even if the panel is hidden; only the clearing of the
// pictures depends on those.
void TInfoPanel::EscapePressed() {
  StarBox.Measured = false;
  StarBox.Changed = true;
  if (ToolMode == ToolInfo && PanelShown()) {
    InfoPanelBlank = false;
    ClearInfoPanel();
  }
}

void TInfoPanel::SpeedButtonLI1Click() {
  if (ToolMode != ToolInfo && ToolMode != ToolPsfMarking)
    return;
  if (!Locked() || StarBox.PlaneCount <= 1)
    return;
  // Planes count from 1 and wrap round: with three planes the sequence is 1, 2, 3, 1. A star
  // measured with plane 0 moves to 1 on the first click.
  StarBox.MeasurePlane = StarBox.MeasurePlane >= StarBox.PlaneCount ? 1 : StarBox.MeasurePlane + 1;
  const TInfoPanelPsfHooks &psf = InfoPanelPsfHooks();
  // The new plane needs new values before ShowStarInfo prints them. A visible PSF window is asked
  // to refresh; otherwise the profile is fitted here.
  if (psf.visible && psf.visible() && psf.refresh)
    psf.refresh();
  else
    FitStarProfile(StarBox.MeasurePlane, StarBox, false, true);
  ShowStarInfo();
  StarBox.Changed = true;
  DrawStar(StarBox, 1000, Image2);
}

void TInfoPanel::SpeedButtonLI2Click() {
  if (!Locked())
    return;
  StarBox.DisplaySize = StarBox.DisplaySize == 16 ? 32 : 16;
  SetZoomButton(true, StarBox.DisplaySize);
  // With a tool other than the two below nothing is drawn now. The mark stays set here, and
  // UpdateInfoPanel draws the star when the info tool is next in use.
  StarBox.Changed = true;
  if (ToolMode == ToolInfo || ToolMode == ToolPsfMarking)
    DrawStar(StarBox, 1000, Image2);
  const TInfoPanelPsfHooks &psf = InfoPanelPsfHooks();
  if (psf.visible && psf.visible() && psf.refresh)
    psf.refresh();
}

// Null before InstallInfoPanel has run and again after the widget is destroyed, so callers test
// the result.
TInfoPanel *InfoPanelWidget() {
  return g_infoPanel.data();
}

// Measures sample texts with long numbers in the labels' font and returns the widest, margins
// included, so the panel needn't grow as values change. Label5, Label7 and Label8 enter with their
// current text, which during installation is still the bare caption.
int TInfoPanel::TextWidthNeeded() const {
  const QFontMetrics metrics(Label4->font());
  const QString number = QStringLiteral("-8.8888e+88");
  const QStringList texts = {
      InfoText(TextToLock),
      InfoText(TextRelMag),
      InfoText(TextLockedPsf),
      DisplayText(GetLangText(393475, "DCg:")) + QLatin1Char(' ') + number,
      Label5->text() + QLatin1Char(' ') + number,
      Label7->text() + QLatin1Char(' ') + number,
      Label8->text() + QLatin1Char(' ') + number,
      QStringLiteral("X: 88888.88"),
      InfoText(TextFwhmA) + QStringLiteral("8888.88"),
      InfoText(TextFlux) + QStringLiteral("888888888.88"),
      InfoText(TextMag) + QStringLiteral("-88.88"),
      InfoText(TextRMag) + QStringLiteral("-88.88"),
      InfoText(TextDistance) + QStringLiteral("8888.88"),
  };
  // The lower limit is the row where a picture and the zoom button stand side by side.
  int widest = PictureSize + SpeedButtonLI2->sizeHint().width();
  for (const QString &t : texts)
    widest = std::max(widest, metrics.horizontalAdvance(t));
  const QMargins m = contentsMargins();
  return widest + m.left() + m.right() + 4;
}

void FitInfoPanelWidth(TMainForm &form) {
  QWidget *panel = InfoPanel();
  TInfoPanel *pictures = InfoPanelWidget();
  auto *dock = form.findChild<QDockWidget *>(QStringLiteral("Panel1"));
  if (!panel || !pictures || !dock)
    return;
  // The texts are never cut: the panel is at least as wide as they need (the tools above
  // them need no more); a width the user gave it by dragging comes back at the next start.
  const QMargins m = panel->layout() ? panel->layout()->contentsMargins() : QMargins();
  const int needed = std::max(pictures->TextWidthNeeded() + m.left() + m.right(), panel->minimumSizeHint().width());
  panel->setMinimumWidth(needed);
  const int stored = StrToIntDef(ExtraSetting(InfoPanelWidthKey), 0);
  // The stored width is kept between what the texts need and half the window. With needed = 120
  // and a window 1200 wide, 0 (nothing stored) gives 120 and 900 gives 600. The inner max keeps
  // the upper limit from falling below the lower one in a narrow window, which std::clamp doesn't
  // allow.
  const int width = std::clamp(stored, needed, std::max(needed, form.width() / 2));
  form.resizeDocks({dock}, {width}, Qt::Horizontal);
  // The histogram window's first place is left of the panel, not over it.
  if (HistWinBoundsAtDefault && dock->isVisibleTo(&form))
    HistWinBounds.Left = form.x() + form.width() - HistWinBounds.Width - HistExtraWidth - width - 24;
}

// Expects the panel to exist already and does nothing without it. The new widget is a child of the
// panel, which therefore owns and deletes it.
void InstallInfoPanel(TMainForm &form) {
  QWidget *panel = InfoPanel();
  if (!panel)
    return;
  auto *pictures = new TInfoPanel(panel);
  if (auto *layout = qobject_cast<QVBoxLayout *>(panel->layout()))
    layout->insertWidget(1, pictures);
  // Set before the calls at the end, because FitInfoPanelWidth finds the widget through
  // InfoPanelWidget.
  g_infoPanel = pictures;
  // Lets the ClearInfoPanel call below do its work, so that the panel starts out in a properly
  // cleared state.
  InfoPanelBlank = false;
  TImageWindowHooks &hooks = ImageWindowHooks();
  // The hooks capture no pointer but look the widget up on each call, so they do nothing harmful
  // once it is gone.
  hooks.updateInfoPanel = [](int slot, int x, int y) {
    if (TInfoPanel *p = InfoPanelWidget())
      p->UpdateInfoPanel(slot, x, y);
  };
  // Escape has to release the star even without a panel, since the lock lives in StarBox and not
  // in the widget.
  hooks.escapePressed = [] {
    if (TInfoPanel *p = InfoPanelWidget())
      p->EscapePressed();
    else
      StarBox.Measured = false;
  };
  hooks.keyPressed = [](int key) {
    TInfoPanel *p = InfoPanelWidget();
    // Without a panel the key is reported as not handled.
    return p && p->StarKeys(key);
  };
  // The statistics windows pass their keys on, so L and M also work while one has the focus.
  InfoWindowKeyHandler() = [](int key) {
    if (TInfoPanel *p = InfoPanelWidget())
      p->StarKeys(key);
  };
  MainToolBarHooks().clearInfoPanel = [] {
    if (TInfoPanel *p = InfoPanelWidget())
      p->ClearInfoPanel();
  };
  pictures->ClearInfoPanel();
  FitInfoPanelWidth(form);
}

} // namespace quenlith
