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

// The first pass of the in-place scans: the columns of rows y0..y1 that judgeRow(y, flags)
// marks (it writes flags[x - x0] = 0 or 1 for every column x0..x1), found on every core.
// The scans then judge again, in order, only where an earlier change can alter a verdict.
struct TRowMarks {
  int Y0 = 0;
  std::vector<std::vector<int>> Columns; // the marked columns of each row, ascending
  const std::vector<int> &Row(int y) const { return Columns[static_cast<std::size_t>(y - Y0)]; }
};

template <class JudgeRow> TRowMarks MarkRows(int x0, int x1, int y0, int y1, JudgeRow judgeRow) {
  TRowMarks marks;
  marks.Y0 = y0;
  marks.Columns.resize(static_cast<std::size_t>(y1 - y0 + 1));
  const int cols = x1 - x0 + 1;
  ParallelRows(
      y0, y1 + 1,
      [&](int first, int end) {
        std::vector<std::uint8_t> flags(static_cast<std::size_t>(cols));
        for (int y = first; y < end; ++y) {
          judgeRow(y, flags.data());
          std::vector<int> &row = marks.Columns[static_cast<std::size_t>(y - y0)];
          for (int c = 0; c < cols; ++c)
            if (flags[static_cast<std::size_t>(c)])
              row.push_back(x0 + c);
        }
      },
      4);
  return marks;
}

// The columns x0..x1 a scan judges again in one row: the row's marks and the neighbours
// c - 1 .. c + 1 of each change c in the row above, ascending and without repeats.
inline void ColumnsToJudge(const std::vector<int> &marks, const std::vector<int> &changedAbove, int x0, int x1,
                           std::vector<int> &columns) {
  columns.clear();
  std::size_t m = 0;
  const auto take = [&](int x) { // x ascending: the marks before it first
    for (; m < marks.size() && marks[m] <= x; ++m)
      if (marks[m] < x)
        columns.push_back(marks[m]);
    columns.push_back(x);
  };
  int next = x0; // the first neighbour column not taken yet
  for (int c : changedAbove)
    for (int x = std::max(next, c - 1); x <= std::min(x1, c + 1); ++x) {
      take(x);
      next = x + 1;
    }
  columns.insert(columns.end(), marks.begin() + static_cast<std::ptrdiff_t>(m), marks.end());
}

} // namespace quenlith
