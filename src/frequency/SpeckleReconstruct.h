#pragma once
// Speckle interferometry, second half: the accumulators of a run (Speckle.h) become an
// image. The first reconstruction after a run turns every accumulator into amplitude and
// phase, removes a noise floor per vector and levels the vectors against each other; then
// the power spectrum comes from closed vector triples (v_k = v_i + v_j), the phases from
// paths of offset vectors walked outward from the zero frequency in square shells, and the
// result is corrected for a model of the atmospheric transfer function and transformed back
// into the result image "IF_Result_0" in the series folder.
//
// Everything runs on the calling (UI) thread except the power rows, which are spread over
// the row pool in groups (each row writes only its own samples, so the bits do not depend
// on the worker count). Messages are pumped per vector, per group of rows and at every
// progress refresh; AbortRequested ends the work between rows, shells and planes. An
// aborted reconstruction leaves the result spectrum half built and the result image alone.
#include "frequency/Speckle.h"

#include <array>
#include <functional>
#include <string>

namespace quenlith {

inline constexpr int SpeckleTripleLimit = 2000;
inline constexpr int TransferTableSize = 1024;

struct TSpeckleReconstructParams {
  int MaxSteps = 1;                                      // "Max Schrittanzahl (0=Autokorr.)"
  bool SubtractNoise = false;                            // "-Rausch"
  float NoiseRadius = 4.5f;                              // "Max Radius"
  double MaxResolution = 1.1;                            // "Max Auflösung (Pixel)"
  double DR0 = 2.0;                                      // "D/r0"
  std::string Caption = "Interferom. Bildregistrierung"; // history text of a new result
  std::function<void(const std::string &text)> Status;   // progress texts
};

// What the window rewrites afterwards: the values as they were used.
struct TSpeckleReconstructResult {
  bool Ran = false;     // false: nothing to reconstruct
  bool Aborted = false; // AbortRequested ended it
  int MaxSteps = 0;     // after the step limit
  float NoiseRadius = 0;
  double MaxResolution = 0; // after clamping
  double DR0 = 0;
};

// The step limit round(6 - 0.5 log2(length 1e-5 n^2 planes)), clamped to 2..6.
int SpeckleStepLimit(std::int64_t planeLength, int ellipseVectors, int planes);

// The whole reconstruction (see the file comment). newImage: after a run (converts the
// accumulators, opens a new result image); else a rerun on the converted accumulators.
// Nothing happens unless SpectraReady is set, the result spectrum is in use and every
// accumulator has its size.
TSpeckleReconstructResult ReconstructSpeckleImage(SpeckleState &s, bool newImage,
                                                  const TSpeckleReconstructParams &params);

// "Max Auflösung (Pixel)" to 0.1..15 and "D/r0" to 0.1..255 (NaN counts as the lower
// bound); true when either changed.
bool ClampTransferParams(double &maxResolution, double &dr0);
// T[0..1024] of the transfer model for the (clamped) parameters; T[1024] = T[1023].
void BuildTransferTable(double maxResolution, double dr0, std::array<double, TransferTableSize + 1> &table);
// dst := src x T(radius), every plane of src (dst takes src's size); the parameters are
// clamped first. False for an unusable source or a destination < 1 or equal to it.
bool ApplyTransferCorrection(int srcSlot, int dstSlot, double &maxResolution, double &dr0);

// The inverse transform of the result spectrum into the result image (a new one, named
// SeriesFolder + "/IF_Result_0" + FitsExtension by the derived-name rule, or the existing
// one redrawn). False when no slot is free or the transform fails.
bool ShowReconstructionResult(SpeckleState &s, bool newImage, const std::string &caption);

} // namespace quenlith
