/*
 * Keeps a table of preview dialogs by form number and passes colour changes on to them. A change
 * in one image of the source/result pair is first carried to the other, then the callbacks of the
 * visible dialogs run. Entries are not erased: a destroyed dialog leaves a null QPointer, which
 * counts as not showing.
 */
#include "ui/frame/LivePreviewDialogs.h"

#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/Slots.h"

#include <QPointer>
#include <QWidget>

#include <map>
#include <vector>

namespace quenlith {

namespace {

struct TEntry {
  QPointer<QWidget> Dialog;
  LivePreviewChanged Changed;
};

std::map<int, TEntry> &Registry() {
  static std::map<int, TEntry> entries;
  return entries;
}

bool Shows(const TEntry &e) {
  return e.Dialog && e.Dialog->isVisible();
}

// The image in slot converted to the given colour model.
void ConvertToModel(int slot, int model) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  // Without the model test, an image already in the target model would be converted a second time.
  if (!img.IsColor || img.ColorModel == model)
    return;
  // Model 1 is YUV; every other value takes the path back to RGB.
  if (model == 1)
    RgbToYuv(slot);
  else
    YuvToRgb(slot);
}

} // namespace

void RegisterLivePreviewDialog(int formNumber, QWidget *dialog, LivePreviewChanged changed) {
  Registry()[formNumber] = TEntry{dialog, std::move(changed)};
}

bool LivePreviewDialogVisible() {
  for (const auto &[number, e] : Registry())
    if (Shows(e))
      return true;
  return false;
}

void LivePreviewColourSpaceChanged(int slot, int mode, bool genericFilterVisible) {
  if (slot <= 0 || !IsUsedSlot(slot) || !SlotImage[static_cast<std::size_t>(slot)].IsColor ||
      !LivePreviewDialogVisible())
    return;
  const int s = SourceSlot, r = ResultSlot;
  if (!genericFilterVisible) {
    if (slot == s && IsUsedSlot(r)) {
      ConvertToModel(r, SlotImage[static_cast<std::size_t>(s)].ColorModel);
      DisplaySettings[static_cast<std::size_t>(r)].LayerSet = DisplaySettings[static_cast<std::size_t>(s)].LayerSet;
    } else if (slot == r && IsUsedSlot(s)) {
      ConvertToModel(s, SlotImage[static_cast<std::size_t>(r)].ColorModel);
      DisplaySettings[static_cast<std::size_t>(s)].LayerSet = DisplaySettings[static_cast<std::size_t>(r)].LayerSet;
    }
  }
  // Mode 0 ends here: the pair may have been matched above, but no dialog is told.
  if ((slot != s && slot != r) || mode <= 0)
    return;
  // Copied first: a dialog told here may close and end its entry.
  std::vector<LivePreviewChanged> told;
  for (const auto &[number, e] : Registry())
    if (Shows(e) && e.Changed)
      told.push_back(e.Changed);
  for (const LivePreviewChanged &changed : told)
    changed(mode);
}

} // namespace quenlith
