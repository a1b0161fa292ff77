// The pop-up commands of TMDIChild (PopupMenu1 on a pixel, PopupMenu2 on a mark).
#include "ui/frame/ImageWindowPopup.h"

#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/PlaneNames.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/ImageMarks.h"
#include "display/Render.h"
#include "processing/PopupCommands.h"
#include "ui/base/InputBox.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/Clipboard.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/StatisticsWindow.h"

#include <QAction>
#include <QMdiArea>
#include <QMenu>
#include <QPointer>

#include <cmath>
#include <functional>
#include <vector>

namespace quenlith {

// One value shared by all image windows: what SetMarkToValue accepts in one window is the default
// it offers in the next.
float LastRegionValue = 0.0f;

namespace {

// The items of PopupMenu1 in order; "Markierungen" is the window's own item.
enum PixelItem {
  // The enumerators are positions in menu->actions(), and separators count as positions too.
  // InstallImageWindowPopup must therefore add its items in exactly this order: a new item needs
  // an enumerator at the same place, or the visibility rules and translations hit the wrong
  // neighbour.
  ItemChangeValue,
  ItemHideMarks,
  ItemSeparator1,
  ItemPixelBlack,
  ItemPixelWhite,
  ItemPixelGrey,
  ItemAreaBlack,
  ItemAreaWhite,
  ItemAreaGrey,
  ItemSeparator2,
  ItemMakeTransparent,
  ItemTransparencyToValue,
  ItemTransparencyNeighbours,
  ItemTransparencyBayer,
  ItemSeparator3,
  ItemCopyBitmap,
  ItemPasteBitmap,
  ItemSeparator4,
  ItemStatistics,
  PixelItemCount
};

// Positions in PopupMenu2. ItemHideMark is the item the menu already has at place 0, and the other
// four are appended behind it.
enum MarkItem { ItemHideMark, ItemSeparator5, ItemSetValue, ItemSeparator6, ItemMarkStatistics, MarkItemCount };

// Name of a dynamic property set on PopupMenu1 once the items are in. A menu without it reads as
// false.
const char *const PopupObject = "quenlithPopupItems";

// The items of a menu by their place, kept on the menu itself.
std::vector<QAction *> Items(QMenu *menu) {
  std::vector<QAction *> items;
  for (QAction *a : menu->actions())
    items.push_back(a);
  return items;
}

// Gives null for a place the menu does not have, so callers test the result before they use it.
QAction *Item(QMenu *menu, int index) {
  const QList<QAction *> actions = menu->actions();
  return index >= 0 && index < actions.size() ? actions[index] : nullptr;
}

// The planes' names as the prompts show them: "Rot", "Grün", "Blau" or "Y", "U", "V".
std::string PlaneName(int slot, int plane) {
  // Planes are numbered from 1 but the name tables start at 0, so plane 3 of a YUV image reads
  // entry 2, "V".
  const std::size_t i = static_cast<std::size_t>(plane - 1);
  return SlotImage[static_cast<std::size_t>(slot)].ColorModel == 1 ? YuvPlaneLetters[i] : PlaneColourNames[i];
}

// Both conditions are needed: commands for colour go through planes 1 to 3, which a flag alone
// would not guarantee. The slot must be in range, because it is used as an index unchecked.
bool IsColour(int slot) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  return img.IsColor && img.PlaneCount == 3;
}

// The window's slot when it holds an image and the clicked pixel lies on it; else 0.
int ClickedSlot(const TMDIChild &window) {
  // 0 can stand for "nothing to do" because slots start at 1. The range test comes first so that
  // IsUsedSlot is asked about possible slots only.
  const int slot = window.Tag();
  if (slot < 1 || slot > SlotLimit || !IsUsedSlot(slot) || !window.ClickedPixelInImage())
    return 0;
  return slot;
}

// Commands on a copy read the active image: the window whose menu was opened.
void Activate(TMDIChild &window) {
  // A window outside an MDI area has nothing to activate, and the active image then stays as it
  // was.
  if (QMdiArea *area = window.mdiArea())
    area->setActiveSubWindow(&window);
}

std::string InputCaption() {
  return GetLangText(101057281u, "Eingabe");
}

// The menu owns the new item. With a null `before` the item goes to the end. The object name stays
// fixed while the caption may be translated later.
QAction *AddItem(QMenu *menu, QAction *before, const char *name, const QString &caption,
                 const std::function<void(const QString &caption)> &handler) {
  auto *item = new QAction(caption, menu);
  item->setObjectName(QString::fromLatin1(name));
  // The caption is read at the click, not here, so the handler gets the translated text that the
  // commands pass on as their title. RunGuarded encloses the handler, and the menu as context
  // object ends the connection with the menu.
  QObject::connect(item, &QAction::triggered, menu,
                   [item, handler] { RunGuarded([item, handler] { handler(item->text()); }); });
  menu->insertAction(before, item);
  return item;
}

QAction *AddSeparator(QMenu *menu, QAction *before) {
  auto *separator = new QAction(menu);
  separator->setSeparator(true);
  menu->insertAction(before, separator);
  return separator;
}

// Reference values of the clicked pixel or its neighbourhood; a YUV image becomes RGB first
// when the command works with colour.
bool ReferenceValues(int slot, const TMDIChild &window, bool neighbourhood, bool colour, TPlaneValues &v) {
  // The conversion has to precede the reading, otherwise v would hold YUV values for a command
  // that reckons in RGB. The redraw happens only if something was converted. A false result means
  // there are no usable values, and the callers then stop.
  if (colour && ConvertColourCommandToRgb(slot))
    RedrawImage(slot);
  return neighbourhood ? NeighbourhoodValues(slot, window.ClickedX, window.ClickedY, v)
                       : PixelValues(slot, window.ClickedX, window.ClickedY, v);
}

} // namespace

// ---- Menus ----

void InstallImageWindowPopup(TMDIChild &window) {
  QMenu *menu1 = window.PopupMenu1();
  QMenu *menu2 = window.PopupMenu2();
  // The mark on PopupMenu1 stands for both menus. A second run would add every item twice and
  // connect the update handlers again.
  if (menu1->property(PopupObject).toBool())
    return;
  menu1->setProperty(PopupObject, true);
  // The handlers keep this bare pointer, so the window has to live as long as its menus can fire.
  TMDIChild *w = &window;
  // Fetched before anything is added, while the window's own item is still at place 0. Inserting
  // the pixel command in front of it moves it to place 1, where ItemHideMarks expects it.
  QAction *hideMarks = Item(menu1, 0);
  AddItem(menu1, hideMarks, "Pixelwertndern1", QStringLiteral("&Pixelwert ändern"),
          [w](const QString &c) { ChangePixelValue(*w, c); });
  AddSeparator(menu1, nullptr);
  AddItem(menu1, nullptr, "PixelalsSchwarzwertnehmen1", QStringLiteral("P&ixel als Schwarzwert nehmen"),
          [w](const QString &c) { PixelAsBlackPoint(*w, false, c); });
  AddItem(menu1, nullptr, "PixelalsWeiwertnehmen1", QStringLiteral("Pi&xel als Weißwert nehmen"),
          [w](const QString &c) { PixelAsWhitePoint(*w, false, c); });
  AddItem(menu1, nullptr, "PixelalsGrauwert1", QStringLiteral("Pixel als &Grauwert (RGB Gammakorrektur)"),
          [w](const QString &c) { PixelAsGreyPoint(*w, false, c); });
  // The three items for the neighbourhood share their commands with the pixel items above; only
  // the flag true differs.
  AddItem(menu1, nullptr, "UmgebungalsSchwarzwert1", QStringLiteral("&Umgebung (15x15) als Schwarzwert"),
          [w](const QString &c) { PixelAsBlackPoint(*w, true, c); });
  AddItem(menu1, nullptr, "UmgebungalsWeiwert1", QStringLiteral("Umgebung (15x15) als Weißwert"),
          [w](const QString &c) { PixelAsWhitePoint(*w, true, c); });
  AddItem(menu1, nullptr, "UmgebungalsGrauwert1", QStringLiteral("Umgebung (15x15) als Grauwert"),
          [w](const QString &c) { PixelAsGreyPoint(*w, true, c); });
  AddSeparator(menu1, nullptr);
  AddItem(menu1, nullptr, "Werttransparentmachen1", QStringLiteral("&Wert transparent machen"),
          [w](const QString &) { MakeClickedValueTransparent(*w); });
  AddItem(menu1, nullptr, "TransparenzaufWert1", QStringLiteral("&Transparenz auf Wert"),
          [w](const QString &c) { ReplaceTransparencyByValue(*w, c); });
  AddItem(menu1, nullptr, "TransparenzdurchNachbarpixel1", QStringLiteral("Transparenz durch &Nachbarpixel ersetzen"),
          [w](const QString &c) { ReplaceTransparencyByNeighbours(*w, c); });
  AddItem(menu1, nullptr, "TransparenzBayerPattern1", QStringLiteral("Transparen&z ersetzen Bayer Pattern"),
          [w](const QString &c) { ReplaceTransparencyBayer(*w, c); });
  AddSeparator(menu1, nullptr);
  AddItem(menu1, nullptr, "BMPindenZwischenspeicher1", QStringLiteral("&BMP in den Zwischenspeicher"),
          [w](const QString &) { CopyPictureAtFullSize(*w); });
  AddItem(menu1, nullptr, "BitmapausZwischenspeicher1", QStringLiteral("Bitmap aus dem Zwischenspeicher laden"),
          [](const QString &) { PasteClipboardImage(); });
  AddSeparator(menu1, nullptr);
  AddItem(menu1, nullptr, "Bildstatistikzeigen1", QStringLiteral("Bild&statistik zeigen"),
          [w](const QString &) { ShowImageStatistics(*w); });

  // The window's own item stays first here, so everything is appended.
  AddSeparator(menu2, nullptr);
  AddItem(menu2, nullptr, "PixelimBereichsetzen1", QStringLiteral("&Pixel im Bereich auf einen Wert setzen"),
          [w](const QString &) { SetMarkToValue(*w); });
  AddSeparator(menu2, nullptr);
  AddItem(menu2, nullptr, "StatistikfrdenBereich1", QStringLiteral("&Statistik für den Bereich anzeigen"),
          [w](const QString &) { ShowMarkStatistics(*w); });

  // The state is worked out anew at each opening, since the clicked pixel, the marks, the
  // clipboard and a running operation can change between two openings.
  QObject::connect(menu1, &QMenu::aboutToShow, menu1, [w] { RunGuarded([w] { UpdatePopupMenu1(*w); }); });
  QObject::connect(menu2, &QMenu::aboutToShow, menu2, [w] { RunGuarded([w] { UpdatePopupMenu2(*w); }); });

  // Translation has to wait until both menus are complete, because the items are picked by
  // position.
  if (LangActive) {
    // Keys [3.1] .. [3.17] of section 10, in the order of the German captions.
    const std::vector<QAction *> items1 = Items(menu1);
    const std::vector<QAction *> items2 = Items(menu2);
    // Separators have no caption and the paste item has no key in this group, so 14 items of the
    // first menu and 3 of the second make up the 17. The order is that of the keys, which need not
    // follow the menu if items are ever moved.
    QAction *const order[17] = {items1[ItemChangeValue],
                                items1[ItemHideMarks],
                                items1[ItemPixelBlack],
                                items1[ItemPixelWhite],
                                items1[ItemPixelGrey],
                                items1[ItemAreaBlack],
                                items1[ItemAreaWhite],
                                items1[ItemAreaGrey],
                                items1[ItemMakeTransparent],
                                items1[ItemTransparencyToValue],
                                items1[ItemTransparencyNeighbours],
                                items1[ItemTransparencyBayer],
                                items1[ItemCopyBitmap],
                                items1[ItemStatistics],
                                items2[ItemHideMark],
                                items2[ItemSetValue],
                                items2[ItemMarkStatistics]};
    // The key packs the section into the lowest byte, the group 3 into the next and the item
    // number above them: k = 1 gives 10 + 768 + 65536 = 66314.
    for (std::uint32_t k = 1; k <= 17; ++k) {
      QAction *item = order[k - 1];
      // A key the file lacks keeps the German caption rather than an empty item.
      item->setText(QString::fromStdString(GetLangText(10u + (3u << 8) + (k << 16), item->text().toStdString())));
    }
    // The paste item borrows the caption of the main form's own paste action, already translated
    // or not. Without the form or that action it keeps its German text.
    if (TMainForm *form = MainForm())
      if (const QAction *paste = form->findChild<QAction *>(QStringLiteral("BildausZwischenspeichereinfgen1")))
        items1[ItemPasteBitmap]->setText(paste->text());
  }
}

void UpdatePopupMenu1(TMDIChild &window) {
  QMenu *menu = window.PopupMenu1();
  const int slot = window.Tag();
  // An unused slot makes colour and nodata false as well, so the menu still opens in a defined
  // state. The commands check the slot again themselves.
  const bool used = slot >= 1 && slot <= SlotLimit && IsUsedSlot(slot);
  const bool colour = used && IsColour(slot);
  TPlaneValues v{};
  // The first plane alone decides whether the pixel counts as no-data. When PixelValues finds no
  // pixel, nodata stays false and the v[0] of the empty array is not looked at.
  const bool nodata = used && PixelValues(slot, window.ClickedX, window.ClickedY, v) && !IsValid(v[0]);
  const bool running = OperationRunning;
  const TSlotMarks marks = used ? SlotMarks[static_cast<std::size_t>(slot)] : TSlotMarks{};
  const auto show = [menu](int index, bool visible) {
    if (QAction *a = Item(menu, index))
      a->setVisible(visible);
  };
  // isHidden asks for the mark's own state; isVisible would also depend on whether the parent
  // windows are showing.
  show(ItemHideMarks, (window.Mark(MarkShape1) && !window.Mark(MarkShape1)->isHidden()) ||
                          (window.Mark(MarkPoint1) && !window.Mark(MarkPoint1)->isHidden()));
  // The black point items are left out here because PixelAsBlackPoint also accepts a single-plane
  // image, while the white and grey commands return at once for one.
  show(ItemPixelWhite, colour);
  show(ItemPixelGrey, colour);
  show(ItemAreaWhite, colour);
  show(ItemAreaGrey, colour);
  show(ItemSeparator2, colour);
  // Making transparent and replacing transparency exclude each other: a valid pixel offers the
  // first, a no-data pixel the second. The two filling commands are also withheld while an
  // operation runs, and the Bayer one on colour images.
  show(ItemMakeTransparent, !nodata);
  show(ItemTransparencyToValue, nodata);
  show(ItemTransparencyNeighbours, nodata && !running);
  show(ItemTransparencyBayer, nodata && !colour && !running);
  // Greyed rather than hidden, so the item keeps its place when the clipboard holds no picture.
  if (QAction *paste = Item(menu, ItemPasteBitmap))
    paste->setEnabled(ClipboardHasPicture());
}

void UpdatePopupMenu2(TMDIChild &window) {
  QMenu *menu = window.PopupMenu2();
  const int code = window.PopupMarker;
  // Only the two shape marks and negative codes count as an area. On any other mark the value and
  // statistics items vanish with their separators, and only the hide item remains.
  const bool rectangle = code == MarkShape1 || code == MarkShape2 || code < 0;
  for (int index : {ItemSeparator5, ItemSetValue, ItemSeparator6, ItemMarkStatistics})
    if (QAction *a = Item(menu, index))
      a->setVisible(rectangle);
}

// ---- Commands on the clicked pixel ----

void ChangePixelValue(TMDIChild &window, const QString &caption) {
  const int slot = ClickedSlot(window);
  if (slot == 0)
    return;
  // Copied once, so all prompts and writes concern the same pixel even if the window's clicked
  // position changes while a dialog is open.
  const int x = window.ClickedX, y = window.ClickedY;
  const std::string title = CaptionWithoutAmpersand(caption).toStdString();
  const std::string where = "x: " + std::to_string(x) + "  y: " + std::to_string(y);
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  // Pixels lie row by row: in an image 100 wide, x = 5 and y = 2 give 2 * 100 + 5 = 205. The
  // product is formed in size_t so that large images do not overflow an int.
  const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Width) + static_cast<std::size_t>(x);
  bool changed = false;
  // The display follows whatever was changed, also when a later entry fails.
  struct Refresh {
    int slot;
    // A reference, so the destructor sees the value at the end of the command and not the false it
    // started with.
    bool &changed;
    ~Refresh() {
      // Runs on each way out: normal end, cancel or a parse error. The slot is tested again
      // because the image may have been closed during a dialog.
      if (changed && IsUsedSlot(slot)) {
        ComputeHistogram(slot, false, true);
        RefreshHistogramWindow();
        RedrawImage(slot);
      }
    }
  } refresh{slot, changed};
  const int planes = IsColour(slot) ? 3 : 1;
  // Each plane is written before the next prompt. Cancelling at the second prompt of a colour
  // image therefore keeps the new first value, and the refresh shows it.
  for (int p = 1; p <= planes; ++p) {
    std::string text = FormatGeneral(img.Planes[static_cast<std::size_t>(p)][i], 5);
    const std::string prompt = planes == 3 ? where + " (" + PlaneName(slot, p) + ")" : where;
    if (!InputQueryDialog(title, prompt, text))
      return;
    // A text that is no number raises the parser's error before the pixel is touched.
    const float value = static_cast<float>(StrToFloatAnySep(text));
    // The dialog handled events, so the slot may be empty by now or hold a smaller image; i was
    // computed for the old size.
    if (!IsUsedSlot(slot) || img.Planes[static_cast<std::size_t>(p)].size() <= i)
      return;
    img.Planes[static_cast<std::size_t>(p)][i] = value;
    changed = true;
  }
}

// Works on grey and colour images alike; only a colour image may be converted to RGB first. The
// test for slot 0 stands first because IsColour would index with it.
void PixelAsBlackPoint(TMDIChild &window, bool neighbourhood, const QString &caption) {
  const int slot = ClickedSlot(window);
  TPlaneValues v{};
  if (slot == 0 || !ReferenceValues(slot, window, neighbourhood, IsColour(slot), v))
    return;
  TakeBlackPoint(slot, v, CaptionWithoutAmpersand(caption).toStdString());
}

void PixelAsWhitePoint(TMDIChild &window, bool neighbourhood, const QString &caption) {
  const int slot = ClickedSlot(window);
  TPlaneValues v{};
  if (slot == 0 || !IsColour(slot) || !ReferenceValues(slot, window, neighbourhood, true, v))
    return;
  // TakeWhitePoint gets no slot and works from the active image, so this window must be the active
  // one before the call. PixelAsGreyPoint does the same.
  Activate(window);
  TakeWhitePoint(v, CaptionWithoutAmpersand(caption).toStdString());
}

void PixelAsGreyPoint(TMDIChild &window, bool neighbourhood, const QString &caption) {
  const int slot = ClickedSlot(window);
  TPlaneValues v{};
  if (slot == 0 || !IsColour(slot) || !ReferenceValues(slot, window, neighbourhood, true, v))
    return;
  Activate(window);
  TakeGreyPoint(v, CaptionWithoutAmpersand(caption).toStdString());
}

void MakeClickedValueTransparent(TMDIChild &window) {
  const int slot = ClickedSlot(window);
  if (slot != 0)
    MakeValueTransparent(slot, window.ClickedX, window.ClickedY);
}

void ReplaceTransparencyByValue(TMDIChild &window, const QString &caption) {
  const int slot = ClickedSlot(window);
  if (slot == 0)
    return;
  const std::string prompt = GetLangText(17433354u, "Wert anstelle von Transparenz");
  TPlaneValues values{};
  const int planes = IsColour(slot) ? 3 : 1;
  // All values are collected before the image is touched. Unlike in ChangePixelValue, a cancel or
  // a wrong number at any prompt leaves everything unchanged.
  for (int p = 1; p <= planes; ++p) {
    std::string text = "0.0";
    const std::string line = planes == 3 ? prompt + " (" + PlaneName(slot, p) + "):" : prompt + ":";
    if (!InputQueryDialog(InputCaption(), line, text))
      return;
    // TPlaneValues counts from 0 while the planes count from 1, hence p - 1.
    values[static_cast<std::size_t>(p - 1)] = static_cast<float>(StrToFloatAnySep(text));
  }
  // A single entry fills all three places: 2.5 becomes {2.5, 2.5, 2.5}.
  if (planes == 1)
    values[1] = values[2] = values[0];
  TransparencyToValue(slot, values, CaptionWithoutAmpersand(caption).toStdString());
}

void ReplaceTransparencyByNeighbours(TMDIChild &window, const QString &caption) {
  if (ClickedSlot(window) == 0)
    return;
  // DuplicateForCommand takes no slot, so the window is activated first to make its image the one
  // that is copied. A negative result ends the command before anything needs to be undone.
  Activate(window);
  const int copy = DuplicateForCommand();
  if (copy < 0)
    return;
  ShowImageWindow(copy);
  // The copy looks busy while it is filled; its buttons come back on every way out.
  struct EndCommand {
    // Declared before the busy guard and so destroyed after it: the buttons are released first,
    // then the command is ended, also when the filling throws.
    ~EndCommand() { EndCopyCommand(); }
  } end;
  const BorderButtonsGuard busy(copy);
  FillNoDataFromNeighbours(copy, CaptionWithoutAmpersand(caption).toStdString());
}

void ReplaceTransparencyBayer(TMDIChild &window, const QString &caption) {
  const int slot = ClickedSlot(window);
  // The Bayer filling is for single-plane images only, which matches the menu's visibility rule.
  if (slot == 0 || IsColour(slot))
    return;
  Activate(window);
  FillNoDataBayer(CaptionWithoutAmpersand(caption).toStdString());
}

void CopyPictureAtFullSize(TMDIChild &window) {
  const int slot = window.Tag();
  if (slot < 1 || slot > SlotLimit || !IsUsedSlot(slot))
    return;
  TDisplaySettings &ds = DisplaySettings[static_cast<std::size_t>(slot)];
  const int zoom = ds.Zoom;
  // A display scale within 0.1 of 1 counts as full size: 1.05 is copied as it stands, 0.5 is
  // redrawn at zoom 100 first.
  const bool rescale = std::fabs(DisplayScale(slot) - 1.0f) > 0.1f;
  struct RestoreZoom {
    int slot;
    int zoom;
    bool active;
    ~RestoreZoom() {
      // Puts the user's zoom back even if the redraw or the copy throws. Nothing is drawn again
      // when the zoom was left alone or the slot has been emptied.
      if (!active || !IsUsedSlot(slot))
        return;
      DisplaySettings[static_cast<std::size_t>(slot)].Zoom = zoom;
      RedrawImage(slot);
    }
  } restore{slot, zoom, rescale};
  if (rescale) {
    ds.Zoom = 100;
    RedrawImage(slot);
  }
  // The picture is fetched only now, after the redraw, so that the clipboard gets the full-size
  // version.
  CopyPictureToClipboard(SlotPicture(slot));
}

void ShowImageStatistics(TMDIChild &window) {
  const int slot = window.Tag();
  if (slot < 1 || slot > SlotLimit || !IsUsedSlot(slot))
    return;
  // The region has to be set first, since ShowRegionStatistics is told only the slot.
  // ShowMarkStatistics follows the same order with the region of a mark.
  RegionWholeImage(slot);
  ShowRegionStatistics(slot);
}

// ---- Commands on a mark ----

void ShowMarkStatistics(TMDIChild &window) {
  const int slot = window.Tag();
  if (slot < 1 || slot > SlotLimit || !IsUsedSlot(slot))
    return;
  RegionFromMarkers(slot, window.PopupMarker, false);
  ShowRegionStatistics(slot);
}

void SetMarkToValue(TMDIChild &window) {
  const int slot = window.Tag();
  if (slot < 1 || slot > SlotLimit || !IsUsedSlot(slot))
    return;
  std::string text = FormatGeneral(LastRegionValue, 7);
  const std::string prompt = GetLangText(1801, "Wert") + ": (-1e11 = " + GetLangText(3849, "Transparenz") + ")";
  if (!InputQueryDialog(InputCaption(), prompt, text))
    return;
  const float value = static_cast<float>(StrToFloatAnySep(text));
  // Remembered before the region is written, but after parsing: a cancel or a text that is no
  // number keeps the former default.
  LastRegionValue = value;
  // Fills RegionX0 to RegionY1, which the next call reads. It runs after the dialog, so the marks
  // count as they stand when the value is confirmed.
  RegionFromMarkers(slot, window.PopupMarker, false);
  SetRegionToValue(slot, RegionX0, RegionY0, RegionX1, RegionY1, value);
}

} // namespace quenlith
