/*
 * Chooses the sample type once per row, then runs one loop with the matching mapping; the vector
 * kernel also ends each row here with the pixels that fill no whole vector.
 */
#include "formats/TiffRows.h"

#include "core/NoData.h"
#include "formats/Tiff.h"

#include <algorithm>

namespace quenlith {

namespace {

// step counts samples of T, not bytes: with step 3, pixel 2 goes to out[6] and the samples between
// stay untouched.
template <class T, class Map> void MapRow(const float *src, std::size_t count, T *out, std::size_t step, Map map) {
  for (std::size_t i = 0; i < count; ++i)
    out[i * step] = map(static_cast<double>(src[i]));
}

} // namespace

void MapTiffRowPlain(const float *src, std::size_t count, const TTiffLevels &l, void *out, std::size_t step) {
  const double black = l.Black, scale = l.Scale;
  if (l.SampleType == 2)
    MapRow(src, count, static_cast<std::uint32_t *>(out), step,
           [=](double v) { return ClampToDWord(scale * (v - black)); });
  else if (l.SampleType == 3)
    MapRow(src, count, static_cast<float *>(out), step,
           [=](double v) { return static_cast<float>(scale * (v - black)); });
  else
    MapRow(src, count, static_cast<std::uint16_t *>(out), step,
           [=](double v) { return ClampToWord(scale * (v - black)); });
}

} // namespace quenlith
