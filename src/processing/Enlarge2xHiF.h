#pragma once
// x2 enlargement with high-frequency restoration ("Bildgröße x2 hi-f tri" / "hi-f sinc").
//
// The destination is a copy of the source (same size and planes) and is enlarged in place to
// 2W x 2H in three phases: a first x2 pass (mode 0: triangulation, shifted by half a pixel
// and smoothed; mode 1: the dSinc kernel and a sharpening 5 x 5 filter), detail copied from
// self-similar patches one scale down with a blend weight that grows with the strength, and
// three passes of back-projection along the local edge direction that pull every 2 x 2 block
// towards its source pixel. NoData takes no part and stays NoData; the result is clamped to
// the source minimum after the first pass and at the end. The grey references (the source,
// its low-passed copy and, in mode 1, the grey first pass) are buffers of the routine: no
// slot is taken. Status "Bildgröße ändern n% (Abbruch mit ESC)" through ShowStatusText,
// messages pumped per row; Esc (AbortRequested) ends the run and the result is false (the
// caller frees the destination). False as well, with the destination unchanged, when the
// slots do not fit or a side would reach 32768.
#include <array>
#include <cstdint>

namespace quenlith {

inline constexpr int HiFModeTri = 0;
inline constexpr int HiFModeSinc = 1;
inline constexpr int HiFStrengthMin = 1;
inline constexpr int HiFStrengthMax = 10;

// The last strength used (proposed by the prompt); 3 at start-up.
extern int SharpenStrength;

// Orientation of an offset (dx, dy), dx and dy -3..3, in steps of 22.5 degrees with y pointing
// down: 0 horizontal, 2 "\", 4 vertical, 6 "/". Indexed [dy + 3][dx + 3].
inline constexpr std::uint8_t DirectionCodes[7][7] = {
    {2, 2, 3, 4, 5, 6, 6}, {2, 2, 3, 4, 5, 6, 6}, {1, 1, 2, 4, 6, 7, 7}, {0, 0, 0, 0, 0, 0, 0},
    {7, 7, 6, 4, 2, 1, 1}, {6, 6, 5, 4, 3, 2, 2}, {6, 6, 5, 4, 3, 2, 2}};

// The comparison window: rows dy = -2..3, row dy covering columns
// PatchColumnFirst[dy + 2] .. PatchColumnLast[dy + 2] (30 positions).
inline constexpr int PatchColumnFirst[6] = {-1, -2, -2, -2, -2, -1};
inline constexpr int PatchColumnLast[6] = {2, 3, 3, 3, 2, 1};

// Gaussian weights of the window, [dy + 2][dx + 2]: exp(-((dx - h)^2 + (dy - h)^2) / 2.9^2)
// with h = 0.25 for mode 0 and 0 for mode 1; rebuilt at the start of every run.
extern std::array<std::array<float, 6>, 6> PatchWeights;
void BuildPatchWeights(int mode);

// mode 0 "tri", 1 "sinc"; strength clamped to 1..10 and stored in SharpenStrength;
// finalFilter adds the last smoothing of mode 0.
bool Enlarge2xHiF(int srcSlot, int dstSlot, bool finalFilter, int mode, int strength);

// The pieces, open for the tests.
// Mode 1's half-band low pass of a w x h plane: the dSinc kernel stretched by 2 over the taps
// -15..16, the narrow Bikubisch window where an edge lies off-centre; along the rows, then
// the columns. Positions whose valid weight is 0.1 or less keep their value.
void HalfBandLowPass(const float *in, int w, int h, float *out);
// The vote of each 3 x 3 neighbourhood of the direction map (bytes: direction + 8 confidence)
// in one scan from index 2w + 2 to size - 2w - 4, reading the values before the scan.
void SmoothDirectionMap(std::uint8_t *map, int w, int h);

} // namespace quenlith
