#pragma once
// The sky of a generated night and where each light puts it: stars (place and peak), a
// light's pointing (turned about the frame's centre, stretched along the vertical, then
// shifted), its seeing, sky, noise and thin cloud; the stars drawn into a light's values.
// The registration tests measure every light against this truth.
#include "measure/ReferencePoints.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace quenlith::testing_support {

struct SkyStar {
  double x, y, amplitude;
};

struct SkyLight {
  double dx = 0, dy = 0, degrees = 0;
  double sigma = 1.6;
  double sky = 400, noise = 8;
  double transmission = 1;
  double stretch = 0;         // the vertical scale grows by this (differential refraction)
  const char *kind = "clean"; // what happened to it
};

// A point of the sky (the reference frame of an unmoved light) in a w x h light.
inline TPointF SkyForward(const SkyLight &l, double x, double y, int w, int h) {
  const double a = l.degrees * 3.14159265358979323846 / 180, c = std::cos(a), s = std::sin(a);
  const double ex = x - w / 2.0, ey = y - h / 2.0;
  return {static_cast<float>(w / 2.0 + c * ex - s * ey + l.dx),
          static_cast<float>(h / 2.0 + (1 + l.stretch) * (s * ex + c * ey) + l.dy)};
}
// A point of the light back on the sky.
inline TPointF SkyBackward(const SkyLight &l, double x, double y, int w, int h) {
  const double a = l.degrees * 3.14159265358979323846 / 180, c = std::cos(a), s = std::sin(a);
  const double ex = x - l.dx - w / 2.0, ey = (y - l.dy - h / 2.0) / (1 + l.stretch);
  return {static_cast<float>(w / 2.0 + c * ex + s * ey), static_cast<float>(h / 2.0 - s * ex + c * ey)};
}

// The stars as bells of the light's seeing, dimmed by its cloud, added to values (w x h).
inline void DrawSkyStars(std::vector<float> &values, int w, int h, const std::vector<SkyStar> &stars,
                         const SkyLight &l) {
  for (const SkyStar &star : stars) {
    const TPointF at = SkyForward(l, star.x, star.y, w, h);
    const int r = static_cast<int>(std::ceil(5 * l.sigma));
    for (int y = std::max(0, static_cast<int>(at.Y) - r); y <= std::min(h - 1, static_cast<int>(at.Y) + r); ++y)
      for (int x = std::max(0, static_cast<int>(at.X) - r); x <= std::min(w - 1, static_cast<int>(at.X) + r); ++x) {
        const double dx = x - at.X, dy = y - at.Y;
        values[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] +=
            static_cast<float>(l.transmission * star.amplitude *
                               std::exp(-(dx * dx + dy * dy) / (2 * l.sigma * l.sigma)));
      }
  }
}

// The file name of light i (0-based): light_0001.fit, ...
inline std::string SkyLightName(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "light_%04d.fit", i + 1);
  return text;
}

} // namespace quenlith::testing_support
