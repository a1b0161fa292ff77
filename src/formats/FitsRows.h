#pragma once
// Row kernels of the FITS reader and writer: big-endian samples of the file into plane
// values and plane values into samples. The vector kernels (Sse) do whole vectors and hand
// the rest of a row to the plain ones; both give the same bytes (tests compare them).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlith {

// How stored samples become plane values: value = sample * Bscale + Bzero in double; NaN
// and values below NoData become NoData, values above FitsLargestValue are lowered to it.
struct TSampleRule {
  int Bitpix = 0;
  double Bscale = 1, Bzero = 0;
  bool Scale = false;         // Bzero != 0 or Bscale != 1
  bool BlankStoredOn = false; // integer samples equal to BlankStored are no data
  std::int64_t BlankStored = 0;
  bool BlankValueOn = false; // values equal to BlankValue are no data
  float BlankValue = 0;
  std::vector<float> Table; // 8 and 16 bits: the value of every stored sample (index below)
  // 16 bits whose table holds sample + LinearZero for every sample, exactly (no scaling,
  // no blank, an integer zero point): the vector kernel adds instead of looking up.
  bool Linear = false;
  std::int32_t LinearZero = 0;
};

// Big-endian samples.
inline std::uint16_t Load16(const unsigned char *p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t Load32(const unsigned char *p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline std::uint64_t Load64(const unsigned char *p) {
  return static_cast<std::uint64_t>(Load32(p)) << 32 | Load32(p + 4);
}

// The plane value of a physical value (the rule's limits).
float StoreFitsValue(double v);
// Fills Table for 8 and 16-bit rules from the other fields.
void BuildSampleTable(TSampleRule &rule);

// Converts count samples at src (the rule's BITPIX) into dst. counts (8 and 16 bits only,
// may be null) gets one more at each sample's table index: the byte for 8 bits, the signed
// sample + 32768 for 16 bits.
void ConvertSamplesPlain(const unsigned char *src, float *dst, std::size_t count, const TSampleRule &rule,
                         std::uint32_t *counts);
void ConvertSamplesSse(const unsigned char *src, float *dst, std::size_t count, const TSampleRule &rule,
                       std::uint32_t *counts);

// How plane values become samples. Integer files: sample = round-to-even of
// (value - Bzero) * Inverse within the type's range, no data as StoredBlank, and a valid
// value that would land on StoredBlank one above it when Blanks; float files: the value,
// no data as BlankFloat.
struct TWriteScale {
  int Bitpix = -32;
  double Bzero = 0, Inverse = 1;
  bool Blanks = false;
  std::int64_t StoredBlank = 0;
  float BlankFloat = 0;
};

// Encodes count values into big-endian samples of the scale's BITPIX (16, 32 or -32).
void EncodeSamplesPlain(const float *src, std::size_t count, const TWriteScale &scale, unsigned char *dst);
void EncodeSamplesSse(const float *src, std::size_t count, const TWriteScale &scale, unsigned char *dst);

} // namespace quenlith
