/*
 * Puts margins of a constant value around an image and cuts rectangles out of one slot into
 * another. The border routine enlarges the planes in place; the fixed-size crop cuts the part of
 * its frame that lies inside the image and uses that routine to pad the rest. Both crops end in a
 * shared step that carries over header, display settings and history. Work on a result slot runs
 * inside a wrapper that frees the slot when memory runs out and passes the exception on.
 */
#include "processing/Borders.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Geometry.h"
#include "core/Histogram.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <new>

namespace quenlith {

namespace {

// The index is not checked, so callers have to test the slot number first.
FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

// Takes 64-bit sides so that sums of a side and its margins arrive without overflow. True means
// that the user has already been told, so callers just return.
bool SideTooLarge(std::int64_t w, std::int64_t h) {
  if (w <= MaxImageSide && h <= MaxImageSide)
    return false;
  MessageDialog(std::string(ImageTooLargeText), DialogKind::Warning);
  return true;
}

// The integer a text holds (blanks around it allowed), 0 when it is not one.
std::int64_t IntOrZero(std::string_view text) {
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ')
    text.remove_suffix(1);
  // from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "12" gives 12, while "12px", an empty text or a number too
  // large for 64 bits gives 0.
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// Frees a result slot that was being built when memory ran out.
template <class Work> bool BuildOrFree(int slot, Work &&work) {
  // Only bad_alloc is handled here. A false result passes through, so the work itself frees the
  // slot where that is needed.
  try {
    return work();
  } catch (const std::bad_alloc &) {
    FreeSlot(slot);
    throw;
  }
}

// The state every crop result takes: a derived, unsaved image with the source's header
// (the reference pixel moved by the cut), display settings and history.
void FinishCrop(int srcSlot, int dstSlot, int shiftX, int shiftY, const TImageRect &cut, std::string_view caption) {
  SlotUsed[static_cast<std::size_t>(dstSlot)] = true;
  FIT &dst = Img(dstSlot);
  dst.SourceJpegQuality = -1;
  dst.SourceFileSize = 0;
  MakeDerivedFileName(srcSlot, dstSlot);
  CopyHeader(srcSlot, dstSlot);
  // The reference pixel keeps its place in the sky: at 512 with 100 columns cut off on the left it
  // becomes 412, and with a shift of -20, from 20 padded columns, 532. A header without the card
  // is left as it is.
  for (const auto &[key, shift] : {std::pair{"CRPIX1  =", shiftX}, std::pair{"CRPIX2  =", shiftY}}) {
    const int index = FindHeaderKey(dstSlot, key);
    if (index > 0 && shift != 0) {
      const double c =
          HeaderCardFloat(SlotHeader[static_cast<std::size_t>(dstSlot)][static_cast<std::size_t>(index)], 0);
      SetHeaderValue(dstSlot, key, "", c - shift, true, false, false);
    }
  }
  CopyDisplaySettings(srcSlot, dstSlot);
  // The copied header still holds the source's size, so the size cards are rewritten after the
  // copy.
  UpdateNaxisCards(dstSlot);
  AddHistory(dstSlot, std::string(caption) + " " + FormatRectText(cut), 1);
  ComputeHistogram(dstSlot, false, true);
}

} // namespace

// Changes only the planes and the size; header cards, history and histogram are left to the
// callers. Negative margins count as 0, and without any margin the call succeeds with the image
// unchanged.
bool AddBorder(int slot, int top, int bottom, int left, int right, float value) {
  if (!HasProperPlanes(slot))
    return false;
  FIT &img = Img(slot);
  const int w = img.Width, h = img.Height;
  top = std::max(top, 0);
  bottom = std::max(bottom, 0);
  left = std::max(left, 0);
  right = std::max(right, 0);
  if (top + 0LL + bottom + left + right == 0)
    return true;
  const std::int64_t nw = std::int64_t{left} + w + right, nh = std::int64_t{top} + h + bottom;
  if (SideTooLarge(nw, nh))
    return false;
  const std::size_t NW = static_cast<std::size_t>(nw), NH = static_cast<std::size_t>(nh);
  // Together with the row index, these widths are of type size_t so that offsets into large planes
  // do not overflow an int.
  const std::size_t W = static_cast<std::size_t>(w);
  // Every new plane before the first is replaced: out of memory leaves the image whole.
  std::array<Plane, 4> grown;
  for (int p = 1; p <= img.PlaneCount; ++p) {
    ReservePlane(grown[static_cast<std::size_t>(p)], NW * NH);
    grown[static_cast<std::size_t>(p)].resize(NW * NH);
  }
  for (int p = 1; p <= img.PlaneCount; ++p) {
    const float *in = img.Planes[static_cast<std::size_t>(p)].data();
    float *out = grown[static_cast<std::size_t>(p)].data();
    // The last argument shrinks as rows get wider: it is 4 at a width of 4096 and never below 1.
    ParallelRows(
        0, static_cast<int>(NH),
        [&](int y0, int y1) {
          for (int y = y0; y < y1; ++y) {
            float *row = out + static_cast<std::size_t>(y) * NW;
            // Maps the output row back to the source: with top = 10, row 12 reads source row 2,
            // and rows 0 to 9 lie in the margin and are filled whole.
            const int sy = y - top;
            if (sy < 0 || sy >= h) {
              std::fill(row, row + NW, value);
              continue;
            }
            std::fill(row, row + left, value);
            std::copy(in + static_cast<std::size_t>(sy) * W, in + static_cast<std::size_t>(sy) * W + W, row + left);
            std::fill(row + left + W, row + NW, value);
          }
        },
        std::max(1, static_cast<int>(16384 / NW)));
  }
  // Swapping allocates nothing, so from here on planes and size change together without a failure
  // in between. The old planes are released with the local array.
  for (int p = 1; p <= img.PlaneCount; ++p)
    img.Planes[static_cast<std::size_t>(p)].swap(grown[static_cast<std::size_t>(p)]);
  img.Width = static_cast<int>(nw);
  img.Height = static_cast<int>(nh);
  return true;
}

// The text is a height or a ratio of width to height: "3:2" at a width of 300 gives 200, and at a
// width of 100 the division cuts to 66. On a false return height holds the nearest allowed value,
// except after a ratio whose first part is 0, which leaves it unchanged.
bool ComputeCropHeight(int cropWidth, std::string_view text, int &height, bool &ratio) {
  const std::size_t colon = text.find(':');
  ratio = colon != std::string_view::npos;
  std::int64_t h = 0;
  if (!ratio) {
    h = IntOrZero(text);
  } else {
    const std::int64_t a = IntOrZero(text.substr(0, colon));
    const std::int64_t b = IntOrZero(text.substr(colon + 1));
    if (a == 0)
      return false;
    // Both parts are bounded by their digits; keep the product from overflowing.
    const std::int64_t limit = std::int64_t{1} << 31;
    // The clamped part is at most 2^31 in size and the width is an int, so the product stays
    // within 2^62.
    h = std::clamp(b, -limit, limit) * cropWidth / a;
  }
  // A very flat ratio ends here too: "10:1" at a width of 5 divides to 0.
  if (h <= 0) {
    height = 1;
    return false;
  }
  if (h > MaxImageSide) {
    height = MaxImageSide;
    return false;
  }
  height = static_cast<int>(h);
  return true;
}

// Bounds are inclusive and may lie outside the image. Around centre 50 a width of 11 gives 45 to
// 55, while a width of 10 gives 45 to 54, with the extra pixel on the left.
TImageRect CropFrameRect(int centreX, int centreY, int cropWidth, int cropHeight) {
  TImageRect r;
  r.Left = centreX - cropWidth / 2;
  r.Top = centreY - cropHeight / 2;
  r.Right = r.Left + cropWidth - 1;
  r.Bottom = r.Top + cropHeight - 1;
  return r;
}

bool CropSelection(int srcSlot, int dstSlot, const TImageRect &rect, std::string_view caption) {
  if (rect.Left >= rect.Right || !IsSlotNumber(dstSlot) || dstSlot <= 0 || dstSlot == srcSlot)
    return false;
  return BuildOrFree(dstSlot, [&] {
    if (!CropToSlot(srcSlot, dstSlot, rect.Left, rect.Top, rect.Right, rect.Bottom))
      return false;
    // Columns and rows before the cut no longer exist: CRPIX counts from the new corner.
    FinishCrop(srcSlot, dstSlot, std::max(rect.Left, 0), std::max(rect.Top, 0), rect, caption);
    return true;
  });
}

bool CropFixedSize(int srcSlot, int dstSlot, int centreX, int centreY, int cropWidth, int cropHeight,
                   std::string_view caption) {
  if (!IsUsedSlot(srcSlot) || !IsSlotNumber(dstSlot) || dstSlot <= 0 || dstSlot == srcSlot)
    return false;
  if (cropWidth < 1 || cropHeight < 1 || SideTooLarge(cropWidth, cropHeight))
    return false;
  const FIT &src = Img(srcSlot);
  const TImageRect frame = CropFrameRect(centreX, centreY, cropWidth, cropHeight);
  // The frame keeps the requested position for the header, while cut shrinks to the image and the
  // margins record what was taken off. In an image 1000 wide, a frame from -20 to 79 gives left =
  // 20 and a cut from 0 to 79.
  TImageRect cut = frame;
  int left = 0, right = 0, top = 0, bottom = 0;
  if (cut.Left < 0) {
    left = -cut.Left;
    cut.Left = 0;
  }
  if (cut.Right >= src.Width) {
    // Bounds are inclusive, hence the + 1: a right edge at 1009 in an image 1000 wide lacks 10
    // columns.
    right = cut.Right - src.Width + 1;
    cut.Right = src.Width - 1;
  }
  if (cut.Top < 0) {
    top = -cut.Top;
    cut.Top = 0;
  }
  if (cut.Bottom >= src.Height) {
    bottom = cut.Bottom - src.Height + 1;
    cut.Bottom = src.Height - 1;
  }
  // Also catches a frame wholly to the left or right of the image, whose clipped bounds cross.
  if (cut.Left >= cut.Right)
    return false;
  return BuildOrFree(dstSlot, [&] {
    if (!CropToSlot(srcSlot, dstSlot, cut.Left, cut.Top, cut.Right, cut.Bottom))
      return false;
    // Cut and margins add up to the frame, so the result has the requested size. The slot already
    // holds the cut by now and must be freed if the padding fails.
    if (left + right + top + bottom > 0 && !AddBorder(dstSlot, top, bottom, left, right, NoData)) {
      FreeSlot(dstSlot);
      return false;
    }
    // The result's first pixel is the frame's corner, inside the image or not.
    FinishCrop(srcSlot, dstSlot, frame.Left, frame.Top, cut, caption);
    return true;
  });
}

bool AddBorderToCopy(int srcSlot, const TBorderParams &params, std::string_view caption, const std::string (&labels)[5],
                     int &dst) {
  // Stays -1 on every early return and on an exception; the slot number is stored only after the
  // last step.
  dst = -1;
  for (int m : {params.Top, params.Bottom, params.Left, params.Right})
    if (m < 0 || m > MaxBorderMargin)
      return false;
  if (params.Top + params.Bottom + params.Left + params.Right == 0 || srcSlot <= 0 || !IsUsedSlot(srcSlot))
    return false;
  const FIT &src = Img(srcSlot);
  // Tested before a slot is sought and the source copied, so an oversized request costs nothing.
  if (SideTooLarge(std::int64_t{params.Left} + src.Width + params.Right,
                   std::int64_t{params.Top} + src.Height + params.Bottom))
    return false;
  const int slot = FindFreeSlot();
  if (slot <= 0)
    return false;
  SourceSlot = srcSlot;
  ResultSlot = slot;
  return BuildOrFree(slot, [&] {
    if (!CopySlot(srcSlot, slot) ||
        !AddBorder(slot, params.Top, params.Bottom, params.Left, params.Right, params.Value)) {
      FreeSlot(slot);
      return false;
    }
    UpdateNaxisCards(slot);
    AddHistory(slot, caption, 0);
    // The order must match the labels: top, bottom, left, right, with the fifth label for the fill
    // value.
    const int margins[4] = {params.Top, params.Bottom, params.Left, params.Right};
    for (int i = 0; i < 4; ++i)
      AddHistory(slot, labels[i] + " " + std::to_string(margins[i]), 0);
    AddHistory(slot, labels[4] + " " + params.ValueText, 1);
    ComputeHistogram(slot, false, true);
    dst = slot;
    return true;
  });
}

} // namespace quenlith
