/*
 * Finds which diagonal of a 2 x 2 mosaic is green, from the slot's filter code if it names a Bayer
 * pattern, otherwise from the pixels. The measurement averages the absolute differences of
 * diagonal neighbours separately for even and odd x + y. The class with the larger mean is taken
 * as red/blue, so the phase returned is the other one. DetectGreenPhase asks for a clear margin
 * between the means, the forced variant only for the larger.
 */
#include "measure/GreenPhase.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quenlith {

void CheckerboardDiagonalRowPlain(const float *a, const float *b, int first, int count, TDiagonalRow &row) {
  for (int x = first; x < count; ++x) {
    if (!IsValid(a[x]) || !IsValid(b[x + 1]))
      continue;
    // Pairs cycle through the four sums of their parity every eight columns: x = 6 adds to
    // Sum[3][0], x = 7 to Sum[3][1]. Rounding depends on the order of the adds, so a twin must use
    // the same sums.
    row.Sum[(x >> 1) & 3][x & 1] += std::fabs(static_cast<double>(a[x]) - b[x + 1]);
    ++row.Count[x & 1];
  }
}

int GreenPhaseFromFilterCode(int slot) {
  if (!IsUsedSlot(slot))
    return -2;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (img.IsColor || img.PlaneCount > 1)
    return -1;
  return GreenPhaseOfFilterCode(img.CfaPattern);
}

int GreenPhaseOfFilterCode(std::uint32_t code) {
  // Two bits per pixel, 2 x 2 cells over eight rows: a Bayer pattern repeats the cell in
  // every byte. The decoder names the second green 3 in some files (LibRaw's DNG RGGB is
  // $B4B4B4B4); it is green all the same.
  const std::uint32_t cell = code & 0xFFu;
  // The product repeats the low byte four times, 0x94 to 0x94949494; a code whose bytes differ is
  // not a plain Bayer cell.
  if (code != cell * 0x01010101u)
    return -2;
  const auto colour = [cell](int shift) {
    const std::uint32_t c = (cell >> shift) & 3u;
    return c == 3u ? 1u : c;
  };
  // The lowest bits are the top left pixel. 0x94 reads 0, 1, 1, 2, so green lies where x + y is
  // odd and the result is 1.
  const std::uint32_t c00 = colour(0), c01 = colour(2), c10 = colour(4), c11 = colour(6);
  const auto redAndBlue = [](std::uint32_t a, std::uint32_t b) { return (a == 0 && b == 2) || (a == 2 && b == 0); };
  if (c00 == 1 && c11 == 1 && redAndBlue(c01, c10))
    return 0;
  if (c01 == 1 && c10 == 1 && redAndBlue(c00, c11))
    return 1;
  return -2;
}

void MeasureCheckerboardDiagonals(int slot, double &phase0, double &phase1) {
  phase0 = phase1 = 0.0;
  if (!IsUsedSlot(slot))
    return;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int w = img.Width, h = img.Height;
  const Plane &plane = img.Planes[1];
  if (w < 2 || h < 2 || plane.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return;
  struct Sums {
    double Sum[2]{};
    std::int64_t Count[2]{};
  };
  const float *v = plane.data();
  const auto row = UseSSE2 && !PlainPathsForced() ? CheckerboardDiagonalRowSse : CheckerboardDiagonalRowPlain;
  // The last row has no row below it, so it starts no pairs; likewise the kernel gets w - 1 as its
  // count because it reads b[x + 1].
  const Sums total = ParallelReduceRows(
      0, h - 1, Sums{},
      [&](int first, int end, Sums &s) {
        for (int y = first; y < end; ++y) {
          const float *a = v + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
          TDiagonalRow r;
          row(a, a + w, 0, w - 1, r);
          // Pairs of even x are of class y & 1 in row y.
          for (int e = 0; e < 2; ++e) {
            const int k = (e + y) & 1;
            // The brackets fix the order of the adds, which decides the last bits of the sum.
            s.Sum[k] += (r.Sum[0][e] + r.Sum[1][e]) + (r.Sum[2][e] + r.Sum[3][e]);
            s.Count[k] += r.Count[e];
          }
        }
      },
      [](Sums &t, const Sums &s) {
        for (int k = 0; k < 2; ++k) {
          t.Sum[k] += s.Sum[k];
          t.Count[k] += s.Count[k];
        }
      },
      16);
  if (total.Count[0] > 0)
    phase0 = total.Sum[0] / static_cast<double>(total.Count[0]);
  if (total.Count[1] > 0)
    phase1 = total.Sum[1] / static_cast<double>(total.Count[1]);
}

int DetectGreenPhase(int slot) {
  const int code = GreenPhaseFromFilterCode(slot);
  // An unused slot also reports -2 and leaves here with -1, without a measurement.
  if (code != -2 || !IsUsedSlot(slot))
    return code == -2 ? -1 : code;
  double phase0 = 0, phase1 = 0;
  MeasureCheckerboardDiagonals(slot, phase0, phase1);
  // Means of 30 and 10 give 1, since 15 < 30; 30 and 25 pass neither test and stay undecided, as
  // do two zeros.
  if (phase1 * 1.5 < phase0)
    return 1;
  if (phase0 * 1.5 < phase1)
    return 0;
  return -1;
}

int DetectGreenPhaseForced(int slot) {
  const int code = GreenPhaseFromFilterCode(slot);
  if (code == 0 || code == 1)
    return code;
  double phase0 = 0, phase1 = 0;
  MeasureCheckerboardDiagonals(slot, phase0, phase1);
  // No margin is needed here: 30 against 29 gives 1, and a tie gives 0.
  return phase0 > phase1 ? 1 : 0;
}

} // namespace quenlith
