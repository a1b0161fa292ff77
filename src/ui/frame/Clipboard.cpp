/*
 * Moves pictures between the system clipboard and the image slots, as a new slot with its own
 * window on pasting and as an independent bitmap on copying.
 */
#include "ui/frame/Clipboard.h"

#include "core/Histogram.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "ui/frame/RasterImage.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace quenlith {

bool ClipboardHasPicture() {
  const QClipboard *clipboard = QGuiApplication::clipboard();
  const QMimeData *data = clipboard ? clipboard->mimeData() : nullptr;
  return data && data->hasImage();
}

int PasteClipboardImage() {
  const int slot = FindFreeSlot();
  // Both conditions are tested before a slot is written, so a refused paste leaves no trace.
  if (slot < 1 || !ClipboardHasPicture())
    return -1;
  Raster picture;
  if (!RasterFromQImage(QGuiApplication::clipboard()->image(), picture))
    return -1;
  if (!BitmapToSlot(picture, slot, false))
    return -1;
  const std::size_t s = static_cast<std::size_t>(slot);
  SlotImage[s].Derived = true;
  // The plain name must be stored first, since MakeDerivedFileName makes the slot's final name
  // from it.
  SlotFileName[s] = "ClpBrd0.bmp";
  MakeDerivedFileName(slot, slot);
  ComputeHistogram(slot, false, true);
  ShowImageWindow(slot);
  RefreshHistogramWindow();
  return slot;
}

bool CopyPictureToClipboard(const Raster &picture) {
  // The view is copied into the clipboard's own image, so the raster may change afterwards.
  const QImage view = WrapRaster(picture);
  QClipboard *clipboard = QGuiApplication::clipboard();
  if (view.isNull() || !clipboard)
    return false;
  clipboard->setImage(view.copy());
  return true;
}

} // namespace quenlith
