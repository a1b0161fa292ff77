#pragma once
// Row kernels of the renderer: count picture pixels from source samples step floats
// apart (the first at src[0]). Each has a plain twin and an SSE twin with the same
// result byte for byte; the SSE twin does whole groups of four and hands the rest of the
// row to the plain one. Kernels never read beyond the last sample they map.
#include <cstdint>

namespace quenlith {

struct TToneMapping;

// Grey: dst[i] := table[index] (8-bit picture), no data -> 0.
void MapGreyRowPlain(const float *src, int step, int count, const std::uint8_t *table, const TToneMapping &m,
                     std::uint8_t *dst);
void MapGreyRowSse(const float *src, int step, int count, const std::uint8_t *table, const TToneMapping &m,
                   std::uint8_t *dst);

// Grey in the own palette: three bytes red, green, blue of palette[table[index]], no data
// -> 0, 0, 0.
void MapOwnPaletteRowPlain(const float *src, int step, int count, const std::uint16_t *table,
                           const std::uint32_t *palette, const TToneMapping &m, std::uint8_t *dst);
void MapOwnPaletteRowSse(const float *src, int step, int count, const std::uint16_t *table,
                         const std::uint32_t *palette, const TToneMapping &m, std::uint8_t *dst);

// RGB through one table: red from plane 1, green from plane 2, blue from plane 3; a
// no-data value gives 0 for its byte. Pixels are three bytes red, green, blue.
void MapRgbRowPlain(const float *r, const float *g, const float *b, int step, int count, const std::uint8_t *table,
                    const TToneMapping &m, std::uint8_t *dst);
void MapRgbRowSse(const float *r, const float *g, const float *b, int step, int count, const std::uint8_t *table,
                  const TToneMapping &m, std::uint8_t *dst);

// Luminance mode of an RGB image through a float table (entry 0 = 0).
void MapLumaRgbRowPlain(const float *r, const float *g, const float *b, int step, int count, const float *table,
                        const TToneMapping &m, std::uint8_t *dst);
void MapLumaRgbRowSse(const float *r, const float *g, const float *b, int step, int count, const float *table,
                      const TToneMapping &m, std::uint8_t *dst);

// Luminance mode of a YUV image (U and V used as stored).
void MapLumaYuvRowPlain(const float *y, const float *u, const float *v, int step, int count, const float *table,
                        const TToneMapping &m, std::uint8_t *dst);
void MapLumaYuvRowSse(const float *y, const float *u, const float *v, int step, int count, const float *table,
                      const TToneMapping &m, std::uint8_t *dst);

} // namespace quenlith
