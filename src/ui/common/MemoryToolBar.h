#pragma once
// The main window's second tool bar ("ToolBar2"): a live map of the program's address
// space, redrawn once a second by Timer3 while option byte 43 ("Virtuelle Speicherbelegung
// vom Programm anzeigen") is on. Committed memory is drawn red, reserved yellow, free
// lime, with scale labels; the check box " zoom" shows the first 400 MB. The map is drawn
// over what the previous tick left, and cleared first when its width or the zoom changed.
// The close button switches the option off.
#include "core/Cpu.h"

#include <QImage>
#include <QToolBar>

#include <functional>
#include <vector>

class QCheckBox;
class QTimer;
class QToolButton;

namespace quenlith {

class TMemoryToolBar : public QToolBar {
  Q_OBJECT
public:
  explicit TMemoryToolBar(QWidget *parent = nullptr);

  QCheckBox *CheckBox5() const { return zoomBox_; }
  QToolButton *SpeedButtonExitP3() const { return exitButton_; }
  QTimer *Timer3() const { return timer_; }
  QWidget *MapView() const { return view_; }
  // What the map shows: the drawing kept between ticks.
  const QImage &MapCanvas() const { return canvas_; }
  // Columns the map spans from the canvas's left edge; the last label may reach beyond.
  int MapWidth() const;

  // Shown with the timer running while option byte 43 is on; hidden and stopped when off.
  void ApplyOption();
  // One tick: DrawAddressSpaceMap.
  void Timer3Timer();
  // The close button: the option is switched off (in the settings dialog too, when open).
  void SpeedButtonExitP3Click();

  // Where the regions come from (this process's map unless a test gives its own).
  using RegionSource = std::function<bool(std::vector<TMemoryRegion> &regions)>;
  void SetRegionSource(RegionSource source);

private:
  void DrawAddressSpaceMap();

  QCheckBox *zoomBox_ = nullptr;
  QToolButton *exitButton_ = nullptr;
  QWidget *view_ = nullptr;
  QTimer *timer_ = nullptr;
  QImage canvas_;
  int lastKey_ = 0;
  RegionSource source_;
};

} // namespace quenlith
