/*
 * Sets up a main window with the 3-D commands, fills image slots with a computed picture, and
 * closes the 3-D views before the base fixture tears down.
 */
#pragma once
// The main window with the 3-D commands installed, and images of any size in windows.
#include "core/DisplaySettings.h"
#include "display/Render.h"
#include "support/main_window_fixture.h"
#include "ui/display/View3DWindow.h"

#include <QAction>
#include <QMenu>

#include <cmath>

namespace quenlith::testing_support {

class View3DFixture : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallView3DCommands(*form);
  }
  void TearDown() override {
    // Views and their pending deletions are finished before the base teardown; deferred deletes
    // are sent by hand because no event loop runs between test steps.
    if (TForm39 *w = qobject_cast<TForm39 *>(ToolForm(39)))
      w->CloseViews();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    MainWindowFixture::TearDown();
  }
  // A w x h image in slot: a bright round spot on a sloping background.
  TMDIChild *OpenImage(int slot, int w, int h, bool colour = false) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = w;
    img.Height = h;
    img.PlaneCount = colour ? 3 : 1;
    img.IsColor = colour;
    for (int p = 1; p <= img.PlaneCount; ++p) {
      Plane &pl = img.Planes[static_cast<size_t>(p)];
      pl.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const double r2 = std::pow(x - w / 2.0, 2) + std::pow(y - h / 2.0, 2);
          // Planes count from 1, pixels run row by row. In a 16 x 12 image the centre (8, 6) has
          // r2 = 0, so plane 1 gets 50 + 50 + 100 + 800 = 1000; far from it only the slope
          // remains.
          pl[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
              static_cast<float>(50.0 + 100.0 * x / w + 100.0 * p + 800.0 * std::exp(-r2 / (0.02 * w * h)));
        }
    }
    img.MaxValue = 1100;
    img.MinValue = 0;
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] = "bild" + std::to_string(slot) + ".fit";
    ResetDisplaySettings(slot, 0);
    TMDIChild *child = form->CreateMDIChild(slot);
    RedrawSlotImage(slot);
    return child;
  }
  QAction *Command(const char *name) { return form->findChild<QAction *>(QString::fromLatin1(name)); }
};

} // namespace quenlith::testing_support
