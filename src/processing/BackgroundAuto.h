#pragma once
// Flattening without parameters: a background estimate by repeated minimum-biased blurring
// ("Hintergrund ebnen &Nebel", "Hintergrund ebnen &Sterne", the batch engine's step), a
// linear gradient fit, a tilt-plus-paraboloid fit that sharpens the histogram's sky peak,
// and the removal of the limb darkening of the sun's disc.
//
// NoData pixels are never sampled and stay NoData. The blurs run in row bands on every
// core with results independent of the number of workers; AbortRequested shortens the
// blur levels to one step each.
#include "core/Slots.h"

#include <array>
#include <string>
#include <vector>

namespace quenlith {

// The structure size of FlattenBackgroundAuto for c = 3 ("Nebel") or 5 ("Sterne").
int AutoStructureSize(int width, int c);
// The radii of one blur level up to e: 1, 2, 4, 7, 11, 17, 26, ... (f := f + f div 2 + 1).
std::vector<int> MinBlurRadii(int e);

// One step on one plane of width x height values: out := the weighted mean of the current
// value and its eight neighbours at distance |radius| (diagonals at |radius| sin 45 deg).
// radius < 0 (minimum mode): a pixel below its reference keeps its value alone, and only
// neighbours at or above their reference count. factor weighs the centre (0.7 factor x the
// neighbours' total weight).
void MinBlurStepPlane(const float *reference, const float *current, float *out, int width, int height, float factor,
                      int radius);
// The same on slot planes: writes into scratch (resized to the plane's length).
bool MinBlurStep(int referenceSlot, int currentSlot, int plane, float factor, int radius, std::vector<float> &scratch);
// The background of one plane: minimum mode up to |radius| (radius < 0), then plain
// smoothing up to |radius| div 2, into target's plane. Progress "Min Blur" in the window of
// progressSlot when showProgress.
bool MinBlurBackground(int srcSlot, int dstSlot, int plane, int progressSlot, bool showProgress, float factor,
                       int radius);
// Every worked-on plane of target := source - background + the background's 35 % level.
// c = 3 or 5 (structure size width div (c * c div 2 + 1)). False when the images do not fit.
bool FlattenBackgroundAuto(int srcSlot, int dstSlot, int c, bool showProgress);

// ---- Gradients ----
struct TGradient {
  double Gx = 0, Gy = 0;        // change across the whole width and height
  double K = 0, Cx = 0, Cy = 0; // paraboloid (nonlinear fit only)
  // The correction at pixel (x, y), zero at the image centre for the linear part.
  double At(int x, int y, int width, int height) const {
    const double dx = x - Cx, dy = y - Cy;
    return Gx * (0.5 - static_cast<double>(x) / width) + Gy * (0.5 - static_cast<double>(y) / height) +
           K * (dx * dx + dy * dy);
  }
};
TGradient FitGradient(int slot, int plane);
// The nonlinear fit; a plane without range gives the zero correction at once.
TGradient FitGradientNonlinear(int slot, int plane);
// mode 1 linear, 2 nonlinear: per worked-on plane, fit and add the correction to every
// valid pixel. False for a missing slot.
bool ApplyGradientFit(int slot, int mode);

// ---- The solar disc ----
inline constexpr int SolarProfileLength = 206;
// The limb profile of the disc centred at (cx, cy) with radii rx, ry on plane, smoothed:
// A[0..205] against normalised radius (199 = the disc edge). A radius without samples
// takes its neighbour's value.
std::array<double, SolarProfileLength> SolarProfile(int slot, int plane, double cx, double cy, double rx, double ry);
// Divides every valid pixel of the worked-on planes by the profile (fading to 0 outside).
void ApplySolarProfile(int slot, const std::array<double, SolarProfileLength> &a, double cx, double cy, double rx,
                       double ry);

// ---- Commands (each writes a new slot, shows it, writes its history) ----
// "Hintergrund ebnen &Nebel" (c = 3) and "Hintergrund ebnen &Sterne" (c = 5); busyLock may
// be empty. Returns the result slot or -1.
int FlattenAutoCommand(int c, const std::string &caption, void (*busyLock)(bool on));
// "Hintergrund Gradient ebnen &automatisch" (mode 1) and the hidden nonlinear command (2).
int GradientFitCommand(int mode, const std::string &caption);
// "Sonnen&oberfläche ebnen": -1 with a message when no disc was found.
int SolarSurfaceCommand(const std::string &caption);
inline constexpr const char *NonlinearHistoryText = "Hintergund geebnet nichtlinear";
inline constexpr const char *NoDiscMessage =
    "Keine Sonnenscheibe gefunden: die Scheibe muss im markierten Bereich liegen.";

} // namespace quenlith
