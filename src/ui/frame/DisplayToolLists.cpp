/*
 * Drives three tool buttons whose drop-down lists set the zoom, palette, colour space and
 * worked-on layers. Mouse events of the buttons and list viewports run through eventFilter:
 * entering a button starts the hover timer, HoverTick opens the list named by the button's Tag
 * property, and a press on an item ends in ChooseItem. UpdateColourSpaceButtons keeps the button
 * looks and Tag values in step with the image, so it must run after a change of colour model or
 * layer set. The free functions at the top load or drop the own palette.
 */
#include "ui/frame/DisplayToolLists.h"

#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/MenuState.h"
#include "core/OwnControls.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/Render.h"
#include "display/ZoomLayout.h"
#include "processing/FilterRun.h"
#include "ui/base/OwnControls.h"
#include "ui/frame/ButtonGlyphsQt.h"
#include "ui/frame/LivePreviewDialogs.h"
#include "ui/frame/PictureWidget.h"

#include <QCursor>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QListWidget>
#include <QMouseEvent>
#include <QPalette>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace quenlith {

namespace {

// Item i stands for PaletteListCodes[i], so both tables must change together: item 3, "4
// Farbverläufe", is code 7 and not 4.
const char *const PaletteItems[] = {"S/W", "Isophoten", "Farbverlauf", "4 Farbverläufe",
                                    "Rot", "Grün",      "Blau",        "Eigene Palette"};
const char *const ColourSpaceItems[] = {"RGB", "YUV"};
const char *const RgbLayerItems[] = {"RGB", "R", "G", "B", "RB"};
// The row in a layer list is stored as LayerSet and also picks the button colour, so item and
// colour tables must keep the same order and length.
const char *const YuvLayerItems[] = {"YUV", "Y", "U", "V", "UV"};
// Colours behind the layer button's text, per layer choice (RGB images, YUV images).
const QRgb RgbLayerColours[] = {0xFFFFFF, 0xFFA0A0, 0xA0FFA0, 0xA0A0FF, 0xFFA0FF};
const QRgb YuvLayerColours[] = {0xFFFFFF, 0xCFCFCF, 0xA0CFFF, 0xFFCFA0, 0xFFA0FF};

// Removes the blanks that ShowDropDownList puts before item texts, so a caption reads the same
// before and after the list's first opening.
QString Stripped(QString text) {
  return text.remove(QLatin1Char('&')).remove(QLatin1Char(' '));
}

// Keeps the low 16 bits, so the count restarts at 0 after 65536 ms; HoverRests masks its
// difference the same way.
int Tick16(const QElapsedTimer &clock) {
  return static_cast<int>(clock.elapsed() & 0xFFFF);
}

// One image of the two-part glyphs of the palette and layer buttons.
constexpr QSize GlyphSize(28, 24);

QString FarbpaletteHint() {
  return QString::fromStdString(GetLangText(2 + (10 << 8), "Farbpalette"));
}
QString FarbraumHint() {
  return QString::fromStdString(GetLangText(2 + (18 << 8), "Farbraum"));
}

} // namespace

// Integer division makes the test: 5 pixels in 100 ms give 80 / 100 = 0 and rest, 7 pixels give
// 112 / 100 = 1 and do not. Enter tick 65500 and current tick 64 give 100 ms through the mask.
// Sideways movement does not count.
bool HoverRests(int enterY, int cursorY, int enterTick16, int nowTick16) {
  const int dt = std::max(1, (nowTick16 - enterTick16) & 0xFFFF);
  const int dy = (enterY - cursorY) * 16;
  return std::abs(dy) / dt == 0;
}

bool PointOverRect(const QRect &r, QPoint p) {
  return PointOverButton(r.left(), r.top(), r.width(), r.height(), p.x(), p.y());
}

bool LoadOwnPalette(const QString &fileName, int glyphWidth, int glyphHeight) {
  const QString ext = QFileInfo(fileName).suffix().toUpper();
  if (ext != QLatin1String("PNG") && ext != QLatin1String("BMP"))
    return false;
  QImage image;
  if (!image.load(fileName, ext == QLatin1String("PNG") ? "PNG" : "BMP"))
    return false;
  if (image.width() != 256 || image.height() != 256)
    return false;
  // RGB32 makes a pixel one 32-bit word, which the cast of the scan lines needs whatever depth the
  // file had.
  image = image.convertToFormat(QImage::Format_RGB32);
  std::vector<std::uint32_t> pixels(65536);
  for (int y = 0; y < 256; ++y) {
    const auto *row = reinterpret_cast<const std::uint32_t *>(image.constScanLine(y));
    std::copy_n(row, 256, pixels.begin() + y * 256);
  }
  if (!BuildOwnPalette(pixels.data(), 256, 256))
    return false;
  // Stored after the palette was built, so a refused picture does not replace the remembered name.
  PaletteFileName = fileName.toStdString();
  BuildOwnPaletteGlyph(glyphWidth, glyphHeight, QPalette().color(QPalette::Button).rgb() & 0xFFFFFFu);
  return true;
}

void ChooseOwnPalette(QWidget *parent) {
  const std::string text = GetLangText(657922, "Die 16 Bit Palette wird als BMP oder PNG Bild mit 256x256 Pixeln "
                                               "geladen.\n\rDie Pixel stellen die Paletteneinträge von Dunkel (links "
                                               "oben)\n\rbis Hell (rechts unten) dar.");
  if (MessageDialog(text, DialogKind::Confirmation) == DialogAnswer::Yes) {
    const QString name =
        QFileDialog::getOpenFileName(parent, QString(), QString(), QStringLiteral("Bilder (*.bmp *.png *.BMP *.PNG)"),
                                     nullptr, QFileDialog::DontUseNativeDialog);
    // An empty name means the file dialog was cancelled; the palette in use then stays.
    if (!name.isEmpty())
      LoadOwnPalette(name);
  } else {
    ClearOwnPalette();
    PaletteFileName.clear();
  }
  RedrawOwnPaletteImages();
}

DisplayToolLists::DisplayToolLists(QWidget *listHost, QWidget *parent)
    : QWidget(parent), host_(listHost ? listHost : this), hoverTimer_(new QTimer(this)), closeTimer_(new QTimer(this)) {
  clock_.start();
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(1);
  const char *hints[] = {"", "Globaler Zoom", "Farbraum", "Auf welche Farblayer gearbeitet wird"};
  for (int b = 1; b <= 3; ++b) {
    auto *button = new QToolButton(this);
    button->setObjectName(QStringLiteral("RxSpeedButton%1").arg(b));
    button->setAutoRaise(true);
    button->setToolTip(QString::fromUtf8(hints[b]));
    button->setStatusTip(button->toolTip());
    // Tag is the number of the list that hovering opens. UpdateColourSpaceButtons later switches
    // button 2 between 2 and 3, and button 3 between 4 and 5.
    button->setProperty("Tag", b == 1 ? 1 : (b == 2 ? 2 : 4));
    button->installEventFilter(this);
    connect(button, &QToolButton::clicked, this, [this, b] { ButtonClicked(b); });
    layout->addWidget(button);
    buttons_[static_cast<size_t>(b)] = button;
  }
  buttons_[1]->setText(QStringLiteral("auto\r\n%"));
  buttons_[3]->setEnabled(false);
  // The palette and layer buttons show their glyphs: the palette (or the colour model)
  // and the worked-on layers on their colour.
  for (int b : {2, 3}) {
    buttons_[static_cast<size_t>(b)]->setToolButtonStyle(Qt::ToolButtonIconOnly);
    buttons_[static_cast<size_t>(b)]->setIconSize(GlyphSize);
  }
  DrawPaletteButtonGlyph(buttons_[2], 1);
  ShowLayerLabel(QStringLiteral("RGB"), RgbLayerColours[0]);
  connect(this, &DisplayToolLists::paletteButtonChanged, this,
          [this](int code) { DrawPaletteButtonGlyph(buttons_[2], code); });

  auto makeList = [&](int n, auto &&items) {
    // As a child of host_ the list can hang below the tool bar without being clipped by it. An
    // item view gets its mouse events on the viewport, hence the event filter there.
    auto *list = new TListBoxEx(host_);
    list->setObjectName(QStringLiteral("ListBoxEx%1").arg(n));
    for (const char *item : items)
      list->addItem(QString::fromUtf8(item));
    list->setMouseTracking(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(list, &TListBoxEx::mouseEnter, this, [this, n] { ListMouseEnter(n); });
    connect(list, &TListBoxEx::mouseLeave, this, [this, n] { ListMouseLeave(n); });
    list->viewport()->installEventFilter(this);
    list->viewport()->setMouseTracking(true);
    list->hide();
    list->setEnabled(false);
    lists_[static_cast<size_t>(n)] = list;
    firstShow_[static_cast<size_t>(n)] = true;
  };
  std::vector<const char *> zoomItems;
  for (const TZoomPreset &p : ZoomPresets)
    zoomItems.push_back(p.Label);
  makeList(1, zoomItems);
  makeList(2, PaletteItems);
  makeList(3, ColourSpaceItems);
  makeList(4, RgbLayerItems);
  makeList(5, YuvLayerItems);

  hoverTimer_->setInterval(100);
  connect(hoverTimer_, &QTimer::timeout, this, &DisplayToolLists::HoverTick);
  closeTimer_->setInterval(800);
  // A QTimer repeats by default, so the handler has to stop it after the first run.
  connect(closeTimer_, &QTimer::timeout, this, [this] {
    CloseDropDownLists(0);
    closeTimer_->stop();
  });
}

int DisplayToolLists::Tag(int button) const {
  return buttons_[static_cast<size_t>(button)]->property("Tag").toInt();
}

// The button of a list: 1 for list 1, 2 for lists 2 and 3, 3 for lists 4 and 5.
int DisplayToolLists::ButtonOfList(int list) const {
  return list <= 1 ? 1 : (list <= 3 ? 2 : 3);
}

// Closing a list also releases its button. Lists 2 and 3 share a button, as do 4 and 5, so the
// button of the kept list may be lifted too; HoverTick presses it again after this call.
void DisplayToolLists::CloseDropDownLists(int keep) {
  for (int n = 1; n <= 5; ++n) {
    if (n == keep)
      continue;
    QListWidget *list = lists_[static_cast<size_t>(n)];
    if (list->isVisible()) {
      list->hide();
      list->setEnabled(false);
      buttons_[static_cast<size_t>(ButtonOfList(n))]->setDown(false);
    }
  }
}

void DisplayToolLists::ShowDropDownList(int n, QPoint position) {
  QListWidget *list = lists_[static_cast<size_t>(n)];
  if (list->isVisible())
    return;
  list->move(position);
  list->setEnabled(true);
  // Done once per list: the texts are indented by four blanks and the width is fixed from the
  // widest one. Doing it before the first show means the width fits the indented texts.
  if (firstShow_[static_cast<size_t>(n)]) {
    firstShow_[static_cast<size_t>(n)] = false;
    int widest = 0;
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem *item = list->item(i);
      QString text = item->text().remove(QLatin1Char('&'));
      if (!text.startsWith(QLatin1Char(' ')))
        text.prepend(QStringLiteral("    "));
      item->setText(text);
      widest = std::max(widest, list->fontMetrics().horizontalAdvance(text));
    }
    list->setFixedWidth(widest + 20);
  }
  // 8 rows of 17 pixels give a height of 8 * 17 + 4 = 140. The lower bound of 1 covers a row
  // without a usable size hint.
  const int itemHeight = list->count() > 0 ? std::max(1, list->sizeHintForRow(0)) : 0;
  list->setFixedHeight(list->count() * itemHeight + 4);
  list->show();
  list->raise();
  list->clearSelection();
}

void DisplayToolLists::HoverTick() {
  // The start point stays that of the entry, so the test is on the mean speed since then. A cursor
  // that stopped 20 pixels further on gives 320 / dt, which reaches 0 at the fourth tick, after
  // about 400 ms.
  if (!HoverRests(hoverY_, QCursor::pos().y(), hoverTick_, Tick16(clock_)))
    return;
  hoverTimer_->stop();
  const int list = hoverTag_;
  if (list < 1 || list > 5)
    return;
  QToolButton *button = buttons_[static_cast<size_t>(ButtonOfList(list))];
  if (!button->isEnabled())
    return;
  closeTimer_->stop();
  CloseDropDownLists(list);
  // The button lives in the tool bar and the list in host_, so the corner goes through global
  // coordinates.
  const QPoint corner = host_->mapFromGlobal(button->mapToGlobal(QPoint(-2, button->height())));
  ShowDropDownList(list, corner);
  button->setDown(true);
}

void DisplayToolLists::ButtonClicked(int b) {
  // A click before the cursor rested cancels the pending opening. With Tag 3 the click itself
  // switches the image between RGB and YUV.
  hoverTimer_->stop();
  QToolButton *button = buttons_[static_cast<size_t>(b)];
  button->setDown(true);
  if (Tag(b) == 3) {
    const int a = ActiveSlot();
    if (a > 0 && IsUsedSlot(a))
      SetColourModel(a, SlotImage[static_cast<size_t>(a)].ColorModel == 1 ? 0 : 1);
  }
}

void DisplayToolLists::SetZoomCaption(int index) {
  if (index < 0 || index >= lists_[1]->count())
    return;
  if (index == 0)
    buttons_[1]->setText(QString::fromStdString(GetLangText(133378, "auto")) + QStringLiteral("\r\n%"));
  else
    buttons_[1]->setText(Stripped(lists_[1]->item(index)->text()));
}

void DisplayToolLists::SetColourModel(int slot, int model) {
  // When the conversion reports failure, buttons, picture and listeners are left as they were.
  const bool converted = model == 0 ? YuvToRgb(slot) : RgbToYuv(slot);
  if (!converted)
    return;
  RefreshHistogramWindow();
  if (!DisplaySettings[static_cast<size_t>(slot)].LumaOnly)
    RedrawSlotImage(slot);
  // Reads the slot's ColorModel, so it has to follow the conversion.
  UpdateColourSpaceButtons(slot, 1);
  emit colourModelChanged(slot, model);
}

void DisplayToolLists::ShowLayerLabel(const QString &text, QRgb colour) {
  QToolButton *layers = buttons_[3];
  QImage glyph(GlyphSize, QImage::Format_ARGB32);
  // Starting from the plain button colour wipes the former label before the new one is drawn.
  glyph.fill(layers->palette().color(QPalette::Button));
  SetButtonGlyph(layers, glyph);
  DrawButtonLabel(layers, text, Qt::black, QColor(colour));
}

void DisplayToolLists::ListMouseEnter(int n) {
  closeTimer_->stop();
  CloseDropDownLists(n);
}

void DisplayToolLists::ListMouseLeave(int n) {
  QToolButton *button = buttons_[static_cast<size_t>(ButtonOfList(n))];
  const QRect buttonRect(button->mapToGlobal(QPoint(0, 0)), button->size());
  if (!PointOverRect(buttonRect, QCursor::pos()))
    closeTimer_->start();
}

void DisplayToolLists::ChooseItem(int n, int index) {
  if (n < 1 || n > 5 || index < 0 || index >= lists_[static_cast<size_t>(n)]->count())
    return;
  const int a = ActiveSlot();
  switch (n) {
  case 1:
    SelectZoomPreset(index, [](int slot) { ApplyZoomChange(slot); });
    SetZoomCaption(index);
    break;
  case 2: {
    int code = PaletteListCodes[static_cast<size_t>(index)];
    // Choosing the own palette with none loaded asks for one first. If there is still none
    // afterwards, the choice falls back to the first code, 1.
    if (code == 8 && !OwnPaletteLoaded) {
      ChooseOwnPalette(host_);
      if (!OwnPaletteLoaded)
        code = PaletteListCodes[0];
    }
    if (a > 0 && IsUsedSlot(a)) {
      DisplaySettings[static_cast<size_t>(a)].PaletteMode = code;
      RedrawSlotImage(a);
    }
    // Sent even without a usable active slot, so the button shows the chosen palette in that case
    // too.
    emit paletteButtonChanged(code);
    break;
  }
  case 3:
    if (a > 0 && IsUsedSlot(a))
      SetColourModel(a, index);
    break;
  default:
    if (a > 0 && IsUsedSlot(a)) {
      DisplaySettings[static_cast<size_t>(a)].LayerSet = index;
      UpdateColourSpaceButtons(a, 2);
    }
    break;
  }
  QListWidget *list = lists_[static_cast<size_t>(n)];
  list->setEnabled(false);
  list->hide();
  buttons_[static_cast<size_t>(ButtonOfList(n))]->setDown(false);
  host_->setFocus();
}

void DisplayToolLists::UpdateColourSpaceButtons(int slot, int mode) {
  if (slot <= 0 || !IsUsedSlot(slot))
    return;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  TDisplaySettings &ds = DisplaySettings[static_cast<size_t>(slot)];
  QToolButton *space = buttons_[2], *layers = buttons_[3];
  space->setEnabled(!ColourButtonsLocked);
  if (img.IsColor) {
    space->setProperty("Tag", 3);
    space->setToolTip(FarbraumHint());
    space->setStatusTip(space->toolTip());
    layers->setEnabled(space->isEnabled());
    const bool yuv = img.ColorModel == 1;
    space->setText(yuv ? QStringLiteral("YUV") : QStringLiteral("RGB"));
    // A colour image takes its palette mode from the model, 11 for YUV and 9 for RGB, which
    // replaces a mode chosen earlier.
    ds.PaletteMode = yuv ? 11 : 9;
    // The stored layer set indexes five-entry tables below, so it is brought into 0..4 first.
    const int layer = std::clamp(ds.LayerSet, 0, 4);
    layers->setText(Stripped(lists_[yuv ? 5 : 4]->item(layer)->text()));
    const QRgb colour = (yuv ? YuvLayerColours : RgbLayerColours)[layer];
    ShowLayerLabel(layers->text(), colour);
    layers->setProperty("Tag", yuv ? 5 : 4);
    // A live-preview dialog keeps its source and work image in one model and layer set.
    FilterRun().ColourSpaceChanged(slot, mode);
    LivePreviewColourSpaceChanged(slot, mode, FilterRun().Visible);
  } else {
    layers->setEnabled(false);
    space->setProperty("Tag", 2);
    space->setToolTip(FarbpaletteHint());
    space->setStatusTip(space->toolTip());
    space->setText(QString());
  }
  emit paletteButtonChanged(ds.PaletteMode);
}

bool DisplayToolLists::eventFilter(QObject *watched, QEvent *event) {
  for (int b = 1; b <= 3; ++b) {
    if (watched != buttons_[static_cast<size_t>(b)])
      continue;
    // Records position, list and time of the entry; HoverTick judges later ticks against these.
    // Tag is read now, so the list is the one that fits the image at this moment.
    if (event->type() == QEvent::Enter) {
      hoverTimer_->stop();
      hoverY_ = QCursor::pos().y();
      hoverTag_ = Tag(b);
      hoverTick_ = Tick16(clock_);
      hoverTimer_->start();
    } else if (event->type() == QEvent::Leave) {
      hoverTimer_->stop();
      // A cursor that went from the button straight onto its list keeps the list open;
      // ListMouseEnter and ListMouseLeave take over from there.
      QListWidget *list = lists_[static_cast<size_t>(std::clamp(Tag(b), 1, 5))];
      const QRect listRect(list->mapToGlobal(QPoint(0, 0)), list->size());
      if (list->isVisible() && !PointOverRect(listRect, QCursor::pos())) {
        list->hide();
        list->setEnabled(false);
        buttons_[static_cast<size_t>(b)]->setDown(false);
      }
    }
    // Returning false lets the button handle the event as usual, including its click.
    return false;
  }
  for (int n = 1; n <= 5; ++n) {
    QListWidget *list = lists_[static_cast<size_t>(n)];
    if (!list)
      continue; // still being built
    if (watched == list->viewport()) {
      if (event->type() == QEvent::MouseMove) {
        const auto *me = static_cast<QMouseEvent *>(event);
        // itemAt expects viewport coordinates, which the event has because the filter sits on the
        // viewport. Below the last row it finds nothing and row is -1.
        const int row = list->row(list->itemAt(me->position().toPoint()));
        if (row >= 0)
          list->setCurrentRow(row);
      } else if (event->type() == QEvent::MouseButtonPress) {
        const auto *me = static_cast<QMouseEvent *>(event);
        const int row = list->row(list->itemAt(me->position().toPoint()));
        if (me->button() == Qt::LeftButton && row >= 0) {
          ChooseItem(n, row);
          // The press is used up here, since ChooseItem has already hidden and disabled the list.
          return true;
        }
      }
      return false;
    }
  }
  return QWidget::eventFilter(watched, event);
}

} // namespace quenlith
