/*
 * Converts rows between big-endian file samples and float plane values, one sample at a time. For
 * 8 and 16-bit files BuildSampleTable has to run first, because ConvertSamplesPlain then takes the
 * values from Table; the wider types are calculated sample by sample. Values read pass through
 * StoreFitsValue, so its limits hold for each sample type. The vector kernels hand the end of a
 * row to these functions, so a change to the arithmetic here has to be made there too, or one row
 * would mix two results.
 */
#include "formats/FitsRows.h"

#include "core/NoData.h"
#include "core/NumberText.h"
#include "formats/Fits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace quenlith {

float StoreFitsValue(double v) {
  // The negated comparison also catches NaN, for which >= is false; written as v < NoData it would
  // let NaN through.
  if (!(v >= static_cast<double>(NoData)))
    return NoData;
  if (v > static_cast<double>(FitsLargestValue))
    return FitsLargestValue;
  return static_cast<float>(v);
}

namespace {

float ValueOf(const TSampleRule &r, std::int64_t stored) {
  // The blank is compared with the stored integer before scaling, so rounding in Bscale and Bzero
  // cannot hide it.
  if (r.BlankStoredOn && stored == r.BlankStored)
    return NoData;
  float f = StoreFitsValue(static_cast<double>(stored) * r.Bscale + r.Bzero);
  if (r.BlankValueOn && f == r.BlankValue)
    f = NoData;
  return f;
}

// Table lookups of 8 and 16-bit samples; index(src, i) is the table index of sample i.
template <class Index>
void TableRow(const unsigned char *src, float *dst, std::size_t count, const float *table, std::uint32_t *counts,
              Index index) {
  if (counts) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t k = index(src, i);
      dst[i] = table[k];
      ++counts[k];
    }
  } else {
    for (std::size_t i = 0; i < count; ++i)
      dst[i] = table[index(src, i)];
  }
}

template <typename Int> std::int64_t StoreInteger(float v, const TWriteScale &s) {
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (!IsValid(v))
    return s.StoredBlank;
  // With Bzero 32768 and Inverse 1, a value of 70000 gives 37232, which the clamp lowers to 32767
  // for 16 bits. Clamping comes before the cast because converting a double outside the integer's
  // range is undefined.
  const double x = (static_cast<double>(v) - s.Bzero) * s.Inverse;
  auto r = static_cast<std::int64_t>(RoundHalfEvenSmall(std::clamp(x, lo, hi)));
  // The darkest valid pixel must never read back as no data.
  if (s.Blanks && r == s.StoredBlank)
    r = s.StoredBlank + 1;
  return r;
}

} // namespace

void BuildSampleTable(TSampleRule &r) {
  if (r.Bitpix == 8) {
    r.Table.resize(256);
    for (int s = 0; s < 256; ++s)
      r.Table[static_cast<std::size_t>(s)] = ValueOf(r, s);
  } else if (r.Bitpix == 16) {
    r.Table.resize(65536);
    // The signed sample is shifted by 32768 to make an index: -32768 is entry 0 and 32767 is entry
    // 65535.
    for (int s = -32768; s < 32768; ++s)
      r.Table[static_cast<std::size_t>(s + 32768)] = ValueOf(r, s);
    r.Linear = false;
    // A zero point up to 2^23 plus a 16-bit sample stays below 2^24, where float holds each
    // integer exactly. The loop then compares bits, so a single blank or limited entry is enough
    // to turn Linear off.
    if (r.Bscale == 1 && r.Bzero == std::nearbyint(r.Bzero) && std::fabs(r.Bzero) <= 1 << 23) {
      const auto zero = static_cast<std::int32_t>(r.Bzero);
      bool linear = true;
      for (int s = -32768; s < 32768 && linear; ++s)
        linear = std::bit_cast<std::uint32_t>(r.Table[static_cast<std::size_t>(s + 32768)]) ==
                 std::bit_cast<std::uint32_t>(static_cast<float>(s + zero));
      r.Linear = linear;
      r.LinearZero = zero;
    }
  }
}

void ConvertSamplesPlain(const unsigned char *src, float *dst, std::size_t count, const TSampleRule &r,
                         std::uint32_t *counts) {
  switch (r.Bitpix) {
  case 8:
    TableRow(src, dst, count, r.Table.data(), counts, [](const unsigned char *s, std::size_t i) { return s[i]; });
    break;
  case 16:
    TableRow(src, dst, count, r.Table.data(), counts, [](const unsigned char *s, std::size_t i) {
      // The same shift on unsigned bits: the bytes FF FF (-1) give 65535 + 32768 = 98303, cut to
      // 16 bits 32767, the entry of -1.
      return static_cast<std::uint16_t>(Load16(s + 2 * i) + 32768u);
    });
    break;
  case 32:
    for (std::size_t i = 0; i < count; ++i)
      dst[i] = ValueOf(r, static_cast<std::int32_t>(Load32(src + 4 * i)));
    break;
  case -32:
    for (std::size_t i = 0; i < count; ++i) {
      const float raw = std::bit_cast<float>(Load32(src + 4 * i));
      float f = r.Scale ? StoreFitsValue(static_cast<double>(raw) * r.Bscale + r.Bzero) : StoreFitsValue(raw);
      if (r.BlankValueOn && f == r.BlankValue)
        f = NoData;
      dst[i] = f;
    }
    break;
  case -64:
    for (std::size_t i = 0; i < count; ++i) {
      const double raw = std::bit_cast<double>(Load64(src + 8 * i));
      float f = StoreFitsValue(raw * r.Bscale + r.Bzero);
      if (r.BlankValueOn && f == r.BlankValue)
        f = NoData;
      dst[i] = f;
    }
    break;
  default:
    break;
  }
}

void EncodeSamplesPlain(const float *src, std::size_t count, const TWriteScale &s, unsigned char *dst) {
  switch (s.Bitpix) {
  case 16:
    for (std::size_t i = 0; i < count; ++i) {
      // The cast keeps the two's complement bits: -2 becomes 0xFFFE and is written as FF, FE.
      const auto u = static_cast<std::uint16_t>(StoreInteger<std::int16_t>(src[i], s));
      dst[2 * i] = static_cast<unsigned char>(u >> 8);
      dst[2 * i + 1] = static_cast<unsigned char>(u);
    }
    break;
  case 32:
    for (std::size_t i = 0; i < count; ++i) {
      const auto u = static_cast<std::uint32_t>(StoreInteger<std::int32_t>(src[i], s));
      const std::uint32_t be = SwapBytes32(u);
      std::memcpy(dst + 4 * i, &be, 4);
    }
    break;
  default:
    for (std::size_t i = 0; i < count; ++i) {
      const float v = IsValid(src[i]) ? src[i] : s.BlankFloat;
      const std::uint32_t be = SwapBytes32(std::bit_cast<std::uint32_t>(v));
      std::memcpy(dst + 4 * i, &be, 4);
    }
    break;
  }
}

} // namespace quenlith
