#pragma once
// Frames as a CCD records them, for the star measurements: stars integrated over each pixel,
// cosmic-ray hits and tracks whose charge spills a little into the neighbours, and the
// calibration of a saturated frame (dark subtracted, divided by a flat that is uneven by a
// fraction of a percent), so that a clipped top is not exactly flat.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace quenlith::testing_support {

// A w x h sky in electrons (double), pixel (x, y) at index y * w + x.
struct TSky {
  int W = 0, H = 0;
  std::vector<double> V;
  TSky(int w, int h, double level) : W(w), H(h), V(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), level) {}
  double &At(int x, int y) { return V[static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x)]; }
};

// A round Gaussian star of the given FWHM centred at (x, y) (pixel i covers i - 0.5 .. i + 0.5)
// whose brightest pixel, were it centred on a pixel, would stand peak above the sky.
inline void AddSensorStar(TSky &sky, double x, double y, double fwhm, double peak) {
  const double k = 1.0 / (fwhm / 2.354820045 * std::sqrt(2.0));
  const auto share = [k](double a, double b) { return 0.5 * (std::erf(b * k) - std::erf(a * k)); };
  const double centre = share(-0.5, 0.5) * share(-0.5, 0.5);
  const int r = static_cast<int>(std::ceil(3 * fwhm)) + 2;
  for (int yy = std::max(0, static_cast<int>(y) - r); yy <= std::min(sky.H - 1, static_cast<int>(y) + r); ++yy)
    for (int xx = std::max(0, static_cast<int>(x) - r); xx <= std::min(sky.W - 1, static_cast<int>(x) + r); ++xx)
      sky.At(xx, yy) += peak / centre * share(xx - 0.5 - x, xx + 0.5 - x) * share(yy - 0.5 - y, yy + 0.5 - y);
}

// A cosmic-ray track from (x, y) of the given length and angle (radians), depositing charge
// per pixel of its length; spill of it goes into each of the four direct neighbours of every
// pixel it crosses. Length 0 is a hit on one pixel.
inline void AddTrack(TSky &sky, double x, double y, double length, double angle, double charge, double spill) {
  TSky deposit(sky.W, sky.H, 0.0);
  const int steps = std::max(1, static_cast<int>(length * 100));
  for (int i = 0; i < steps; ++i) {
    const double t = length * (i + 0.5) / steps;
    const int px = static_cast<int>(std::lround(x + t * std::cos(angle)));
    const int py = static_cast<int>(std::lround(y + t * std::sin(angle)));
    if (px >= 0 && py >= 0 && px < sky.W && py < sky.H)
      deposit.At(px, py) += charge * std::max(length, 1.0) / steps;
  }
  for (int yy = 0; yy < sky.H; ++yy)
    for (int xx = 0; xx < sky.W; ++xx) {
      const double d = deposit.At(xx, yy);
      if (d == 0)
        continue;
      sky.At(xx, yy) += d * (1 - 4 * spill);
      const int nx[4] = {xx - 1, xx + 1, xx, xx}, ny[4] = {yy, yy, yy - 1, yy + 1};
      for (int k = 0; k < 4; ++k)
        if (nx[k] >= 0 && ny[k] >= 0 && nx[k] < sky.W && ny[k] < sky.H)
          sky.At(nx[k], ny[k]) += d * spill;
    }
}

// A satellite trail: a straight line through (x, y) at the given angle (radians), its light a
// Gaussian of sigma px across it, peak high on the line (sampled at the pixel centres), across
// the whole sky.
inline void AddSatelliteTrail(TSky &sky, double x, double y, double angle, double peak, double sigma = 1.0) {
  const double nx = -std::sin(angle), ny = std::cos(angle);
  for (int yy = 0; yy < sky.H; ++yy)
    for (int xx = 0; xx < sky.W; ++xx) {
      const double d = (nx * (xx - x) + ny * (yy - y)) / sigma;
      if (std::abs(d) < 8)
        sky.At(xx, yy) += peak * std::exp(-0.5 * d * d);
    }
}

// The calibrated frame of the sky: the camera sees sky x flat + dark + read noise, clipped
// at full well; the master dark (with a little noise of its own) is subtracted and the
// result divided by the master flat. flatSpread is the flat's standard deviation from 1.
// Pixels whose sky exceeds full well stay above fullWell / flat after calibration.
inline std::vector<float> CalibratedFrame(const TSky &sky, double fullWell, double flatSpread, double readNoise,
                                          unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> out(sky.V.size());
  for (std::size_t i = 0; i < sky.V.size(); ++i) {
    const double flat = 1.0 + flatSpread * std::clamp(normal(gen), -3.0, 3.0);
    const double dark = 120.0 + 4.0 * normal(gen);
    const double signal = sky.V[i] * flat;
    // Shot noise of the signal, read noise, clipped at full well.
    const double raw =
        std::min(signal + std::sqrt(std::max(signal, 0.0)) * normal(gen) + dark + readNoise * normal(gen), fullWell);
    const double masterDark = dark + 0.5 * normal(gen);
    out[i] = static_cast<float>((raw - masterDark) / flat);
  }
  return out;
}

} // namespace quenlith::testing_support
