#pragma once
// The commands of the image window's pop-up menus: PopupMenu1 on a clicked pixel (change
// it, take black, white or grey from it or its 15 x 15 neighbourhood, no-data handling,
// the picture to and from the clipboard, statistics) and PopupMenu2 on a selection (set
// it to a value, its statistics). The engine does the work (processing/PopupCommands.h);
// this module adds the items, sets their visibility when a menu opens and asks for input.
#include <QString>

class QAction;

namespace quenlith {

class TMDIChild;

// Adds the items to the window's two pop-up menus (around the mark items it has) and
// translates their captions when a language file is loaded.
void InstallImageWindowPopup(TMDIChild &window);

// The value "&Pixel im Bereich auf einen Wert setzen" offers next (0 at start).
extern float LastRegionValue;

// Sets the items' visibility and enabled state as they are when the menu opens.
void UpdatePopupMenu1(TMDIChild &window);
void UpdatePopupMenu2(TMDIChild &window);

// The commands, each on the window's slot and clicked pixel or pop-up mark.
void ChangePixelValue(TMDIChild &window, const QString &caption);
void PixelAsBlackPoint(TMDIChild &window, bool neighbourhood, const QString &caption);
void PixelAsWhitePoint(TMDIChild &window, bool neighbourhood, const QString &caption);
void PixelAsGreyPoint(TMDIChild &window, bool neighbourhood, const QString &caption);
void MakeClickedValueTransparent(TMDIChild &window);
void ReplaceTransparencyByValue(TMDIChild &window, const QString &caption);
void ReplaceTransparencyByNeighbours(TMDIChild &window, const QString &caption);
void ReplaceTransparencyBayer(TMDIChild &window, const QString &caption);
void CopyPictureAtFullSize(TMDIChild &window);
void ShowImageStatistics(TMDIChild &window);
void ShowMarkStatistics(TMDIChild &window);
void SetMarkToValue(TMDIChild &window);

} // namespace quenlith
