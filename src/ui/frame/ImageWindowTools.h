#pragma once
// The mouse tools in the image windows: what a click, a drag and a mouse move do with the
// stamp, the copy stamp, the text, the arrow and the guide lines. The pixel work and the
// rules are the engine's (display/MouseTools, formats/Stamp); this turns mouse events into
// those calls and shows the result.
#include <QFont>

#include <functional>

class QMouseEvent;

namespace quenlith {

class TMDIChild;

// What other windows plug into the tools; InstallMouseTools connects the text dialog and
// the guide-line prompt, tests script them. Each may stay empty.
struct TMouseToolHooks {
  // The text dialog "Text einfügen" for a click into slot: shown, and waited for while it is
  // open; it keeps the text, the option bits of FontOptions and the transparency itself.
  // True when the text is to be placed.
  std::function<bool(int slot)> runTextDialog;
  // The text tool's font was changed with the font dialog: the text dialog follows.
  std::function<void(const QFont &font)> textFontChanged;
  // The lines the guide-line command needs are drawn: its prompt enables "Ok".
  std::function<void()> guideLinesReady;
  // The blink window draws its positions that show the slot again (after a zoom change).
  std::function<void(int slot)> refreshBlinkPositions;
};
TMouseToolHooks &MouseToolHooks();

// Mouse events on the picture of an image window while a painting tool (3..7) is chosen;
// x, y is the image pixel under the mouse.
void ToolMouseDown(TMDIChild &window, QMouseEvent *event, int x, int y);
void ToolMouseMove(TMDIChild &window, QMouseEvent *event, int x, int y);
void ToolMouseUp(TMDIChild &window, QMouseEvent *event);
// The window of a slot closes: a stroke, a two-click action or a copy source there ends.
void ToolWindowClosed(int slot);

// The picture after a zoom change: with the guide-line prompt open it is rendered anew so
// that the lines come back at the new scale, else the rendering is reused when it still
// serves; then the blink window follows. False when the rendering failed.
bool RedrawAfterRelayout(int slot);

// The text tool's font (the font of the "T " button; from the settings while there is no
// info panel).
QFont TextToolFont();

} // namespace quenlith
