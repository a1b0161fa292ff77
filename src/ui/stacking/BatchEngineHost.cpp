#include "ui/stacking/BatchEngineHost.h"

#include "core/Slots.h"
#include "display/Raster.h"
#include "formats/Avi.h"
#include "stacking/BatchEngine.h"
#include "stacking/StackFiles.h"
#include "ui/display/ImageWindow.h"
#include "ui/shell/BusyState.h"

#include <QScrollArea>

#include <memory>

namespace quenlith {

namespace {

class TUiBatchHost final : public TBatchHost {
public:
  void ShowImage(int slot) override {
    TBatchHost::ShowImage(slot);
    ReduceBorderIcons(slot);
  }
  void SetBorderIcons(int slot, bool all) override {
    if (all)
      RestoreBorderIcons(slot);
    else
      ReduceBorderIcons(slot);
  }
  void HideMarkers(int slot) override { quenlith::HideMarkers(slot); }
  void CaptionChanged(int slot) override { Redraw(slot); }
  void SetScrollAreaEnabled(int slot, bool enabled) override {
    if (TMDIChild *w = SlotWindow(slot); w && w->ScrollBox1())
      w->ScrollBox1()->setEnabled(enabled);
  }
  bool ScrollAreaEnabled(int slot) override {
    TMDIChild *w = SlotWindow(slot);
    return !w || !w->ScrollBox1() || w->ScrollBox1()->isEnabled();
  }
  bool AviOpen(const std::string &fileName, int &frameCount) override {
    AviClose();
    reader_ = std::make_unique<TAviFrameSource>();
    if (!quenlith::AviOpen(*reader_, fileName)) {
      reader_.reset();
      frameCount = 0;
      return false;
    }
    frameCount = reader_->FrameCount;
    // The list combining at the end of a run reads its frames through the same reader.
    ReadBatchAviFrame = [this](int index, int slot, bool keepColour) {
      return reader_ && quenlith::AviReadFrame(*reader_, index) && BitmapToSlot(reader_->Bitmap, slot, keepColour);
    };
    return true;
  }
  bool AviReadFrame(int index, int slot) override {
    return reader_ && quenlith::AviReadFrame(*reader_, index) && BitmapToSlot(reader_->Bitmap, slot, false);
  }
  void AviClose() override {
    ReadBatchAviFrame = {};
    if (reader_)
      quenlith::AviClose(*reader_);
    reader_.reset();
  }

private:
  std::unique_ptr<TAviFrameSource> reader_;
};

} // namespace

void InstallBatchEngineHost() {
  BatchEngine().SetHost(std::make_unique<TUiBatchHost>());
  InstallBatchEngine();
}

} // namespace quenlith
