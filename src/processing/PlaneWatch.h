#pragma once
// Pieces shared by the neighbourhood filters: rows run in chunks with progress between
// them, the watch over the planes a filter points into while progress pumps messages, and
// the first pass of the in-place scans.
#include "core/RowParallel.h"
#include "core/Slots.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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
          // The marks counted first (one allocation a row), then gathered skipping eight
          // clear flags at a time.
          int count = 0;
          for (int c = 0; c < cols; ++c)
            count += flags[static_cast<std::size_t>(c)];
          if (count == 0)
            continue;
          std::vector<int> &row = marks.Columns[static_cast<std::size_t>(y - y0)];
          row.reserve(static_cast<std::size_t>(count));
          int c = 0;
          for (; c + 8 <= cols; c += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, flags.data() + c, sizeof eight);
            if (eight == 0)
              continue;
            for (int i = c; i < c + 8; ++i)
              if (flags[static_cast<std::size_t>(i)])
                row.push_back(x0 + i);
          }
          for (; c < cols; ++c)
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

// The changes a scan made to one row: columns ascending, with their new values.
struct TRowChanges {
  std::vector<int> X;
  std::vector<float> V;
  void Clear() {
    X.clear();
    V.clear();
  }
  bool SameAs(const TRowChanges &o) const {
    return X == o.X && std::equal(V.begin(), V.end(), o.V.begin(), o.V.end(),
                                  [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; });
  }
};

// The in-place scans of the bad-pixel commands: rows y0..y1 top to bottom, each row's
// columns x0..x1 left to right, every pixel judged with the row above as changed so far.
// judge(window, value) sees the 3 x 3 window (row by row, the pixel at window[4]) as the
// scan sees it: the row above with its changes, the row below as it was, and the own row
// as it was, but for the left neighbour's change when LeftSeesChange. A pixel is judged
// only where marks (the verdicts on the unchanged image) hold it or where an earlier change
// is in its window; elsewhere it would see the unchanged image again.
//
// On every core: each band of rows is scanned as if the row above it had no changes; then,
// band by band in order, the rows of a band are scanned again under the true changes above
// until a row comes out as it did (the rows below it then do too). The changes are written
// at the end. The result is the row-by-row scan's, on any number of workers.
template <bool LeftSeesChange, class Judge>
void ScanRowsInPlace(float *plane, std::ptrdiff_t stride, int x0, int x1, int y0, int y1, const TRowMarks &marks,
                     Judge judge) {
  const std::size_t rows = static_cast<std::size_t>(y1 - y0 + 1);
  std::vector<TRowChanges> changes(rows);
  std::vector<std::uint8_t> bandStart(rows, 0);
  const auto at = [&](int x, int y) { return plane + static_cast<std::ptrdiff_t>(y) * stride + x; };
  // Row y under the changes of the row above into out; columns is scratch.
  const auto scanRow = [&](int y, const TRowChanges &above, TRowChanges &out, std::vector<int> &columns) {
    out.Clear();
    if (marks.Row(y).empty() && above.X.empty())
      return;
    ColumnsToJudge(marks.Row(y), above.X, x0, x1, columns);
    std::size_t next = 0, a = 0;
    int last = x0 - 1;
    bool changedLast = false;
    for (;;) {
      while (next < columns.size() && columns[next] <= last)
        ++next;
      int x = 0;
      if (LeftSeesChange && changedLast && last < x1)
        x = last + 1; // the right neighbour of a change
      else if (next < columns.size())
        x = columns[next];
      else
        break;
      float window[9];
      for (int j = 0; j < 3; ++j)
        std::copy(at(x - 1, y - 1 + j), at(x + 2, y - 1 + j), window + 3 * j);
      while (a < above.X.size() && above.X[a] < x - 1)
        ++a;
      for (std::size_t i = a; i < above.X.size() && above.X[i] <= x + 1; ++i)
        window[above.X[i] - x + 1] = above.V[i];
      if (LeftSeesChange && changedLast && last == x - 1)
        window[3] = out.V.back();
      float value = 0.0f;
      changedLast = judge(static_cast<const float *>(window), value);
      if (changedLast) {
        out.X.push_back(x);
        out.V.push_back(value);
      }
      last = x;
    }
  };
  const TRowChanges none;
  ParallelRows(
      y0, y1 + 1,
      [&](int first, int end) {
        std::vector<int> columns;
        bandStart[static_cast<std::size_t>(first - y0)] = 1;
        for (int y = first; y < end; ++y)
          scanRow(y, y == first ? none : changes[static_cast<std::size_t>(y - y0 - 1)],
                  changes[static_cast<std::size_t>(y - y0)], columns);
      },
      16);
  std::vector<int> columns;
  TRowChanges fresh;
  for (int y = y0 + 1; y <= y1; ++y) {
    if (!bandStart[static_cast<std::size_t>(y - y0)] || changes[static_cast<std::size_t>(y - y0 - 1)].X.empty())
      continue;
    for (int r = y; r <= y1; ++r) {
      scanRow(r, changes[static_cast<std::size_t>(r - y0 - 1)], fresh, columns);
      TRowChanges &kept = changes[static_cast<std::size_t>(r - y0)];
      if (fresh.SameAs(kept))
        break;
      std::swap(kept, fresh);
    }
  }
  ParallelRows(y0, y1 + 1, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const TRowChanges &c = changes[static_cast<std::size_t>(y - y0)];
      for (std::size_t i = 0; i < c.X.size(); ++i)
        *at(c.X[i], y) = c.V[i];
    }
  });
}

} // namespace quenlith
