#pragma once
// Zoom steps of the image windows, the global zoom preset, and the geometry of an image
// window inside the main window after a zoom change. Pure functions of sizes so that
// they work (and are tested) without a window; the image window and the main window
// feed them their measurements.
#include "core/Settings.h"

#include <array>
#include <functional>
#include <string>

namespace quenlith {

inline constexpr std::array<int, 10> ZoomSteps = {17, 25, 35, 50, 70, 100, 140, 200, 280, 400};

// The step after / before a zoom (17 -> 25 ... 280 -> 400); values that are not steps,
// and the ends, stay.
int NextZoomStep(int zoom);
int PreviousZoomStep(int zoom);

// Largest step s with s <= min(3270000 / width, 3270000 / height) (a side of 0 or less
// sets no limit, 400); 17 when even 17 is too large. Keeps the zoomed sides at most
// 32700 pixels for every image that 17 % can bring down that far.
int MaxZoomForSize(int width, int height);
// The same for a slot's image (400 for an unused slot).
int MaxZoomForImage(int slot);

// The zoom after one wheel notch: in steps up while zoom < maxZoom, out steps down while
// zoom >= 18; otherwise the zoom stays.
int WheelZoom(int zoom, int maxZoom, bool zoomIn);

// Scroll position that keeps the image point under the cursor after a zoom change, on
// one axis: newOrigin and oldOrigin are the screen positions of the picture's origin
// after and before, cursor the cursor's, position the scroll bar's current position.
int ScrollForZoomAtCursor(int newOrigin, int cursor, int oldOrigin, int position, int oldZoom, int newZoom);

// The presets of the zoom list: label, percentage and the code the settings file keeps.
struct TZoomPreset {
  const char *Label;
  int Percent;
  int Code;
};
inline constexpr std::array<TZoomPreset, 11> ZoomPresets = {{{"Autozoom", 100, 0},
                                                             {"400%", 400, 3},
                                                             {"280%", 280, 5},
                                                             {"200%", 200, 2},
                                                             {"140%", 140, 4},
                                                             {"100%", 100, 1},
                                                             {"70%", 70, -3},
                                                             {"50%", 50, -1},
                                                             {"35%", 35, -4},
                                                             {"25%", 25, -2},
                                                             {"17%", 17, -5}}};
// The preset in force (its code; 0 Autozoom).
extern int ZoomCode;
// The list index of a code, -1 when none has it.
int ZoomPresetIndex(int code);
// The slot of the image window last under the mouse (-1 none): target of the wheel zoom
// and of the zoom pop-up menu.
extern int HoverSlot;

// Applies preset index 0..10: ZoomCode := its code; for a fixed preset every slot with a
// window gets min(MaxZoomForImage, the preset's percentage), and applyZoomChange runs
// for each slot whose zoom changed. false for an index outside 0..10.
bool SelectZoomPreset(int index, const std::function<void(int slot)> &applyZoomChange);

// Zoom of a new window under "Autozoom": the first of 100, 70, 50, 35, 25 % at which
// width * z / 100 and height * z / 100 fit the available size, else 17.
int AutozoomPercent(int width, int height, int availableWidth, int availableHeight);

// "Zoom: 35%"
std::string ZoomStatusText(int zoom);

// The zoomed picture's side: trunc(size * zoom * 0.01 + 0.1).
int ZoomedExtent(int size, int zoom);

// What the main window leaves for image windows.
struct TMainAreaMetrics {
  int ClientWidth = 0;
  int ClientHeight = 0;
  int ToolBarHeight = 0;
  int StatusBarHeight = 0;
  bool Panel1Visible = false; // info panel on the right
  int Panel1Width = 0;
  bool Panel2Visible = false; // panel under the tool bar
  int Panel2Height = 0;
  bool MdiHorzScrollBar = false;
  bool MdiVertScrollBar = false;
};
struct TFreeArea {
  int Width = 0;
  int Height = 0;
};
TFreeArea FreeAreaFor(const TMainAreaMetrics &m);

// Size of an image window after a zoom change: its frame around the zoomed picture, the
// status bar and 4 pixels, cut to the free area from its position (at least the frame
// plus one pixel); a cut side makes room for the scroll bar (20 pixels) on the other.
struct TWindowLayoutInput {
  int ImageWidth = 0;
  int ImageHeight = 0;
  int Zoom = 100;
  int StatusBarHeight = 0;
  int FrameWidth = 0;  // window width minus client width
  int FrameHeight = 0; // window height minus client height
  int Left = 0;
  int Top = 0;
  TFreeArea Free;
};
struct TWindowSize {
  int Width = 0;
  int Height = 0;
};
TWindowSize LayoutWindowSize(const TWindowLayoutInput &in);
// The zoom of a new window under "Autozoom" with the frame, place and free area of in: the
// first of 100, 70, 50, 35, 25 % at which LayoutWindowSize leaves the picture whole (cuts
// neither side), else 17. The same test as the layout's, so that a window opened at a zoom
// that fits never shows a scroll bar.
int AutozoomForLayout(TWindowLayoutInput in);

// Where a window docked to the main window goes when the main window's bounds change from
// oldMain to newMain: each axis follows the main window's nearer edge (left or top when the
// docked window's centre lies before the main window's old centre, else right or bottom).
TBounds FollowMainWindowBounds(const TBounds &oldMain, const TBounds &newMain, const TBounds &docked);

} // namespace quenlith
