#pragma once
// Pieces shared by the neighbourhood filters: rows run in chunks with progress between
// them, the watch over the planes a filter points into while progress pumps messages, and
// the first pass of the in-place scans.
#include "core/RowParallel.h"
#include "core/Slots.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace quenlith {

// Runs rows(first, end) over [top, bottom] on every core, in chunks of a fixed share of
// the rows when progress is given, calling progress(done fraction 0..1) after each chunk;
// false when progress stopped it. The chunks depend on the row count only; each band of a
// chunk holds at least grain rows.
inline bool ChunkedRows(int top, int bottom, const std::function<void(int, int)> &rows,
                        const std::function<bool(double)> &progress, int grain = 4) {
  if (bottom < top)
    return true;
  if (!progress) {
    ParallelRows(top, bottom + 1, rows, grain);
    return true;
  }
  const int count = bottom - top + 1, chunk = std::max(16, count / 25);
  for (int y = top; y <= bottom; y += chunk) {
    const int end = std::min(bottom + 1, y + chunk);
    ParallelRows(y, end, rows, grain);
    if (!progress(static_cast<double>(end - top) / count))
      return false;
  }
  return true;
}

// The planes a filter points into. Progress pumps messages, and a window closed meanwhile
// frees its planes: the filter goes on only while each is still the very buffer it was.
class TPlaneWatch {
public:
  void Add(int slot, int plane) {
    const Plane &p = SlotImage[static_cast<std::size_t>(slot)].Planes[static_cast<std::size_t>(plane)];
    entries_.push_back({slot, plane, p.data(), p.size()});
  }
  bool Unchanged() const {
    for (const Entry &e : entries_) {
      if (!IsUsedSlot(e.Slot))
        return false;
      const Plane &p = SlotImage[static_cast<std::size_t>(e.Slot)].Planes[static_cast<std::size_t>(e.Plane)];
      if (p.data() != e.Data || p.size() != e.Size)
        return false;
    }
    return true;
  }

private:
  struct Entry {
    int Slot;
    int Plane;
    const float *Data;
    std::size_t Size;
  };
  std::vector<Entry> entries_;
};

// The pixels of rows y0..y1, columns x0..x1 for which judge(x, y) holds, marked on every
// core: the first pass of the in-place scans, which then judge again in order only where
// an earlier replacement can change the verdict.
struct TPixelFlags {
  int X0 = 0, Y0 = 0, Cols = 0;
  std::vector<std::uint8_t> Pixels; // row by row, Cols a row
  std::vector<std::uint8_t> Rows;   // any pixel of the row marked
  const std::uint8_t *Row(int y) const {
    return Pixels.data() + static_cast<std::size_t>(y - Y0) * static_cast<std::size_t>(Cols);
  }
  bool AnyIn(int y) const { return Rows[static_cast<std::size_t>(y - Y0)] != 0; }
};

template <class Judge> TPixelFlags FlagPixels(int x0, int x1, int y0, int y1, Judge judge) {
  TPixelFlags flags;
  flags.X0 = x0;
  flags.Y0 = y0;
  flags.Cols = x1 - x0 + 1;
  flags.Pixels.assign(static_cast<std::size_t>(flags.Cols) * static_cast<std::size_t>(y1 - y0 + 1), 0);
  flags.Rows.assign(static_cast<std::size_t>(y1 - y0 + 1), 0);
  ParallelRows(
      y0, y1 + 1,
      [&](int first, int end) {
        for (int y = first; y < end; ++y) {
          std::uint8_t *f =
              flags.Pixels.data() + static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(flags.Cols);
          bool any = false;
          for (int x = x0; x <= x1; ++x)
            if (judge(x, y)) {
              f[x - x0] = 1;
              any = true;
            }
          flags.Rows[static_cast<std::size_t>(y - y0)] = any;
        }
      },
      4);
  return flags;
}

} // namespace quenlith
