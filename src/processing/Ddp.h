#pragma once
// Digital development (DDP): every pixel divided by a blurred copy of the image plus a
// constant, which compresses bright regions and keeps faint detail, then rescaled:
//   f = max(mask - B + a, 0.1),  result = max(B + (s - B) / f * k, minimum of the result)
// with a = (60 - gamma) * D * 0.1 and k = (a + D) * 1.2, B the source's 1 % quantile and D
// its range (99.8 % quantile - B) / 1.4 + 0.1. No-data source pixels stay as they are.
//
// The dialog's state lives here: the source (SourceSlot), the result (ResultSlot), the blur
// in FilterHelperSlot and its grey copy in DdpLuminanceSlot. A new blur is made only when
// the radius position changed; the compression and the masks recompute from the cached
// blur. The blur pumps messages (its progress): afterwards every slot is checked again
// before a pixel is touched.
#include <array>
#include <cstddef>

namespace quenlith {

// Slider limits and start values of the dialog.
inline constexpr int DdpGammaMin = 0, DdpGammaMax = 50, DdpGammaDefault = 25;
inline constexpr int DdpRadiusMin = 10, DdpRadiusMax = 30, DdpRadiusDefault = 15; // radius x 10
// Positions of the two sliders in the "Fparam3" string (two decimal digits each).
inline constexpr int DdpGammaDigits = 19, DdpRadiusDigits = 21;

// Mask choice of a plane: plane 1, 2 or 3 of the blur, or its grey copy.
enum class TDdpMask { R = 0, G = 1, B = 2, L = 3 };

struct TDdpParams {
  int Gamma = DdpGammaDefault;   // "Gammawert" 0..50
  int Radius = DdpRadiusDefault; // "Radius" 10..30 (x 0.1 pixels)
  std::array<TDdpMask, 3> Masks{TDdpMask::R, TDdpMask::G, TDdpMask::B};
};

// Background B and range D of the source, set by StartDdp.
extern float DdpBackground;
extern float DdpRange;
// The grey copy of the blur (-1 = none).
extern int DdpLuminanceSlot;
// The radius position last blurred (0 or a position never used: blur again) and the
// compression position last applied.
extern int DdpBlurredRadius;
extern int DdpAppliedGamma;

// The engine part of the start: a YUV active image becomes RGB in place; its copy is the
// result (ResultSlot), a second copy goes to FilterHelperSlot (HelperSlotValid set), and B
// and D are taken from plane 1 of the source. False when there is no active image or no
// free slot; a result already made is freed again then.
bool StartDdp();

enum class TDdpOutcome {
  Computed, // the result holds the new values
  Stopped,  // AbortRequested during the blur: result unchanged, the next run blurs again
  Lost,     // the source, result or blur vanished (or changed size): nothing written
};
// One computation with the dialog's positions (steps: blur when needed, then the pixels).
// progressSlot shows the blur's progress (the result window). Leaves AbortRequested clear.
TDdpOutcome ComputeDdp(const TDdpParams &params);
// The grey copy of the blur into DdpLuminanceSlot (taken when none); -1 when that fails.
void MakeDdpLuminance();
// Frees the blur and its grey copy and clears both slot numbers.
void FreeDdpHelpers();

// The kernel: count pixels of source s and mask m into dst (which holds a copy of s).
struct TDdpConstants {
  float Background = 0, A = 0, K = 0, Floor = 0;
};
void DdpPixelsPlain(const float *s, const float *m, float *dst, std::size_t count, const TDdpConstants &c);
void DdpPixelsSse(const float *s, const float *m, float *dst, std::size_t count, const TDdpConstants &c);
// The same over whole planes on every core (vector path when UseSSE2 and not forced plain).
void DdpPlane(const float *s, const float *m, float *dst, std::size_t count, const TDdpConstants &c);
// a, k of a compression position for range D.
TDdpConstants DdpConstants(int gamma, float background, float range, float floor);

} // namespace quenlith
