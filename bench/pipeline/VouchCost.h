#pragma once
// What the vouching of one light costs on one core at a user's size (--vouch-cost): the warp
// looked up at the reference's field stars, once by the grid rows around each star (as the
// vouching built them before) and once by the cells around each star alone, both bit for bit
// the whole grid's values there; the light's sky noise (measured by the search, looked up by
// the vouching), the star signal at each of its points, and the field's stars located where
// the registration puts them and fitted, that every road pays. Stars of a frame drawn as Gaussians on noise; 8 marks, the light shifted,
// turned and distorted.
#include "batch/RegistrationVouch.h"
#include "core/BatchGlobals.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "measure/ImageTransfer.h"
#include "measure/ReferencePoints.h"
#include "measure/RegistrationTransforms.h"
#include "measure/StarFit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <time.h>

namespace quenlith::bench::pipeline {

// A frame of width x height in slot: sky 1,000 with noise of 10, stars of FWHM 3.5 at the
// given places and heights.
inline void DrawStarFrame(int slot, int width, int height, const std::vector<TFieldStar> &stars, unsigned seed) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img = FIT{};
  img.Width = width;
  img.Height = height;
  img.PlaneCount = 1;
  Plane &p = img.Planes[1];
  p.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(1000.0f, 10.0f);
  for (float &v : p)
    v = noise(random);
  const double sigma = 3.5 / 2.3548;
  for (const TFieldStar &s : stars) {
    const int x0 = static_cast<int>(s.X), y0 = static_cast<int>(s.Y);
    for (int y = std::max(0, y0 - 8); y <= std::min(height - 1, y0 + 8); ++y)
      for (int x = std::max(0, x0 - 8); x <= std::min(width - 1, x0 + 8); ++x)
        p[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] +=
            static_cast<float>(s.Height * std::exp(-((x - s.X) * (x - s.X) + (y - s.Y) * (y - s.Y)) / (2 * sigma * sigma)));
  }
  SlotUsed[static_cast<std::size_t>(slot)] = true;
}

// The grid rows around each field star, as the vouching built them before: each star's grid
// rows and the next two, rows that meet built together.
inline void WarpRowsAt(int target, int work, const std::vector<TPointF> &places) {
  std::vector<int> rows;
  for (const TPointF &s : places)
    rows.push_back(std::max(0, static_cast<int>(std::floor(s.Y))));
  std::sort(rows.begin(), rows.end());
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i;
    while (j + 1 < rows.size() && rows[j + 1] / 4 <= rows[j] / 4 + 3)
      ++j;
    BuildWarpGrid(target, work, rows[i], rows[j]);
    i = j + 1;
  }
}

// The milliseconds of this thread's processor time that work takes: one core's share, not
// what other work on the machine adds to the clock.
template <class Work> double CoreMs(Work &&work) {
  timespec start{}, end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  work();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return 1e3 * static_cast<double>(end.tv_sec - start.tv_sec) + 1e-6 * static_cast<double>(end.tv_nsec - start.tv_nsec);
}

// Prints the milliseconds of one core per light (median of lights) at width x height: each
// measure the vouching of a light pays, and their sum on each road (one mark, two marks,
// multipoint with eight).
inline int RunVouchCost(int width, int height, int lights) {
  SetParallelWorkerCount(1);
  constexpr int Target = 1, Work = 2;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> ux(20.0f, width - 20.0f), uy(20.0f, height - 20.0f);
  std::uniform_real_distribution<float> height01(0.0f, 1.0f);
  // About 40 stars per megapixel, heights from 20 to 20,000 above the sky.
  const int count = static_cast<int>(40.0 * width * height / 1e6);
  std::vector<TFieldStar> sky, shifted;
  const double turn = 0.002, k = 0.01 / (0.25 * (double(width) * width + double(height) * height));
  const auto moved = [&](double sx, double sy) {
    const double x = sx - width / 2.0, y = sy - height / 2.0, f = 1 + k * (x * x + y * y);
    return TPointF{static_cast<float>(width / 2.0 + 3.3 + f * (x - turn * y)),
                   static_cast<float>(height / 2.0 - 2.1 + f * (y + turn * x))};
  };
  for (int i = 0; i < count; ++i) {
    const TFieldStar s{ux(random), uy(random), 20.0f * std::pow(1000.0f, height01(random))};
    sky.push_back(s);
    const TPointF m = moved(s.X, s.Y);
    shifted.push_back({m.X, m.Y, s.Height});
  }
  DrawStarFrame(Target, width, height, sky, 1);
  DrawStarFrame(Work, width, height, shifted, 2);
  // Eight marks on the reference's brightest stars spread as a user spreads them; the
  // light's points where the sky moved them.
  std::vector<TShapePoint> marks;
  RefStarPositions.clear();
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 4; ++i) {
      const double x = width * (0.15 + 0.7 * i / 3.0), y = height * (0.25 + 0.5 * j);
      const TFieldStar *nearest = &sky.front();
      for (const TFieldStar &s : sky)
        if (s.Height > 2000 && std::hypot(s.X - x, s.Y - y) < std::hypot(nearest->X - x, nearest->Y - y))
          nearest = &s;
      marks.push_back({nearest->X, nearest->Y});
      RefStarPositions.push_back(moved(nearest->X, nearest->Y));
    }
  MultiShapePoints[Target] = marks;
  for (std::size_t i = 0; i < marks.size(); ++i)
    MarkPairs[i] = static_cast<std::uint16_t>(i);
  MarkTransform = {3.3 + turn * height / 2.0, -2.1 - turn * width / 2.0, 1.0, turn};
  // The reference's field stars as the vouching picks them, and their fits (once per run).
  std::vector<TFieldStar> avoid;
  for (const TShapePoint &m : marks)
    avoid.push_back({m.X, m.Y, 0});
  std::vector<TFieldStar> field;
  std::vector<TPointF> places;
  const double referenceMs = CoreMs([&] {
    field = FindSpreadFieldStars(Target, FieldGridColumns, FieldGridRows(width, height), avoid);
    const float noise = SkyNoise(Target, 1) + 0.001f;
    for (const TFieldStar &s : field)
      places.push_back({s.X, s.Y});
    for (const TFieldStar &s : field) {
      const TStarSignal f = StarSignalAt(Target, s.X, s.Y, noise);
      if (f.Found)
        places.push_back({static_cast<float>(f.X), static_cast<float>(f.Y)});
    }
  });
  std::vector<double> rowsMs, cellsMs, sizedMs, noiseMs, lookupMs, locateMs, fitMs, markMs;
  bool same = true;
  float noise = 0;
  for (int light = 0; light < lights; ++light) {
    WarpGrid.clear();
    rowsMs.push_back(CoreMs([&] { WarpRowsAt(Target, Work, places); }));
    std::vector<TWarpCell> byRows;
    for (const TPointF &p : places)
      byRows.push_back(WarpDisplacement(static_cast<int>(std::lround(p.X)), static_cast<int>(std::lround(p.Y))));
    WarpGrid.clear();
    cellsMs.push_back(CoreMs([&] { BuildWarpCellsAt(Target, Work, places); }));
    for (std::size_t i = 0; i < places.size(); ++i) {
      const TWarpCell d =
          WarpDisplacement(static_cast<int>(std::lround(places[i].X)), static_cast<int>(std::lround(places[i].Y)));
      same = same && std::memcmp(&d, &byRows[i], sizeof d) == 0;
    }
    // Every later light of a run finds the grid sized by the one before.
    sizedMs.push_back(CoreMs([&] { BuildWarpCellsAt(Target, Work, places); }));
    noiseMs.push_back(CoreMs([&] { noise = SkyNoise(Work, BrightnessPlane(Work)) + 0.001f; }));
    {
      // The search measured the light's noise already; the vouching looks it up.
      const TSkyNoiseMemo lightNoise;
      (void)SkyNoise(Work, BrightnessPlane(Work));
      lookupMs.push_back(CoreMs([&] { noise = SkyNoise(Work, BrightnessPlane(Work)) + 0.001f; }));
    }
    // The marks' stars in the light (each point's star signal).
    markMs.push_back(CoreMs([&] {
                       for (const TPointF &p : RefStarPositions)
                         (void)StarSignalAt(Work, p.X, p.Y, noise);
                     }) /
                     static_cast<double>(RefStarPositions.size()));
    // The field: each star located where the registration puts it, and fitted.
    std::vector<TFieldStarSample> located(field.size());
    locateMs.push_back(CoreMs([&] {
      for (std::size_t i = 0; i < field.size(); ++i) {
        const TPointF at = moved(field[i].X, field[i].Y);
        LocateFieldStar(Work, at.X, at.Y, static_cast<int>(FieldWindowLimit), located[i]);
      }
    }));
    fitMs.push_back(CoreMs([&] {
      for (const TFieldStarSample &at : located)
        if (at.Found)
          (void)MeasureStarSignal(Work, at.X, at.Y);
    }));
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double common = median(lookupMs) + median(locateMs) + median(fitMs), mark = median(markMs);
  std::printf("VOUCHCOST %d x %d (%.1f MP), %zu field stars, one core (processor time), median of %d lights:\n", width,
              height, width * static_cast<double>(height) / 1e6, field.size(), lights);
  std::printf("  warp by grid rows around the stars  %8.2f ms\n", median(rowsMs));
  std::printf("  warp by cells at the stars          %8.2f ms  (%s); grid sized already %.2f ms\n", median(cellsMs),
              same ? "bit for bit the rows' values" : "VALUES DIFFER", median(sizedMs));
  std::printf("  the light's sky noise               %8.2f ms  (measured by the search: looked up %.2f ms)\n",
              median(noiseMs), median(lookupMs));
  std::printf("  field stars located                 %8.2f ms\n", median(locateMs));
  std::printf("  field stars fitted                  %8.2f ms  (%.3f ms a star)\n", median(fitMs),
              median(fitMs) / std::max<double>(1.0, static_cast<double>(field.size())));
  std::printf("  a mark's star signal                %8.2f ms\n", mark);
  std::printf("  per light: one mark %.2f ms, two marks %.2f ms, multipoint (8 marks, warp) %.2f ms\n", common + mark,
              common + 2 * mark, common + 8 * mark + median(sizedMs));
  std::printf("  (once per run: the reference's field stars %.1f ms)\n", referenceMs);
  return same ? 0 : 1;
}

} // namespace quenlith::bench::pipeline
