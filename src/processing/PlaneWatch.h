#pragma once
// Pieces shared by the neighbourhood filters: rows run in chunks with progress between
// them, and the watch over the planes a filter points into while progress pumps messages.
#include "core/RowParallel.h"
#include "core/Slots.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace quenlith {

// Runs rows(first, end) over [top, bottom] on every core, in chunks of a fixed share of
// the rows when progress is given, calling progress(done fraction 0..1) after each chunk;
// false when progress stopped it. The chunks depend on the row count only.
inline bool ChunkedRows(int top, int bottom, const std::function<void(int, int)> &rows,
                        const std::function<bool(double)> &progress) {
  if (bottom < top)
    return true;
  if (!progress) {
    ParallelRows(top, bottom + 1, rows, 4);
    return true;
  }
  const int count = bottom - top + 1, chunk = std::max(16, count / 25);
  for (int y = top; y <= bottom; y += chunk) {
    const int end = std::min(bottom + 1, y + chunk);
    ParallelRows(y, end, rows, 4);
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

} // namespace quenlith
