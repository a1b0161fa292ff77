#pragma once
// The whole-pipeline benchmark's pieces that need no peer: a fixed-seed generator of camera
// frames with known stars, and our run of the same work a user does in the program, driven
// headless through the engine.
//
// The frames (16-bit FITS, numbered as a camera writes them: bias_00001.fit, dark_..., flat_...,
// light_...): a bias with a column pattern and read noise, a dark current with hot pixels, a
// vignetted flat, and lights showing one field of stars, each light shifted (up to
// TPipelineShape::MaxShift pixels) and turned (up to one degree) about the image centre.
// Light 1 is the reference: the stacks lie in its geometry, where the known star positions
// are. Two bright isolated stars are the marks of the star check; a multipoint run marks
// them and the further bright isolated stars of TPipelineTruth::Points.
//
// The night with accidents (AccidentNight) adds what goes wrong under a real sky: thin
// cloud, a satellite trail across a marked star, a light whose field jumped far beyond a
// dither, a light cut off, and a meridian flip that turns the second half of the night by
// 180 degrees about the image centre (TLightState tells what befell each light).
//
// Our run: the master dark, flat and flat dark (the bias frames) by "Sigma"; a batch run
// subtracting the dark (hot pixels repaired) and dividing by the flat; a batch run with step
// 10, two marks set by a scripted star check and the "Sigma" combination.
#include "batch/BatchControl.h"
#include "batch/BatchDialogRules.h"
#include "batch/BatchEngine.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "batch/MasterFrames.h"
#include "batch/ShiftLists.h"
#include "batch/StackFiles.h"
#include "core/BatchGlobals.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "display/StarBox.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"
#include "measure/RegistrationTransforms.h"
#include "measure/StarFit.h"
#include "support/batch_engine_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace quenlith::bench::pipeline {

namespace fs = std::filesystem;

struct TPipelineShape {
  int Width = 4656;
  int Height = 3520;
  int Lights = 30;
  int Calibration = 10; // bias, dark and flat frames each
  double MaxShift = 50; // pixels, scaled down for small frames
  double MaxAngle = 1;  // degrees
  unsigned Seed = 2026;
  // What a real night adds (RealisticNight sets them; off, the frames stay the clean ones):
  bool GrowingRotation = false; // the field turns from 0 at light 1 to MaxAngle at the last
  double FlatSpread = 0;        // flat frame levels from 1 - FlatSpread to 1 + FlatSpread
  int CosmicRays = 0;           // hits per light at 4656 x 3520, scaled by the area
  bool HitsBesideMarks = false; // every third later light: a hit 1.8 x a marked star's peak 3-5 px beside it
  bool Trail = false;           // a satellite trail across the middle light
  bool Accidents = false;       // the night with accidents (AccidentNight sets it; at least 12 lights)
  bool RandomAccidents = false; // the accidents drawn from the seed (RandomAccidentNight sets it)
  // What real optics and cameras add to the nights drawn from a seed (RealNight sets them; each
  // figure drawn from the seed where the night's kind asks for it):
  double Distortion = 0;      // camera-fixed radial distortion: r -> r (1 + Distortion r^2 / r_corner^2)
  bool Mosaic = false;        // raw RGGB frames, red 0.45 and blue 0.7 of green, not balanced
  double LightHotPixels = 0;  // share of the pixels hot in every light and unknown to the master dark
  bool BlockHits = false;     // cosmic rays inside the multipoint blocks, about 30 px from their stars
  int SparseStars = 0;        // > 0: the field holds only this many stars (the marks among them)
  std::string Scene;          // a real frame the lights show (8-bit pictures keep their clipped tops)
  std::string Real;           // the kind of RealNight: its figures are drawn from each seed
};

// The night an astronomer brings home: cosmic-ray hits (some beside the stars the user
// marks), hot pixels, flats whose levels differ by +-1 %, a satellite trail, and either
// sub-pixel dithers without rotation or a field rotation growing to 2 degrees.
inline void RealisticNight(TPipelineShape &shape, bool rotated) {
  shape.FlatSpread = 0.01;
  shape.CosmicRays = 200;
  shape.HitsBesideMarks = true;
  shape.Trail = true;
  shape.GrowingRotation = rotated;
  shape.MaxAngle = rotated ? 2 : 0;
}

// The realistic night of dithers, and on it: a light under thin cloud (15 % of the stars'
// flux under a sky three times brighter), one at half the flux under that sky, a satellite
// trail 1 px beside a marked star, a re-pointing (one light's field jumped by several mark
// rectangles), a light cut off below the middle (the rest of its rows empty), with enough
// lights one more under thin cloud at 10 % of the flux; these lie in the first half of the
// night, between clear lights where there is room. Then the meridian flip: the second half
// of the night is turned by 180 degrees about the image centre. The marks lie off the point
// symmetry, so that the turned lights show other stars where the marks were, and two stars
// of the field lie where a turned light shows them exactly at the places of the marks: at the
// marks' distance, but with another ratio of their fluxes (the worst a turned field can do).
inline void AccidentNight(TPipelineShape &shape) {
  RealisticNight(shape, false);
  shape.Accidents = true;
}

// The nights with accidents drawn from the seed: the realistic night of dithers (hits, hot
// pixels, flats of levels 1 % apart, a trail across the middle light), the marks and six more
// multipoint stars at places of the seed's choosing, and on some lights, drawn at random:
// thin cloud (10-50 % of the flux, the sky 1.5-3x), a satellite trail across a mark, a
// cosmic-ray hit or a hot pixel 3-8 px beside a mark, a re-pointing (40-300 px), a vertical
// scale change (differential refraction, 1.6e-3 or 3e-3). Over the whole night, each by the
// seed: a meridian flip (from a light near the middle on, turned by 178-180 degrees), focus
// drift (stars widening to 1.4-1.8x, on a curved field their widths change unlike at the
// centre and at the edges), and one mark faint (peak 4-25x the sky's noise) or saturated
// (clipped in the raw frames; the calibration leaves its top uneven).
inline void RandomAccidentNight(TPipelineShape &shape) {
  RealisticNight(shape, false);
  shape.HitsBesideMarks = false; // the hits beside marks are accidents of their own here
  shape.RandomAccidents = true;
}

// The real frames of Debian's packages that nights are made from (python3-ccdproc: a CCD
// frame of a 1 m telescope with five stars; python3-skimage: the Hubble deep field as an
// 8-bit picture, its two bright stars clipped at 255).
inline const char *const CcdFrameFile = "/usr/lib/python3/dist-packages/ccdproc/tests/data/a8280271.fits";
inline const char *const HubbleFile = "/usr/lib/python3/dist-packages/skimage/data/hubble_deep_field.jpg";

// The kinds of night that real optics and cameras make, each on top of the night drawn from
// the seed (RandomAccidentNight), its figures drawn from the seed:
//   distortion  camera-fixed radial distortion, the image scale at the corners 1-2 % off the
//               centre's, dithers of 60-120 px (at 4656 x 3520, the same share of smaller frames);
//   rotator     a field rotator: the field turns from 0 to 0.2-1.5 degrees over the night;
//   mosaic      raw RGGB frames (red 0.45, blue 0.7 of green), not balanced;
//   hot-pixels  0.3 % of the pixels hot in every light, the master dark does not know them;
//   block-hits  cosmic rays inside the multipoint blocks, about 30 px from their stars;
//   sparse      a field of five stars;
//   ccd-frame   the real CCD frame (five stars, two of them inside the marks' reach; cosmic
//               rays in its sky) with known shifts, turns of 0.1-0.3 degrees and the camera's
//               distortion;
//   hubble      the Hubble picture (its bright stars clipped at 255), the same.
// False for a kind not known.
inline bool RealNight(TPipelineShape &shape, const std::string &kind) {
  static const char *const Kinds[] = {"distortion", "rotator", "mosaic", "hot-pixels",
                                      "block-hits", "sparse",  "ccd-frame", "hubble"};
  if (std::find(std::begin(Kinds), std::end(Kinds), kind) == std::end(Kinds))
    return false;
  RandomAccidentNight(shape);
  shape.Real = kind;
  shape.Mosaic = kind == "mosaic";
  shape.LightHotPixels = kind == "hot-pixels" ? 0.003 : 0;
  shape.BlockHits = kind == "block-hits";
  shape.SparseStars = kind == "sparse" ? 5 : 0;
  shape.Scene = kind == "ccd-frame" ? CcdFrameFile : kind == "hubble" ? HubbleFile : "";
  return true;
}

// What befell a light (TPipelineTruth::Lights).
enum class TAccident {
  None,
  ThinCloud,
  TrailOverMark,
  Repointed,
  CutOff,
  Turned,
  HitBesideMark,      // a cosmic-ray hit 3-8 px beside a mark
  HotPixelBesideMark, // a hot pixel the master dark does not know, 3-8 px beside a mark
  FaintMark,          // the whole night: a mark 4-25x the sky's noise
  SaturatedMark,      // the whole night: a mark clipped in the raw frames
  FocusDrift,         // the stars wider than on the reference (1.4-1.8x)
  Refraction,         // a vertical scale change
  HitInBlock,         // a cosmic-ray hit inside a multipoint block, 20-40 px from its star
};

inline unsigned AccidentBit(TAccident a) {
  return a == TAccident::None ? 0u : 1u << static_cast<unsigned>(a);
}

struct TLightState {
  TAccident Accident = TAccident::None;
  bool Turned = false; // after the meridian flip
  double Flux = 1;     // the share of the stars' flux that comes through
  double Sky = 1;      // the sky's level against a clear night
  int CutRow = -1;     // rows from this one on are empty (0 ADU); -1: the whole frame
  std::string What;    // for the report, "clear" when nothing befell it
  unsigned Kinds = 0;  // every accident of the light (AccidentBit), the night's included
  double Focus = 1;    // the stars' width at the centre against the reference's
  double Curve = 0;    // added to the night's curvature of the field (TPipelineTruth::Curvature)
  int Mark = 0;        // the multipoint star (0, 1: the marks) a trail or a hit is beside
  double TrailAngle = 0, TrailOffset = 0, TrailPeak = 0; // a trail across Mark (radians, px, ADU)
  bool Has(TAccident a) const { return (Kinds & AccidentBit(a)) != 0 || Accident == a; }
};

// A cosmic-ray hit: Length pixels from (X, Y) in steps (Dx, Dy), each Value ADU above the frame.
struct THit {
  int X = 0, Y = 0, Dx = 0, Dy = 0, Length = 1;
  float Value = 0;
};

struct TStar {
  double X = 0, Y = 0, Peak = 0;
};

// Light i shows the sky point s at R(Angle) (s - c) + c + (Dx, Dy), c the image centre.
// With ScaleY the light's rows are then spread about the centre row by 1 + ScaleY.
struct TMotion {
  double Dx = 0, Dy = 0, Angle = 0; // radians
  double ScaleY = 0;
};

// Levels of the camera model (ADU, one electron per ADU).
inline constexpr double BiasLevel = 400, ReadNoise = 8, DarkCurrent = 40, SkyLevel = 500, FlatLevel = 22000;
inline constexpr double StarSigma = 1.7; // FWHM 4.0 pixels
inline constexpr double MarkPeak = 25000;

struct TPipelineTruth {
  TPipelineShape Shape;
  std::vector<TStar> Stars; // the field, marks included, in light 1's geometry
  TStar Marks[2];
  std::vector<TStar> Points;       // the marks of a multipoint run: the two marks and further bright stars
  std::vector<TLightState> Lights; // per light: what befell it
  int MarkHalf = 150;              // half size of the star check's rectangles
  std::vector<TMotion> Motions;
  std::vector<float> Bias, Dark; // the fixed patterns: bias level, dark current (hot pixels)
  std::vector<float> Vignetting;
  std::vector<std::vector<THit>> Hits; // per light
  std::vector<THit> MarkHits;          // the hits placed beside a marked star, Length holds the light
  double Curvature = 0;                // the stars' width at the corners against the centre's, minus 1
  int OddMark = -1;                    // the mark (0, 1) that is faint or saturated all night; -1: none
  TAccident OddKind = TAccident::None; // FaintMark or SaturatedMark
  // A real frame the lights show (TPipelineShape::Scene): electrons above its sky, in the
  // sky's geometry, SceneWidth x SceneHeight.
  std::vector<float> Scene;
  int SceneWidth = 0, SceneHeight = 0;
  // Hot pixels of the lights that the master dark does not know: pixel index, electrons.
  std::vector<std::pair<std::size_t, float>> LightHot;
  double Fwhm() const { return 2 * std::sqrt(2 * std::log(2.0)) * StarSigma; }
  // The camera's radial distortion (the same on every light): the point the optics put at
  // distance r from the centre lies at r (1 + Distortion r^2 / r_corner^2).
  double DistortionAt(double x, double y) const {
    const double cx = 0.5 * (Shape.Width - 1), cy = 0.5 * (Shape.Height - 1);
    return 1 + Shape.Distortion * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (cx * cx + cy * cy);
  }
  TStar InLight(int light, const TStar &s) const {
    const TMotion &m = Motions[static_cast<std::size_t>(light)];
    const double cx = 0.5 * (Shape.Width - 1), cy = 0.5 * (Shape.Height - 1);
    const double c = std::cos(m.Angle), sn = std::sin(m.Angle);
    const double x = s.X - cx, y = s.Y - cy;
    TStar p{c * x - sn * y + cx + m.Dx, sn * x + c * y + cy + m.Dy, s.Peak};
    if (m.ScaleY != 0)
      p.Y = cy + (p.Y - cy) * (1 + m.ScaleY);
    if (Shape.Distortion != 0) {
      const double f = DistortionAt(p.X, p.Y);
      p.X = cx + (p.X - cx) * f;
      p.Y = cy + (p.Y - cy) * f;
    }
    return p;
  }
  // The sky point (light 1's geometry; with distortion the undistorted one) that light shows
  // at (x, y).
  TStar FromLight(int light, double x, double y) const {
    const TMotion &m = Motions[static_cast<std::size_t>(light)];
    const double cx = 0.5 * (Shape.Width - 1), cy = 0.5 * (Shape.Height - 1);
    const double c = std::cos(m.Angle), sn = std::sin(m.Angle);
    if (Shape.Distortion != 0) {
      // The undistorted point, by fixed-point steps (the distortion is a few per cent).
      double ux = x, uy = y;
      for (int k = 0; k < 8; ++k) {
        const double f = DistortionAt(ux, uy);
        ux = cx + (x - cx) / f;
        uy = cy + (y - cy) / f;
      }
      x = ux;
      y = uy;
    }
    if (m.ScaleY != 0)
      y = cy + (y - cy) / (1 + m.ScaleY);
    const double u = x - cx - m.Dx, v = y - cy - m.Dy;
    return {c * u + sn * v + cx, -sn * u + c * v + cy, 0};
  }
  // The Gaussian sigma of a star at (x, y) of light (its focus and the field's curvature).
  double SigmaAt(int light, double x, double y) const {
    const TLightState &l = Lights[static_cast<std::size_t>(light)];
    const double cx = 0.5 * (Shape.Width - 1), cy = 0.5 * (Shape.Height - 1);
    const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (cx * cx + cy * cy);
    return StarSigma * l.Focus * (1 + (Curvature + l.Curve) * r2);
  }
  // The level of flat frame index (0-based) relative to the mean.
  double FlatFactor(int index) const {
    const int n = Shape.Calibration;
    return n > 1 ? 1 + Shape.FlatSpread * (2.0 * index / (n - 1) - 1) : 1;
  }
  double VignettingAt(double x, double y) const {
    const double cx = 0.5 * (Shape.Width - 1), cy = 0.5 * (Shape.Height - 1);
    return 1 - 0.35 * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (cx * cx + cy * cy);
  }
};

inline double Uniform(std::mt19937_64 &rng, double a, double b) {
  return a + (b - a) * std::uniform_real_distribution<double>(0, 1)(rng);
}

// The sky's noise in a raw light at (x, y) (ADU: sky and dark current shot noise, read noise).
inline double SkyNoiseAt(const TPipelineTruth &t, double x, double y) {
  return std::sqrt(t.VignettingAt(x, y) * SkyLevel + DarkCurrent + ReadNoise * ReadNoise);
}

// The marks and six more multipoint stars at places of the seed's choosing (inside the
// central 60 %, far enough apart for their rectangles), one mark faint or saturated on some
// nights.
inline void PlaceRandomMarks(TPipelineTruth &t, std::mt19937_64 &acc) {
  const int w = t.Shape.Width, h = t.Shape.Height;
  t.Points.clear();
  const double apart = 2.4 * t.MarkHalf;
  for (int tries = 0; t.Points.size() < 8 && tries < 100000; ++tries) {
    const std::size_t k = t.Points.size();
    // The first mark left of the centre, the second right of it.
    const double x0 = k == 0 ? 0.2 : k == 1 ? 0.55 : 0.2, x1 = k == 0 ? 0.45 : 0.8;
    const TStar p{Uniform(acc, x0, x1) * w, Uniform(acc, 0.2, 0.8) * h,
                  (k < 2 ? (k == 0 ? 1.0 : 0.8) : Uniform(acc, 0.5, 0.8)) * MarkPeak};
    bool free = true;
    for (const TStar &q : t.Points)
      free = free && std::hypot(p.X - q.X, p.Y - q.Y) > apart;
    if (free)
      t.Points.push_back(p);
  }
  const int odd = static_cast<int>(acc() % 3); // 0 none, 1 faint, 2 saturated
  if (odd > 0) {
    t.OddMark = static_cast<int>(acc() % 2);
    TStar &m = t.Points[static_cast<std::size_t>(t.OddMark)];
    const double v = t.VignettingAt(m.X, m.Y);
    if (odd == 1) {
      t.OddKind = TAccident::FaintMark;
      m.Peak = Uniform(acc, 4, 25) * SkyNoiseAt(t, m.X, m.Y) / v;
    } else {
      t.OddKind = TAccident::SaturatedMark;
      m.Peak = Uniform(acc, 70000, 110000) / v;
    }
  }
  t.Marks[0] = t.Points[0];
  t.Marks[1] = t.Points[1];
  t.Stars = t.Points;
}

// The accidents of the lights, drawn from the seed (RandomAccidentNight).
inline void DrawRandomAccidents(TPipelineTruth &t, std::mt19937_64 &acc) {
  const int n = t.Shape.Lights;
  const auto light = [&](int i) -> TLightState & { return t.Lights[static_cast<std::size_t>(i)]; };
  const auto motion = [&](int i) -> TMotion & { return t.Motions[static_cast<std::size_t>(i)]; };
  std::vector<std::vector<std::string>> what(static_cast<std::size_t>(n));
  const auto befall = [&](int i, TAccident a, const std::string &text) {
    TLightState &l = light(i);
    if (l.Accident == TAccident::None)
      l.Accident = a;
    l.Kinds |= AccidentBit(a);
    what[static_cast<std::size_t>(i)].push_back(text);
  };
  char text[160];
  // The whole night: a mark faint or saturated.
  if (t.OddMark >= 0) {
    const TStar &m = t.Points[static_cast<std::size_t>(t.OddMark)];
    for (int i = 0; i < n; ++i)
      light(i).Kinds |= AccidentBit(t.OddKind);
    if (t.OddKind == TAccident::FaintMark)
      std::snprintf(text, sizeof text, "mark %d faint (%.1fx the noise)", t.OddMark + 1,
                    m.Peak * t.VignettingAt(m.X, m.Y) / SkyNoiseAt(t, m.X, m.Y));
    else
      std::snprintf(text, sizeof text, "mark %d saturated (%.0f ADU unclipped)", t.OddMark + 1,
                    m.Peak * t.VignettingAt(m.X, m.Y));
    what[0].push_back(text);
  }
  // A meridian flip from a light near the middle on.
  if (Uniform(acc, 0, 1) < 0.6) {
    const int flip = std::clamp(static_cast<int>(std::lround(n / 2.0 + Uniform(acc, -1, 1) * n / 6.0)), 2, n - 1);
    const double turn = Uniform(acc, 178, 180), sign = acc() % 2 ? 1 : -1;
    for (int i = flip; i < n; ++i) {
      light(i).Turned = true;
      motion(i).Angle += sign * turn * std::numbers::pi / 180;
      std::snprintf(text, sizeof text, "flip %+.1f deg", sign * turn);
      befall(i, TAccident::Turned, text);
    }
  }
  // A curved field; focus drifting from a light on.
  if (Uniform(acc, 0, 1) < 0.5)
    t.Curvature = Uniform(acc, 0.3, 0.6);
  if (Uniform(acc, 0, 1) < 0.5) {
    const int from = std::clamp(static_cast<int>(std::lround(Uniform(acc, n / 3.0, 2 * n / 3.0))), 1, n - 1);
    const double top = Uniform(acc, 1.4, 1.8), edge = Uniform(acc, 0.5, 1.0);
    for (int i = from; i < n; ++i) {
      const double share = static_cast<double>(i - from + 1) / (n - from);
      TLightState &l = light(i);
      l.Focus = 1.4 + (top - 1.4) * share;
      // On a curved field the edge widens less than the centre.
      l.Curve = -t.Curvature * edge * share;
      std::snprintf(text, sizeof text, "focus %.2fx%s", l.Focus, t.Curvature > 0 ? " (curved field)" : "");
      befall(i, TAccident::FocusDrift, text);
    }
  }
  // Accidents of single lights, each on a light of its own.
  std::vector<TAccident> deck = {TAccident::ThinCloud,          TAccident::TrailOverMark, TAccident::HitBesideMark,
                                 TAccident::HotPixelBesideMark, TAccident::Repointed,     TAccident::Refraction,
                                 TAccident::Refraction};
  std::shuffle(deck.begin(), deck.end(), acc);
  std::vector<int> lights;
  for (int i = 1; i < n; ++i)
    lights.push_back(i);
  std::shuffle(lights.begin(), lights.end(), acc);
  const std::size_t count = std::min({deck.size(), lights.size(), static_cast<std::size_t>(std::max(3, n / 3))});
  int refractions = 0;
  const auto besideWhich = [&]() {
    const bool marked = Uniform(acc, 0, 1) < 0.7 || t.Points.size() <= 2; // a field of two stars: a mark
    return marked ? static_cast<int>(acc() % 2) : 2 + static_cast<int>(acc() % (t.Points.size() - 2));
  };
  // Motions first, then what is placed beside the stars where the motions put them.
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t k = 0; k < count; ++k) {
      const int i = lights[k];
      TLightState &l = light(i);
      const TAccident a = deck[k];
      const bool moves = a == TAccident::Repointed || a == TAccident::Refraction;
      if (moves != (pass == 0))
        continue;
      switch (a) {
      case TAccident::ThinCloud:
        l.Flux = Uniform(acc, 0.1, 0.5);
        l.Sky = Uniform(acc, 1.5, 3);
        std::snprintf(text, sizeof text, "cloud %.0f %% flux, sky %.1fx", 100 * l.Flux, l.Sky);
        break;
      case TAccident::TrailOverMark:
        l.Mark = besideWhich();
        l.TrailAngle = Uniform(acc, -55, 55) * std::numbers::pi / 180;
        l.TrailOffset = Uniform(acc, 0, 2);
        l.TrailPeak = Uniform(acc, 2000, 8000);
        std::snprintf(text, sizeof text, "trail %.1f px by star %d", l.TrailOffset, l.Mark + 1);
        break;
      case TAccident::HitBesideMark:
      case TAccident::HotPixelBesideMark: {
        l.Mark = besideWhich();
        const TStar &m = t.Points[static_cast<std::size_t>(l.Mark)];
        const TStar at = t.InLight(i, m);
        const double d = Uniform(acc, 3, 8), angle = Uniform(acc, 0, 2 * std::numbers::pi);
        const double top = t.VignettingAt(at.X, at.Y) * std::min(m.Peak, 60000.0) * l.Flux;
        THit hit;
        hit.X = std::clamp(static_cast<int>(std::lround(at.X + d * std::cos(angle))), 0, t.Shape.Width - 1);
        hit.Y = std::clamp(static_cast<int>(std::lround(at.Y + d * std::sin(angle))), 0, t.Shape.Height - 1);
        const bool ray = a == TAccident::HitBesideMark;
        hit.Value = static_cast<float>(std::max(ray ? 2000.0 : 800.0, top * (ray ? Uniform(acc, 0.8, 2.5)
                                                                               : Uniform(acc, 0.2, 0.8))));
        t.Hits[static_cast<std::size_t>(i)].push_back(hit);
        THit record = hit;
        record.Length = i;
        t.MarkHits.push_back(record);
        std::snprintf(text, sizeof text, "%s %.1f px by star %d", ray ? "hit" : "hot pixel",
                      std::hypot(hit.X - at.X, hit.Y - at.Y), l.Mark + 1);
        break;
      }
      case TAccident::Repointed: {
        const double r = Uniform(acc, 40, 300), angle = Uniform(acc, 0, 2 * std::numbers::pi);
        motion(i).Dx += r * std::cos(angle);
        motion(i).Dy += r * std::sin(angle);
        std::snprintf(text, sizeof text, "re-pointed %.0f px", r);
        break;
      }
      case TAccident::Refraction:
        motion(i).ScaleY = refractions++ == 0 ? 1.6e-3 : 3e-3;
        std::snprintf(text, sizeof text, "scale y %+.1e", motion(i).ScaleY);
        break;
      default:
        break;
      }
      befall(i, a, text);
    }
  for (int i = 0; i < n; ++i) {
    std::string joined;
    for (const std::string &part : what[static_cast<std::size_t>(i)])
      joined += (joined.empty() ? "" : ", ") + part;
    if (!joined.empty())
      light(i).What = i == 0 ? "reference, " + joined : joined;
  }
}

// The frame in file as the mean of its planes (up to three), w x h. False when it cannot be
// read.
inline bool ReadSceneFrame(const std::string &file, std::vector<float> &frame, int &w, int &h) {
  const int slot = FindFreeSlot();
  if (slot < 1 || !LoadImageFile(slot, file))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int planes = std::max(1, std::min(img.PlaneCount, 3));
  w = img.Width;
  h = img.Height;
  frame.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0.0f);
  for (int p = 1; p <= planes; ++p)
    for (std::size_t k = 0; k < frame.size(); ++k)
      frame[k] += img.Planes[static_cast<std::size_t>(p)][k] / static_cast<float>(planes);
  FreeSlot(slot);
  return true;
}

// A frame's sky (its median) and noise (1.4826 times the median absolute deviation).
inline void SceneSkyAndNoise(const std::vector<float> &frame, float &sky, float &noise) {
  std::vector<float> values = frame;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  sky = *middle;
  for (float &v : values)
    v = std::fabs(v - sky);
  std::nth_element(values.begin(), middle, values.end());
  noise = 1.4826f * *middle;
}

// Takes the cosmic rays a camera's frame recorded out of it (w x h, sky level sky, noise
// noise): every group of pixels 5 sigma or more above the sky that is sharp (a spot whose
// light sits in the 3 x 3 about its brightest pixel, or a thin track) and holds its light in
// its own pixels (within 1 px of them 80 % or more of the light within 3 px; a star spreads
// its light beyond its bright pixels) is set to the local sky, the median of the ring 4-6 px
// about the group. Returns how many groups it took out.
inline int CleanSceneHits(std::vector<float> &frame, int w, int h, float sky, float noise) {
  const auto index = [w](int x, int y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
  };
  std::vector<int> group(frame.size(), 0);
  int cleaned = 0, label = 0;
  for (int y0 = 0; y0 < h; ++y0)
    for (int x0 = 0; x0 < w; ++x0) {
      if (group[index(x0, y0)] != 0 || !(frame[index(x0, y0)] >= sky + 5 * noise))
        continue;
      ++label;
      std::vector<std::pair<int, int>> pixels{{x0, y0}};
      group[index(x0, y0)] = label;
      for (std::size_t k = 0; k < pixels.size(); ++k)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int x = pixels[k].first + dx, y = pixels[k].second + dy;
            if (x >= 0 && y >= 0 && x < w && y < h && group[index(x, y)] == 0 && frame[index(x, y)] >= sky + 5 * noise) {
              group[index(x, y)] = label;
              pixels.emplace_back(x, y);
            }
          }
      // The distance of the pixels about the group from it (Chebyshev, up to 6 px).
      int left = w, right = 0, top = h, bottom = 0;
      for (const auto &[x, y] : pixels) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
      const int bx0 = std::max(0, left - 6), bx1 = std::min(w - 1, right + 6);
      const int by0 = std::max(0, top - 6), by1 = std::min(h - 1, bottom + 6);
      const int bw = bx1 - bx0 + 1;
      std::vector<int> distance(static_cast<std::size_t>(bw) * static_cast<std::size_t>(by1 - by0 + 1), 7);
      for (const auto &[px, py] : pixels)
        for (int y = std::max(by0, py - 6); y <= std::min(by1, py + 6); ++y)
          for (int x = std::max(bx0, px - 6); x <= std::min(bx1, px + 6); ++x) {
            int &d = distance[static_cast<std::size_t>(y - by0) * static_cast<std::size_t>(bw) +
                              static_cast<std::size_t>(x - bx0)];
            d = std::min(d, std::max(std::abs(x - px), std::abs(y - py)));
          }
      std::vector<float> ring;
      for (int y = by0; y <= by1; ++y)
        for (int x = bx0; x <= bx1; ++x) {
          const int d = distance[static_cast<std::size_t>(y - by0) * static_cast<std::size_t>(bw) +
                                 static_cast<std::size_t>(x - bx0)];
          if (d >= 4 && d <= 6)
            ring.push_back(frame[index(x, y)]);
        }
      if (ring.empty())
        continue;
      std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2), ring.end());
      const float local = ring[ring.size() / 2];
      double near = 0, around = 0;
      for (int y = by0; y <= by1; ++y)
        for (int x = bx0; x <= bx1; ++x) {
          const int d = distance[static_cast<std::size_t>(y - by0) * static_cast<std::size_t>(bw) +
                                 static_cast<std::size_t>(x - bx0)];
          const double v = frame[index(x, y)] - local;
          near += d <= 1 ? v : 0;
          around += d <= 3 ? v : 0;
        }
      if (!(around > 0) || near < 0.8 * around)
        continue; // light beyond the group: a star's
      // Sharp: a spot (its brightest pixel's 3 x 3 holds 80 % of the 7 x 7 about it) or a
      // thin track (the group's light under 0.7 px across its narrow axis).
      int peakX = x0, peakY = y0;
      double sum = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      for (const auto &[x, y] : pixels) {
        if (frame[index(x, y)] > frame[index(peakX, peakY)]) {
          peakX = x;
          peakY = y;
        }
        const double v = frame[index(x, y)] - local;
        sum += v;
        sx += v * x;
        sy += v * y;
        sxx += v * x * x;
        syy += v * y * y;
        sxy += v * x * y;
      }
      const double mx = sx / sum, my = sy / sum;
      const double xx = sxx / sum - mx * mx, yy = syy / sum - my * my, xy = sxy / sum - mx * my;
      const double narrow = 0.5 * (xx + yy) - std::sqrt(0.25 * (xx - yy) * (xx - yy) + xy * xy);
      double core = 0, box = 0;
      for (int y = std::max(0, peakY - 3); y <= std::min(h - 1, peakY + 3); ++y)
        for (int x = std::max(0, peakX - 3); x <= std::min(w - 1, peakX + 3); ++x) {
          const double v = frame[index(x, y)] - local;
          box += v;
          core += std::abs(x - peakX) <= 1 && std::abs(y - peakY) <= 1 ? v : 0;
        }
      if (!(box > 0 && core >= 0.8 * box) && !(narrow < 0.5))
        continue; // a star's top
      for (int y = by0; y <= by1; ++y)
        for (int x = bx0; x <= bx1; ++x)
          if (distance[static_cast<std::size_t>(y - by0) * static_cast<std::size_t>(bw) +
                       static_cast<std::size_t>(x - bx0)] <= 1)
            frame[index(x, y)] = local;
      ++cleaned;
    }
  return cleaned;
}

// A real frame as the field the lights show (t.Scene): the mean of its planes above its
// median, in electrons (an 8-bit picture 100 per step, so that its clipped tops stay clipped;
// a camera's frame its brightest star at 25000); the frame's size becomes the night's. False
// when it cannot be read.
inline bool LoadScene(TPipelineTruth &t) {
  int w = 0, h = 0;
  if (!ReadSceneFrame(t.Shape.Scene, t.Scene, w, h))
    return false;
  float median = 0, noise = 0;
  SceneSkyAndNoise(t.Scene, median, noise);
  // A night's cosmic rays differ from light to light: the ones a camera's frame recorded are
  // not its field's and leave it (an 8-bit picture is a finished one, its hits long gone;
  // its compact stars are as sharp as hits).
  if (*std::max_element(t.Scene.begin(), t.Scene.end()) > 255.5f)
    CleanSceneHits(t.Scene, w, h, median, noise);
  const float top = *std::max_element(t.Scene.begin(), t.Scene.end());
  const double scale = top <= 255.5f ? 100.0 : 25000.0 / std::max(1.0f, top - median);
  // The frame's own noise would move with its stars and, resampled light by light, shift
  // their centres by tenths of a pixel: only what stands 3 sigma above the sky is kept (each
  // light adds its own noise).
  const float cut = 3 * noise;
  for (float &v : t.Scene)
    v = static_cast<float>(std::max(0.0f, v - median - cut) * scale);
  t.SceneWidth = w;
  t.SceneHeight = h;
  t.Shape.Width = w;
  t.Shape.Height = h;
  return true;
}

// Whether the scene's light about (x, y) is a star's, as a user would see it: spread beyond
// the 3 x 3 core (a fifth of the 7 x 7 sum outside it or more) and round (the 7 x 7 second
// moments' smaller axis at least half the larger). A cosmic ray baked into a real frame's sky
// holds nearly all its light in one or two pixels, or lies along a line. (x, y) at least
// 3 px inside the scene.
inline bool SceneStarAt(const TPipelineTruth &t, int x, int y) {
  double sum = 0, core = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx) {
      const double v = t.Scene[static_cast<std::size_t>(y + dy) * static_cast<std::size_t>(t.SceneWidth) +
                               static_cast<std::size_t>(x + dx)];
      sum += v;
      core += std::abs(dx) <= 1 && std::abs(dy) <= 1 ? v : 0;
      sx += v * dx;
      sy += v * dy;
      sxx += v * dx * dx;
      syy += v * dy * dy;
      sxy += v * dx * dy;
    }
  if (!(sum > 0) || core > 0.8 * sum)
    return false;
  const double mx = sx / sum, my = sy / sum;
  const double xx = sxx / sum - mx * mx, yy = syy / sum - my * my, xy = sxy / sum - mx * my;
  const double half = 0.5 * (xx + yy), spread = std::sqrt(std::max(0.0, 0.25 * (xx - yy) * (xx - yy) + xy * xy));
  return half - spread >= 0.5 * (half + spread);
}

// The scene's stars for the marks: local peaks of the 3 x 3 sums far above the noise whose
// light is a star's (SceneStarAt), the brightest first, inside the part every light shows and
// apart as the marks' rectangles need (up to eight; the first two are the marks). A frame
// with fewer stars gets fewer points: the multipoint runs that need more are not a user's
// choice there and are left out. A faint mark is named as on the drawn nights.
inline void PlaceSceneMarks(TPipelineTruth &t) {
  const int w = t.SceneWidth, h = t.SceneHeight;
  const auto at = [&](int x, int y) {
    return t.Scene[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
  };
  std::vector<float> deviations;
  for (const float v : t.Scene)
    deviations.push_back(std::fabs(v));
  std::nth_element(deviations.begin(), deviations.begin() + static_cast<std::ptrdiff_t>(deviations.size() / 2),
                   deviations.end());
  const double noise = std::max(1.0, 1.4826 * deviations[deviations.size() / 2]);
  const int margin = t.MarkHalf + static_cast<int>(std::ceil(t.Shape.MaxShift + 120 * w / 4656.0)) + 6;
  std::vector<float> sums(t.Scene.size(), 0.0f);
  for (int y = 1; y + 1 < h; ++y)
    for (int x = 1; x + 1 < w; ++x) {
      float sum = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          sum += at(x + dx, y + dy);
      sums[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = sum;
    }
  std::vector<TStar> peaks;
  for (int y = margin; y < h - margin; ++y)
    for (int x = margin; x < w - margin; ++x) {
      const std::size_t k = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      if (sums[k] < 9 * 20 * noise)
        continue;
      bool peak = true;
      for (int dy = -3; dy <= 3 && peak; ++dy)
        for (int dx = -3; dx <= 3 && peak; ++dx) {
          const float o = sums[k + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(dy) * w + dx)];
          // A flat (clipped) top counts once: at its first pixel in reading order.
          peak = (dy < 0 || (dy == 0 && dx < 0)) ? o < sums[k] : o <= sums[k];
        }
      if (peak)
        peaks.push_back({static_cast<double>(x), static_cast<double>(y), at(x, y)});
    }
  std::sort(peaks.begin(), peaks.end(), [](const TStar &a, const TStar &b) { return a.Peak > b.Peak; });
  t.Points.clear();
  for (const TStar &p : peaks) {
    if (!SceneStarAt(t, static_cast<int>(p.X), static_cast<int>(p.Y)))
      continue;
    bool apart = true;
    for (const TStar &q : t.Points)
      apart = apart && std::hypot(p.X - q.X, p.Y - q.Y) > 2.4 * t.MarkHalf;
    if (apart)
      t.Points.push_back(p);
    if (t.Points.size() >= 8)
      break;
  }
  while (t.Points.size() < 2) // a frame without two stars: marks where the user would still set them
    t.Points.push_back({0.3 * w + 0.4 * w * static_cast<double>(t.Points.size()), 0.5 * h, 0});
  t.Marks[0] = t.Points[0];
  t.Marks[1] = t.Points[1];
  // A mark under 25x the sky's noise is the night's faint mark, as on the drawn nights (the
  // fainter of the two where both are).
  double faintest = 25;
  for (int k = 0; k < 2; ++k) {
    const TStar &m = t.Points[static_cast<std::size_t>(k)];
    const double ratio = m.Peak * t.VignettingAt(m.X, m.Y) / SkyNoiseAt(t, m.X, m.Y);
    if (m.Peak > 0 && ratio < faintest) {
      faintest = ratio;
      t.OddMark = k;
      t.OddKind = TAccident::FaintMark;
    }
  }
}

// Electrons of the scene at the sky point (x, y) (bicubic, 0 outside).
inline double SceneAt(const TPipelineTruth &t, double x, double y) {
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  if (x0 < 1 || y0 < 1 || x0 + 2 >= t.SceneWidth || y0 + 2 >= t.SceneHeight)
    return 0;
  const auto kernel = [](double d) {
    d = std::fabs(d);
    return d < 1 ? (1.5 * d - 2.5) * d * d + 1 : d < 2 ? ((-0.5 * d + 2.5) * d - 4) * d + 2 : 0.0;
  };
  double v = 0;
  for (int j = -1; j <= 2; ++j) {
    const double ky = kernel(y - (y0 + j));
    for (int i = -1; i <= 2; ++i)
      v += ky * kernel(x - (x0 + i)) *
           t.Scene[static_cast<std::size_t>(y0 + j) * static_cast<std::size_t>(t.SceneWidth) +
                   static_cast<std::size_t>(x0 + i)];
  }
  return v;
}

// The per-seed figures of a RealNight's kind and what they add to the truth, from a source
// of their own (the nights without a kind stay as they were).
inline void DrawRealKind(TPipelineTruth &t, std::mt19937_64 &real) {
  const std::string &kind = t.Shape.Real;
  const int n = t.Shape.Lights;
  char text[120];
  const auto note = [&](int i, TAccident a, const std::string &what) {
    TLightState &l = t.Lights[static_cast<std::size_t>(i)];
    if (l.Accident == TAccident::None)
      l.Accident = a;
    l.Kinds |= AccidentBit(a);
    l.What = l.What == "clear" ? what : l.What + ", " + what;
  };
  if (kind == "distortion" || !t.Shape.Scene.empty()) {
    // The image scale at the corners 1-2 % off the centre's (1 + 3 Distortion), barrel or pincushion.
    t.Shape.Distortion = Uniform(real, 0.01, 0.02) / 3 * (real() % 2 ? 1 : -1);
    std::snprintf(text, sizeof text, "distortion: scale %+.2f %% at the corners", 300 * t.Shape.Distortion);
    note(0, TAccident::None, text);
  }
  if (kind == "distortion" || !t.Shape.Scene.empty()) {
    // Dithers of 60-120 px at 4656 x 3520, in the same share of the frame (and of the marks'
    // rectangles) on smaller frames.
    const double scale = t.Shape.Width / 4656.0;
    for (int i = 1; i < n; ++i) {
      const double r = Uniform(real, 60, 120) * scale, a = Uniform(real, 0, 2 * std::numbers::pi);
      TMotion &m = t.Motions[static_cast<std::size_t>(i)];
      m.Dx += r * std::cos(a);
      m.Dy += r * std::sin(a);
      // A real frame's lights turned as well (0.1-0.3 degrees either way).
      if (!t.Shape.Scene.empty())
        m.Angle += Uniform(real, 0.1, 0.3) * (real() % 2 ? 1 : -1) * std::numbers::pi / 180;
    }
  }
  if (kind == "rotator") {
    const double top = Uniform(real, 0.2, 1.5) * std::numbers::pi / 180;
    for (int i = 1; i < n; ++i)
      t.Motions[static_cast<std::size_t>(i)].Angle += top * i / std::max(1, n - 1);
    std::snprintf(text, sizeof text, "rotator to %.2f deg", top * 180 / std::numbers::pi);
    note(0, TAccident::None, text);
  }
  if (t.Shape.LightHotPixels > 0) {
    const std::size_t pixels = static_cast<std::size_t>(t.Shape.Width) * static_cast<std::size_t>(t.Shape.Height);
    const std::size_t count = static_cast<std::size_t>(t.Shape.LightHotPixels * static_cast<double>(pixels));
    for (std::size_t k = 0; k < count; ++k)
      t.LightHot.push_back({static_cast<std::size_t>(real() % pixels),
                            static_cast<float>(300 * std::exp(Uniform(real, 0, std::log(60.0))))});
    note(0, TAccident::None, "uncalibrated hot pixels 0.3 %");
  }
  if (t.Shape.BlockHits && t.Points.size() > 2)
    for (int i = 1; i < n; ++i) {
      TLightState &l = t.Lights[static_cast<std::size_t>(i)];
      if (l.Accident != TAccident::None || Uniform(real, 0, 1) > 0.4)
        continue;
      l.Mark = static_cast<int>(real() % t.Points.size());
      const TStar at = t.InLight(i, t.Points[static_cast<std::size_t>(l.Mark)]);
      const double d = Uniform(real, 0.13, 0.27) * t.MarkHalf, a = Uniform(real, 0, 2 * std::numbers::pi);
      THit hit;
      hit.X = std::clamp(static_cast<int>(std::lround(at.X + d * std::cos(a))), 0, t.Shape.Width - 1);
      hit.Y = std::clamp(static_cast<int>(std::lround(at.Y + d * std::sin(a))), 0, t.Shape.Height - 1);
      hit.Dx = 1;
      hit.Length = 1 + static_cast<int>(real() % 3);
      hit.Value = static_cast<float>(Uniform(real, 2000, 20000));
      t.Hits[static_cast<std::size_t>(i)].push_back(hit);
      std::snprintf(text, sizeof text, "hit %.0f px from star %d in its block", d, l.Mark + 1);
      note(i, TAccident::HitInBlock, text);
    }
}

inline TPipelineTruth MakeTruth(const TPipelineShape &shape) {
  TPipelineTruth t;
  t.Shape = shape;
  if (!shape.Scene.empty() && !LoadScene(t))
    t.Shape.Scene.clear();
  const int w = t.Shape.Width, h = t.Shape.Height;
  const double scale = std::min(1.0, w / 4656.0);
  t.Shape.MaxShift = shape.MaxShift * scale;
  t.MarkHalf = std::max(6, static_cast<int>(std::lround(150 * scale)));
  std::mt19937_64 rng(shape.Seed);
  std::uniform_real_distribution<double> u(0, 1);
  // Marks left and right of the centre, far apart for the turn, close enough to stay inside.
  // With accidents the second lies lower, off the point symmetry of the first.
  t.Marks[0] = {0.5 * w - 0.2 * w, 0.5 * h - 0.08 * h, MarkPeak};
  t.Marks[1] = {0.5 * w + 0.2 * w, 0.5 * h + (shape.Accidents ? 0.2 : 0.08) * h, 0.8 * MarkPeak};
  t.Points = {t.Marks[0], t.Marks[1]};
  t.Stars = {t.Marks[0], t.Marks[1]};
  if (shape.Accidents) {
    static constexpr double More[4][3] = {{0.14, 0.78, 0.75}, {0.8, 0.4, 0.6}, {0.55, 0.16, 0.7}, {0.4, 0.7, 0.65}};
    for (const auto &p : More) {
      t.Points.push_back({p[0] * w, p[1] * h, p[2] * MarkPeak});
      t.Stars.push_back(t.Points.back());
    }
    // Where a turned light shows the marks: two stars at the marks' distance, their fluxes
    // in another ratio (0.39 in place of 0.8).
    t.Stars.push_back({w - 1 - t.Marks[0].X, h - 1 - t.Marks[0].Y, 0.9 * MarkPeak});
    t.Stars.push_back({w - 1 - t.Marks[1].X, h - 1 - t.Marks[1].Y, 0.35 * MarkPeak});
  }
  // The nights drawn from the seed have a source of their own.
  std::mt19937_64 acc(shape.Seed * 7919u + 5u);
  if (!t.Shape.Scene.empty()) {
    PlaceSceneMarks(t);
    t.Stars.clear(); // the scene holds the stars
  } else if (shape.RandomAccidents) {
    PlaceRandomMarks(t, acc);
    if (shape.SparseStars > 0 && t.Points.size() > static_cast<std::size_t>(shape.SparseStars))
      t.Points.resize(static_cast<std::size_t>(std::max(2, shape.SparseStars)));
    if (shape.SparseStars > 0)
      t.Stars = t.Points;
  }
  const std::vector<TStar> placed = t.Stars;
  const double keepAway = 2.2 * t.MarkHalf;
  const int count = !t.Shape.Scene.empty() ? 0 : shape.SparseStars > 0 ? static_cast<int>(t.Stars.size()) - 2
                                                                         : std::max(40, w * h / 8000);
  while (t.Shape.Scene.empty() && shape.SparseStars == 0 && static_cast<int>(t.Stars.size()) < count + 2) {
    const TStar s{8 + u(rng) * (w - 16), 8 + u(rng) * (h - 16), 150 * std::exp(u(rng) * std::log(120.0))};
    bool nearMark = false;
    for (const TStar &m : placed)
      nearMark = nearMark || std::hypot(s.X - m.X, s.Y - m.Y) < keepAway;
    if (!nearMark)
      t.Stars.push_back(s);
  }
  t.Motions.resize(static_cast<std::size_t>(shape.Lights));
  for (std::size_t i = 1; i < t.Motions.size(); ++i) {
    t.Motions[i] = {(2 * u(rng) - 1) * t.Shape.MaxShift, (2 * u(rng) - 1) * t.Shape.MaxShift,
                    (2 * u(rng) - 1) * shape.MaxAngle * std::numbers::pi / 180};
    if (shape.GrowingRotation)
      t.Motions[i].Angle = shape.MaxAngle * std::numbers::pi / 180 * static_cast<double>(i) /
                           static_cast<double>(std::max(1, shape.Lights - 1));
  }
  t.Lights.assign(static_cast<std::size_t>(shape.Lights), TLightState{TAccident::None, false, 1, 1, -1, "clear"});
  t.Lights[0].What = "reference";
  if (shape.Accidents) {
    const int half = shape.Lights / 2;
    for (int i = half; i < shape.Lights; ++i) {
      t.Lights[static_cast<std::size_t>(i)] = {
          TAccident::Turned, true, 1, 1, -1, "meridian flip: turned by 180 degrees"};
      t.Motions[static_cast<std::size_t>(i)].Angle += std::numbers::pi;
    }
    char jump[96];
    const double jx = 3.2 * t.MarkHalf, jy = -2.1 * t.MarkHalf;
    std::snprintf(jump, sizeof jump, "re-pointed: the field jumped by %.0f px", std::hypot(jx, jy));
    const TLightState accidents[6] = {
        {TAccident::ThinCloud, false, 0.15, 3, -1, "thin cloud: 15 % of the flux, sky 3x"},
        {TAccident::TrailOverMark, false, 1, 1, -1, "satellite trail 1 px beside mark 1"},
        {TAccident::Repointed, false, 1, 1, -1, jump},
        {TAccident::ThinCloud, false, 0.5, 3, -1, "thin cloud: half the flux, sky 3x"},
        {TAccident::CutOff, false, 1, 1, static_cast<int>(0.55 * h), "cut off: rows below 55 % empty, mark 2 in them"},
        {TAccident::ThinCloud, false, 0.1, 3, -1, "thin cloud: 10 % of the flux, sky 3x"},
    };
    const int room = std::max(0, half - 1), m = std::min(6, room);
    for (int k = 0; k < m; ++k) {
      const int i = 1 + k * room / m;
      t.Lights[static_cast<std::size_t>(i)] = accidents[k];
      if (accidents[k].Accident == TAccident::Repointed) {
        t.Motions[static_cast<std::size_t>(i)].Dx += jx;
        t.Motions[static_cast<std::size_t>(i)].Dy += jy;
      }
    }
  }
  // The hits come from a source of their own: the clean frames stay as they were.
  std::mt19937_64 hitRng(shape.Seed + 17);
  std::uniform_real_distribution<double> h01(0, 1);
  t.Hits.resize(static_cast<std::size_t>(shape.Lights));
  const int hitCount =
      shape.CosmicRays > 0
          ? std::max(10, static_cast<int>(std::lround(shape.CosmicRays * (double(w) * h) / (4656.0 * 3520.0))))
          : 0;
  static constexpr int Steps[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
  for (int i = 0; i < shape.Lights; ++i) {
    std::vector<THit> &hits = t.Hits[static_cast<std::size_t>(i)];
    for (int k = 0; k < hitCount; ++k) {
      THit hit;
      hit.X = std::min(w - 1, static_cast<int>(h01(hitRng) * w));
      hit.Y = std::min(h - 1, static_cast<int>(h01(hitRng) * h));
      const int dir = std::min(7, static_cast<int>(h01(hitRng) * 8));
      hit.Dx = Steps[dir][0];
      hit.Dy = Steps[dir][1];
      hit.Length = h01(hitRng) < 0.3 ? 2 + static_cast<int>(h01(hitRng) * 3) : 1;
      hit.Value = static_cast<float>(800 * std::exp(h01(hitRng) * std::log(50.0)));
      hits.push_back(hit);
    }
    // A single pixel brighter than the marked star's peak, 3-5 px beside it.
    if (shape.HitsBesideMarks && i >= 1 && i % 3 == 1) {
      const TStar &mark = t.Marks[(i / 3) % 2];
      const TStar at = t.InLight(i, mark);
      const double d = 3 + 2 * h01(hitRng), a = 2 * std::numbers::pi * h01(hitRng);
      THit hit;
      hit.X = std::clamp(static_cast<int>(std::lround(at.X + d * std::cos(a))), 0, w - 1);
      hit.Y = std::clamp(static_cast<int>(std::lround(at.Y + d * std::sin(a))), 0, h - 1);
      hit.Value = static_cast<float>(1.8 * mark.Peak * t.VignettingAt(at.X, at.Y));
      hits.push_back(hit);
      THit record = hit;
      record.Length = i;
      t.MarkHits.push_back(record);
    }
  }
  if (shape.RandomAccidents)
    DrawRandomAccidents(t, acc);
  if (!shape.Real.empty()) {
    std::mt19937_64 real(shape.Seed * 104729u + 11u);
    DrawRealKind(t, real);
  }
  for (TLightState &l : t.Lights)
    l.Kinds |= AccidentBit(l.Accident);
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  t.Bias.resize(n);
  t.Dark.resize(n);
  t.Vignetting.resize(n);
  std::vector<float> column(static_cast<std::size_t>(w));
  for (float &c : column)
    c = static_cast<float>(BiasLevel + 6 * (u(rng) - 0.5));
  const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1), r2max = cx * cx + cy * cy;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t k = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      t.Bias[k] = column[static_cast<std::size_t>(x)];
      t.Dark[k] = static_cast<float>(DarkCurrent);
      t.Vignetting[k] = static_cast<float>(1 - 0.35 * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r2max);
    }
  // Hot pixels: one in 2000, 1500 to 30000 ADU of dark current.
  const std::size_t hot = std::max<std::size_t>(2, n / 2000);
  for (std::size_t i = 0; i < hot; ++i)
    t.Dark[static_cast<std::size_t>(u(rng) * static_cast<double>(n)) % n] = static_cast<float>(1500 + 28500 * u(rng));
  return t;
}

// A fast fixed-seed normal source per row (xorshift with Box-Muller), so that rows may be
// filled in any order and on any number of threads with the same result.
class TRowNoise {
public:
  explicit TRowNoise(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E5ull) {
    for (int i = 0; i < 4; ++i)
      Next();
  }
  double Normal() {
    if (haveSpare_) {
      haveSpare_ = false;
      return spare_;
    }
    const double a = (static_cast<double>(Next() >> 11) + 0.5) * 0x1.0p-53;
    const double b = static_cast<double>(Next() >> 11) * 0x1.0p-53;
    const double r = std::sqrt(-2 * std::log(a));
    spare_ = r * std::sin(2 * std::numbers::pi * b);
    haveSpare_ = true;
    return r * std::cos(2 * std::numbers::pi * b);
  }

private:
  std::uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t state_;
  double spare_ = 0;
  bool haveSpare_ = false;
};

enum class TFrameKind { Bias = 1, Dark, Flat, Light };

inline std::string FrameFile(const fs::path &folder, const char *base, int number) {
  char name[48];
  std::snprintf(name, sizeof name, "%s_%05d.fit", base, number);
  return (folder / name).string();
}

// One frame into slot: the camera model with shot and read noise, whole ADU in 0..65535.
inline void RenderFrame(const TPipelineTruth &t, TFrameKind kind, int index, int slot) {
  const int w = t.Shape.Width, h = t.Shape.Height;
  std::vector<float> stars;
  const TLightState light = kind == TFrameKind::Light && static_cast<std::size_t>(index) < t.Lights.size()
                                ? t.Lights[static_cast<std::size_t>(index)]
                                : TLightState{};
  // A straight trail 1 px (sigma) wide: a point on it, the slope dy/dx, the peak.
  const auto addTrail = [&](double x0, double y0, double slope, double peak) {
    const double norm = std::sqrt(1 + slope * slope);
    for (int x = 0; x < w; ++x) {
      const double yc = y0 + slope * (x - x0);
      for (int y = std::max(0, static_cast<int>(yc) - 5); y <= std::min(h - 1, static_cast<int>(yc) + 5); ++y) {
        const double d = (y - yc) / norm;
        stars[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] +=
            static_cast<float>(peak * std::exp(-0.5 * d * d));
      }
    }
  };
  if (kind == TFrameKind::Light) {
    stars.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0.0f);
    for (TStar s0 : t.Stars) {
      s0.Peak *= light.Flux;
      const TStar s = t.InLight(index, s0);
      // A wider star keeps its flux: its peak falls with the square of its width.
      const double sigma = t.SigmaAt(index, s.X, s.Y), peak = s.Peak * (StarSigma / sigma) * (StarSigma / sigma);
      const int r = static_cast<int>(std::ceil(4.5 * sigma));
      const int x0 = static_cast<int>(std::floor(s.X)), y0 = static_cast<int>(std::floor(s.Y));
      for (int y = std::max(0, y0 - r); y <= std::min(h - 1, y0 + r); ++y)
        for (int x = std::max(0, x0 - r); x <= std::min(w - 1, x0 + r); ++x) {
          const double d2 = (x - s.X) * (x - s.X) + (y - s.Y) * (y - s.Y);
          stars[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] +=
              static_cast<float>(peak * std::exp(-d2 / (2 * sigma * sigma)));
        }
    }
    // The satellite: a straight trail 1 px (sigma) wide across the middle light.
    if (t.Shape.Trail && index == t.Shape.Lights / 2 && index > 0)
      addTrail(0, 0.25 * h, 0.5 * h / w, 2500);
    // A brighter one 1 px beside the first marked star, at 30 degrees.
    if (light.TrailPeak > 0) {
      // One drawn from the seed: across a multipoint star at its angle and distance.
      const TStar m = t.InLight(index, t.Points[static_cast<std::size_t>(light.Mark)]);
      const double slope = std::tan(light.TrailAngle);
      addTrail(m.X, m.Y + light.TrailOffset * std::sqrt(1 + slope * slope), slope, light.TrailPeak);
    } else if (light.Accident == TAccident::TrailOverMark) {
      const TStar m = t.InLight(index, t.Marks[0]);
      const double slope = std::tan(std::numbers::pi / 6);
      addTrail(m.X, m.Y + std::sqrt(1 + slope * slope), slope, 6000);
    }
  }
  FreeSlot(slot);
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img = FIT{};
  img.Width = w;
  img.Height = h;
  img.PlaneCount = 1;
  Plane &p = img.Planes[1];
  p.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  const std::uint64_t frameSeed = (static_cast<std::uint64_t>(t.Shape.Seed) << 32) ^
                                  (static_cast<std::uint64_t>(kind) << 24) ^ static_cast<std::uint64_t>(index);
  ParallelRows(0, h, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      TRowNoise noise(frameSeed * 1000003ull + static_cast<std::uint64_t>(y));
      for (int x = 0; x < w; ++x) {
        const std::size_t k = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
        double signal = 0; // electrons with shot noise
        switch (kind) {
        case TFrameKind::Bias:
          break;
        case TFrameKind::Dark:
          signal = t.Dark[k];
          break;
        case TFrameKind::Flat:
          signal = FlatLevel * t.FlatFactor(index) * t.Vignetting[k];
          break;
        case TFrameKind::Light: {
          double field = stars[k];
          if (!t.Scene.empty()) {
            const TStar sky = t.FromLight(index, x, y);
            field += light.Flux * SceneAt(t, sky.X, sky.Y);
          }
          // A raw colour mosaic (RGGB) as the camera writes it, not balanced.
          const double colour = !t.Shape.Mosaic ? 1.0 : (x % 2 == 0 && y % 2 == 0) ? 0.45 : (x % 2 == 1 && y % 2 == 1) ? 0.7 : 1.0;
          signal = t.Dark[k] + t.Vignetting[k] * colour * (SkyLevel * light.Sky + field);
          break;
        }
        }
        const double v = t.Bias[k] + signal + noise.Normal() * std::sqrt(std::max(0.0, signal) + ReadNoise * ReadNoise);
        p[k] = static_cast<float>(std::clamp(std::nearbyint(v), 0.0, 65535.0));
      }
    }
  });
  if (kind == TFrameKind::Light)
    for (const auto &[k, e] : t.LightHot)
      p[k] = std::min(65535.0f, std::nearbyint(p[k] + e));
  if (kind == TFrameKind::Light)
    for (const THit &hit : t.Hits[static_cast<std::size_t>(index)])
      for (int j = 0, x = hit.X, y = hit.Y; j < hit.Length && x >= 0 && y >= 0 && x < w && y < h;
           ++j, x += hit.Dx, y += hit.Dy) {
        float &v = p[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
        v = std::min(65535.0f, std::nearbyint(v + hit.Value));
      }
  // An exposure cut off: the file's data end, the rest of its rows stay empty.
  if (light.CutRow >= 0)
    std::fill(p.begin() + static_cast<std::ptrdiff_t>(std::min(light.CutRow, h)) * w, p.end(), 0.0f);
  SlotUsed[static_cast<std::size_t>(slot)] = true;
  UpdateMinMax(slot);
}

// Writes every frame into folder; false when one could not be written.
inline bool WriteFrames(const TPipelineTruth &t, const fs::path &folder, int slot) {
  fs::create_directories(folder);
  const struct {
    TFrameKind kind;
    const char *base;
    int count;
  } sets[] = {{TFrameKind::Bias, "bias", t.Shape.Calibration},
              {TFrameKind::Dark, "dark", t.Shape.Calibration},
              {TFrameKind::Flat, "flat", t.Shape.Calibration},
              {TFrameKind::Light, "light", t.Shape.Lights}};
  for (const auto &set : sets)
    for (int i = 0; i < set.count; ++i) {
      RenderFrame(t, set.kind, i, slot);
      const bool ok = SaveFits(slot, 16, FrameFile(folder, set.base, i + 1), false, false);
      FreeSlot(slot);
      if (!ok)
        return false;
    }
  return true;
}

// ---- Our run ----

// The user's part, scripted: the marks on the first file (the two marks, or in a multipoint
// run all of TPipelineTruth::Points), "Keine Kontrolle mehr" and no reports of problems; a
// later check, should one come, leaves its file out ("&Bild auslassen") and is noted in
// LaterChecks. Messages and the lines of the status window are collected.
class TPipelineHost : public TBatchHost {
public:
  explicit TPipelineHost(const TPipelineTruth &truth) : truth_(truth) {}
  void Message(const std::string &text) override { Messages.push_back(text); }
  DialogAnswer YesNoCancel(const std::string &, const std::string &) override { return DialogAnswer::Yes; }
  // Every new line of the status window that names a file (its spare line, and the lines of
  // its report where the status record keeps such a list), and the spare line's last text
  // that names none (the count at the end).
  void StatusChanged() override { Collect(BatchStatus); }
  void ProcessMessages() override {}
  void ShowImage(int slot) override { SlotHasWindow[static_cast<std::size_t>(slot)] = true; }
  void Redraw(int slot) override {
    if (OnRedraw)
      OnRedraw(slot);
  }
  void RefreshHistogram() override {}
  void WaitStarCheck() override {
    ++StarChecks;
    TBatchEngine &engine = BatchEngine();
    if (engine.BatchWorkSlot != engine.BatchTargetSlot) {
      if (LaterCheck && LaterCheck()) {
        PressStarCheckOk();
        return;
      }
      LaterChecks.push_back(SlotFileName[static_cast<std::size_t>(engine.BatchWorkSlot)]);
      PressStarCheckSkip();
      return;
    }
    const int target = engine.BatchTargetSlot;
    Prompts.push_back(StarCheck.Prompt);
    TSlotMarks &m = SlotMarks[static_cast<std::size_t>(target)];
    if (marked_) {
      // The check came back to the first file (what it says is in Prompts): the marks stand.
    } else if (MultiShapeMode) {
      // What the window keeps for each rectangle drawn: the rectangle, its centre, a flag,
      // not located yet.
      for (std::size_t k = 0; k < truth_.Points.size() && (PointCount == 0 || k < PointCount); ++k) {
        // Where the reference shows the star (with a camera's distortion not where the sky has it).
        const TStar p = truth_.InLight(0, truth_.Points[k]);
        const int cx = static_cast<int>(std::lround(p.X)), cy = static_cast<int>(std::lround(p.Y));
        m.Extra.push_back({cx - truth_.MarkHalf, cy - truth_.MarkHalf, cx + truth_.MarkHalf, cy + truth_.MarkHalf});
        MultiShapePoints[static_cast<std::size_t>(target)].push_back({static_cast<float>(cx), static_cast<float>(cy)});
        MultiShapeFlags[static_cast<std::size_t>(target)].push_back(1);
        MultiShapeLocated[static_cast<std::size_t>(target)].push_back(0);
      }
    } else {
      for (int k = 0; k < MarkCount; ++k) {
        const TStar p = truth_.InLight(0, truth_.Marks[k]);
        const int cx = static_cast<int>(std::lround(p.X));
        const int cy = static_cast<int>(std::lround(p.Y));
        (k == 0 ? m.Shape1 : m.Shape2) = {cx - truth_.MarkHalf, cy - truth_.MarkHalf, cx + truth_.MarkHalf,
                                          cy + truth_.MarkHalf};
        (k == 0 ? m.Shape1Visible : m.Shape2Visible) = true;
      }
    }
    marked_ = true;
    MarkersChanged = true; // as the image window does on every mark
    ClickStarCheckNoMore(true);
    PressStarCheckOk();
  }
  // What a run collects, cleared for the next run.
  void NewRun() {
    StatusLines.clear();
    EndLine.clear();
    LaterChecks.clear();
    Prompts.clear();
    Notes.clear();
    marked_ = false;
  }
  std::vector<std::string> Messages;
  std::vector<std::string> StatusLines; // the status window's lines that name a file
  std::string EndLine;                  // its last spare line naming no file (the count of a run)
  std::vector<std::string> LaterChecks; // the files a later star check showed (left out)
  std::vector<std::string> Prompts;     // the first file's star-check prompts, as shown
  std::vector<std::string> Notes;       // the status window's lines naming no file
  int StarChecks = 0;
  int MarkCount = 2;         // the marks set on the first file (1 or 2) without multipoint
  std::size_t PointCount = 0; // the multipoint marks set: the first of TPipelineTruth::Points, 0 all
  // A later star check: true accepts the file as shown ("&Ok, weiter"); unset or false
  // leaves it out.
  std::function<bool()> LaterCheck;
  std::function<void(int)> OnRedraw; // every redraw of a slot
  // The answer to a question of the engine's (unset: Ok, no "Ja").
  std::function<DialogAnswer(const std::string &)> Answer;

private:
  template <class TStatus> void Collect(const TStatus &status) {
    const auto take = [this](const std::string &line) {
      if (line.find(".fit") == std::string::npos)
        return;
      if (std::find(StatusLines.begin(), StatusLines.end(), line) == StatusLines.end())
        StatusLines.push_back(line);
    };
    if (!status.SpareLine.empty() && status.SpareLine.find(".fit") == std::string::npos) {
      EndLine = status.SpareLine;
      if (std::find(Notes.begin(), Notes.end(), EndLine) == Notes.end())
        Notes.push_back(EndLine);
    }
    take(status.SpareLine);
    if constexpr (requires { status.ReportLines.begin(); })
      for (const std::string &line : status.ReportLines)
        take(line);
  }
  const TPipelineTruth &truth_;
  bool marked_ = false; // the first file's marks are set
};

// The engine's state as the program starts, with the host installed; messages of the
// writers and the shell go to the host too.
inline TPipelineHost &InstallPipelineHost(const TPipelineTruth &truth) {
  testing_support::ResetBatchEngineState();
  auto host = std::make_unique<TPipelineHost>(truth);
  TPipelineHost &ref = *host;
  Hooks().messageDialog = [&ref](const std::string &text, DialogKind) {
    if (ref.Answer)
      return ref.Answer(text);
    ref.Messages.push_back(text);
    return DialogAnswer::Ok;
  };
  // A question with Yes and No: the host's answer when it has one, else as without a window.
  Hooks().messageQuestion = [&ref, ask = Hooks().yesNoCancel](const std::string &text, DialogKind kind,
                                                              DialogButtons buttons) {
    if (ref.Answer)
      return ref.Answer(text);
    if (ask) {
      const DialogAnswer a = ask(kind == DialogKind::Confirmation ? "Bestätigen" : "Warnung", text);
      return buttons == DialogButtons::YesNo && a == DialogAnswer::Cancel ? DialogAnswer::No : a;
    }
    return buttons == DialogButtons::YesNo ? DialogAnswer::No : DialogAnswer::Cancel;
  };
  Hooks().closeSlotWindow = [](int slot) {
    ReleaseSlot(slot);
    return true;
  };
  BatchEngine().SetHost(std::move(host));
  InstallBatchEngine();
  return ref;
}

inline void UninstallPipelineHost() {
  BatchRunning = false;
  BatchStop = false;
  BatchEngine().SetHost(nullptr);
  ResetShellHooks();
  ResetBatchTimerHooks();
  ResetAllSlots();
}

inline std::vector<std::string> FrameFiles(const fs::path &folder, const char *base, int count) {
  std::vector<std::string> files;
  for (int i = 1; i <= count; ++i)
    files.push_back(FrameFile(folder, base, i));
  return files;
}

// The masters by "Sigma": Masterdark.fit and Masterflat.fit in out (the bias frames are the
// flat dark).
inline bool OurMasters(const TPipelineTruth &t, const fs::path &raw, const fs::path &out) {
  TMasterLists lists;
  lists.Darks = FrameFiles(raw, "dark", t.Shape.Calibration);
  lists.Flats = FrameFiles(raw, "flat", t.Shape.Calibration);
  lists.FlatDarks = FrameFiles(raw, "bias", t.Shape.Calibration);
  lists.Methods = {1, 1, 1};
  MasterFileName[0] = (out / "Masterdark.fit").string();
  MasterFileName[1] = (out / "Masterflat.fit").string();
  FitsSaveFormat = -32;
  BatchStop = false;
  return CreateMasterFrames(lists) && !BatchStop && fs::exists(MasterFileName[0]) && fs::exists(MasterFileName[1]);
}

// Step 1 (first file, target) and the later steps with their values; the run's ticks back
// to back, with the stack function (5 "Sigma"). The number of files the run went through.
struct TStepEntry {
  int Code;
  std::string Value;
  bool Option;
  int Selection = -1;
};

// Seconds the last RunBatch spent in the ticks of each step (1: loading the next file; the
// last step's ticks include saving the result).
inline std::vector<double> RunStepSeconds;

inline int RunBatch(const std::string &first, const std::string &target, const std::vector<TStepEntry> &steps,
                    int stackFunction = 0, bool crossCorrelation = false) {
  ResetBatchList();
  StackFunction = stackFunction;
  BatchSteps[1].Values[0] = first;
  BatchSteps[1].Values[1] = target;
  GrowStepList(static_cast<int>(steps.size()) + 2);
  int n = 1;
  for (const TStepEntry &s : steps) {
    ++n;
    const std::size_t i = static_cast<std::size_t>(n);
    BatchSteps[i] = CatalogueEntry(s.Code);
    BatchStepCodes[i] = s.Code;
    BatchSteps[i].Values[0] = s.Value;
    if (!s.Option)
      BatchSteps[i].Option.clear();
    if (s.Selection >= 0)
      BatchSteps[i].Selection = s.Selection;
  }
  BatchStepCount = n;
  StartFolder = fs::path(first).parent_path().string() + "/";
  TargetFolderGiven = false;
  NormalizeTargetFolder(BatchSteps[1].Values[1], TargetFolder);
  CurrentInputName = first;
  BatchEngine().PrepareRun();
  if (crossCorrelation)
    ShiftMethodChoice = 1; // as the dialog's start does for "Kreuzkorrelation"
  BatchEngine().OverwriteAll = true;
  StartBatchRun();
  RunStepSeconds.assign(static_cast<std::size_t>(n) + 2, 0.0);
  while (BatchRunning && BatchTimerEnabled()) {
    const std::size_t step = static_cast<std::size_t>(std::clamp(BatchCurrentStep, 0, n + 1));
    const auto t0 = std::chrono::steady_clock::now();
    BatchEngine().Tick();
    RunStepSeconds[step] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return BatchEngine().BatchFileCounter;
}

// Dark (hot pixels repaired) and flat (level kept, as the peer's) over the lights:
// cal_0001.fit ... in out.
inline bool OurCalibration(const TPipelineTruth &t, const fs::path &raw, const fs::path &out) {
  OptionFlags[static_cast<std::size_t>(OptionIndexForTag(21))] = 1;
  FitsSaveFormat = -32;
  const int files =
      RunBatch(FrameFile(raw, "light", 1), (out / "cal.fit").string(),
               {{11, (out / "Masterdark.fit").string(), true}, {12, (out / "Masterflat.fit").string(), false}});
  return files == t.Shape.Lights && !BatchStop;
}

// The night's calibrated lights in out (frames written to raw and calibrated by our masters,
// raw removed after), the truth's fixed patterns then dropped (the roads need only its
// geometry): what a test of the roads starts from. False when a step failed.
inline bool CalibratedNight(TPipelineTruth &t, const fs::path &raw, const fs::path &out) {
  fs::remove_all(raw);
  fs::remove_all(out);
  fs::create_directories(out);
  InstallPipelineHost(t);
  const bool prepared = WriteFrames(t, raw, 1) && OurMasters(t, raw, out) && OurCalibration(t, raw, out);
  UninstallPipelineHost();
  fs::remove_all(raw);
  t.Bias = {};
  t.Dark = {};
  t.Vignetting = {};
  return prepared;
}

inline std::string CalibratedFile(const fs::path &out, int number) {
  char name[32];
  std::snprintf(name, sizeof name, "cal_%04d.fit", number);
  return (out / name).string();
}

// Step 10 with two marks (or multipoint: marks 3) and "Sigma" over the calibrated lights into
// stackName; the slot of the stack (kept for measuring), -1 when the run failed. A run may
// leave out lights it could not register (StackFileCount tells); LightOutcomes shows which.
// The registering steps of a run and its combination: StackFunction 0 "Add" (accumulated as
// the files come), 5 "Sigma" (combined at the end from the shift list).
struct TStackRun {
  std::vector<TStepEntry> Steps;
  int Function = 5;
  bool CrossCorrelation = false;
};

inline int OurStack(const TPipelineTruth &t, const fs::path &out, const TStackRun &run,
                    const std::string &stackName = "stack.fit") {
  ShiftMethodChoice = 0; // star centres
  ShiftRecords.clear();
  ShiftPoints.clear();
  ImageQuality.clear();
  StackFileList.clear();
  StackFileCount = 0;
  ShiftListCount = 0;
  ShiftListLoaded = false;
  QualityCheckActive = false;
  CometDrift = {};
  DriftPerMinute = false;
  for (std::size_t k = 0; k < MultiShapePoints.size(); ++k) {
    MultiShapePoints[k].clear();
    MultiShapeFlags[k].clear();
    MultiShapeLocated[k].clear();
  }
  if (auto *host = dynamic_cast<TPipelineHost *>(&BatchEngine().Host())) {
    host->StatusLines.clear();
    host->NewRun();
  }
  const int files = RunBatch(CalibratedFile(out, 1), (out / stackName).string(), run.Steps, run.Function,
                             run.CrossCorrelation);
  StackFunction = 0;
  const int slot = BatchEngine().BatchTargetSlot;
  if (files < 2 || BatchStop || StackFileCount < 2 || StackFileCount > t.Shape.Lights || slot < 1 || !IsUsedSlot(slot))
    return -1;
  return slot;
}

inline int OurStack(const TPipelineTruth &t, const fs::path &out, int marks = 2,
                    const std::string &stackName = "stack.fit") {
  return OurStack(t, out, TStackRun{{{10, "", false, marks}}, 5, false}, stackName);
}

// ---- Measuring a stack ----

// Median FWHM (mean of the two axes) of the fitted unsaturated, isolated stars well inside
// the geometry of light reference (ours: light 1); 0 when none fits.
inline double MedianFwhm(int slot, const TPipelineTruth &t, int reference = 0) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const double margin = 2 * t.Shape.MaxShift + 20;
  std::vector<double> fwhm;
  for (const TStar &star : t.Stars) {
    const TStar s = t.InLight(reference, star);
    if (s.Peak < 1500 || s.Peak > 15000 || s.X < margin || s.Y < margin || s.X > img.Width - margin ||
        s.Y > img.Height - margin)
      continue;
    bool isolated = true;
    for (const TStar &o : t.Stars)
      isolated = isolated && (&o == &star || std::hypot(o.X - star.X, o.Y - star.Y) > 16);
    if (!isolated)
      continue;
    TLockedpart box;
    if (!MeasureStar(slot, static_cast<int>(std::lround(s.X)), static_cast<int>(std::lround(s.Y)), 0, box, false, true,
                     false) ||
        box.FwhmA <= 0 || box.FwhmB <= 0)
      continue;
    fwhm.push_back(0.5 * (box.FwhmA + box.FwhmB));
    if (fwhm.size() >= 200)
      break;
  }
  if (fwhm.empty())
    return 0;
  std::nth_element(fwhm.begin(), fwhm.begin() + static_cast<std::ptrdiff_t>(fwhm.size() / 2), fwhm.end());
  return fwhm[fwhm.size() / 2];
}

// The central half (in each direction) of a slot's plane 1 in a free slot; -1 when none.
inline int CentralCrop(int slot) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int crop = FindFreeSlot();
  if (crop < 1)
    return -1;
  const int x0 = img.Width / 4, y0 = img.Height / 4, w = img.Width / 2, h = img.Height / 2;
  FIT &c = SlotImage[static_cast<std::size_t>(crop)];
  c = FIT{};
  c.Width = w;
  c.Height = h;
  c.PlaneCount = 1;
  c.Planes[1].resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y)
    std::copy_n(img.Planes[1].begin() +
                    static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y + y0) * static_cast<std::size_t>(img.Width) +
                                                static_cast<std::size_t>(x0)),
                w, c.Planes[1].begin() + static_cast<std::ptrdiff_t>(y) * w);
  SlotUsed[static_cast<std::size_t>(crop)] = true;
  return crop;
}

struct TStackFigures {
  double Fwhm = 0;       // pixels
  double Noise = 0;      // background noise of the central part, ADU
  double Background = 0; // median of the central part, ADU
};

// The figures of a stack; scale brings it to ADU (a peer's 0..1 floats: 65535).
inline TStackFigures MeasureStack(int slot, const TPipelineTruth &t, double scale, int reference = 0) {
  TStackFigures f;
  if (scale != 1)
    for (float &v : SlotImage[static_cast<std::size_t>(slot)].Planes[1])
      if (IsValid(v))
        v = static_cast<float>(v * scale);
  f.Fwhm = MedianFwhm(slot, t, reference);
  const int crop = CentralCrop(slot);
  if (crop > 0) {
    f.Noise = EstimatePlaneNoise(crop, 1);
    Plane &p = SlotImage[static_cast<std::size_t>(crop)].Planes[1];
    std::nth_element(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(p.size() / 2), p.end());
    f.Background = p[p.size() / 2];
    FreeSlot(crop);
  }
  return f;
}

// ---- Flatness and registration against the truth ----

// How flat a stack's background is: the central 80 % cut into blocks, each block's median
// (single pixels do not move it) of the pixels away from the known stars (given, the stars
// in the geometry of light reference are left out down to half an ADU of their profile), a
// plane fitted to the medians; the rms of the medians about the plane in % of their mean. -1
// when too few blocks have data.
inline double StackFlatness(int slot, const TPipelineTruth *truth = nullptr, int reference = 0) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int w = img.Width, h = img.Height;
  std::vector<std::uint8_t> star(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  if (truth)
    for (const TStar &s0 : truth->Stars) {
      const TStar s = truth->InLight(reference, s0);
      const int r = static_cast<int>(std::ceil(StarSigma * std::sqrt(2 * std::log(std::max(2.0, s0.Peak / 0.5))))) + 2;
      const int sx = static_cast<int>(std::lround(s.X)), sy = static_cast<int>(std::lround(s.Y));
      for (int y = std::max(0, sy - r); y <= std::min(h - 1, sy + r); ++y)
        for (int x = std::max(0, sx - r); x <= std::min(w - 1, sx + r); ++x)
          if ((x - sx) * (x - sx) + (y - sy) * (y - sy) <= r * r)
            star[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = 1;
    }
  const int x0 = w / 10, y0 = h / 10, cw = w - 2 * x0, ch = h - 2 * y0;
  const int block = std::clamp(std::min(cw, ch) / 12, 16, 128);
  struct TBlock {
    double X, Y, Z;
  };
  std::vector<TBlock> blocks;
  std::vector<float> v;
  for (int by = 0; by + block <= ch; by += block)
    for (int bx = 0; bx + block <= cw; bx += block) {
      v.clear();
      for (int y = y0 + by; y < y0 + by + block; ++y)
        for (int x = x0 + bx; x < x0 + bx + block; ++x) {
          const std::size_t k = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
          const float p = img.Planes[1][k];
          if (!star[k] && IsValid(p) && std::isfinite(p))
            v.push_back(p);
        }
      if (v.size() < static_cast<std::size_t>(block) * static_cast<std::size_t>(block) / 4)
        continue;
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
      blocks.push_back({x0 + bx + 0.5 * block, y0 + by + 0.5 * block, v[v.size() / 2]});
    }
  if (blocks.size() < 6)
    return -1;
  // Least squares z = a + b x + c y through the normal equations (centred for conditioning).
  double mx = 0, my = 0, mz = 0;
  for (const TBlock &b : blocks) {
    mx += b.X;
    my += b.Y;
    mz += b.Z;
  }
  const double n = static_cast<double>(blocks.size());
  mx /= n;
  my /= n;
  mz /= n;
  double sxx = 0, sxy = 0, syy = 0, sxz = 0, syz = 0;
  for (const TBlock &b : blocks) {
    const double x = b.X - mx, y = b.Y - my, z = b.Z - mz;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
    sxz += x * z;
    syz += y * z;
  }
  const double det = sxx * syy - sxy * sxy;
  const double gx = det != 0 ? (sxz * syy - syz * sxy) / det : 0, gy = det != 0 ? (syz * sxx - sxz * sxy) / det : 0;
  double r2 = 0;
  for (const TBlock &b : blocks) {
    const double r = b.Z - mz - gx * (b.X - mx) - gy * (b.Y - my);
    r2 += r * r;
  }
  return mz != 0 ? 100 * std::sqrt(r2 / n) / std::fabs(mz) : -1;
}

// A similarity z -> A z + B of the plane as complex numbers.
struct TSimilarity {
  std::complex<double> A{1, 0}, B{0, 0};
  std::complex<double> operator()(std::complex<double> z) const { return A * z + B; }
};

// The points where a registration is judged: a 5 x 5 grid over the central 80 % of the frame.
inline std::vector<std::complex<double>> JudgedPoints(const TPipelineShape &s) {
  std::vector<std::complex<double>> points;
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 5; ++i)
      points.emplace_back(0.1 * s.Width + 0.8 * s.Width * i / 4.0, 0.1 * s.Height + 0.8 * s.Height * j / 4.0);
  return points;
}

// How far a registration of light onto reference lies from the truth: map reads a point of
// the reference as the registration placed it in light; the largest distance over the
// judged points to where light truly shows it.
inline double RegistrationError(const TPipelineTruth &t, int light, int reference,
                                const std::function<std::complex<double>(std::complex<double>)> &map) {
  double worst = 0;
  for (const std::complex<double> p : JudgedPoints(t.Shape)) {
    const TStar sky = t.FromLight(reference, p.real(), p.imag());
    const TStar truth = t.InLight(light, sky);
    worst = std::max(worst, std::abs(map(p) - std::complex<double>(truth.X, truth.Y)));
  }
  return worst;
}

// The registration a two-mark run used for a file: the similarity taking the reference's
// two points onto the file's.
inline TSimilarity TwoPointSimilarity(const TShiftRecord &r) {
  const std::complex<double> r1(r.RefX1, r.RefY1), r2(r.RefX2, r.RefY2), i1(r.ImageX1, r.ImageY1),
      i2(r.ImageX2, r.ImageY2);
  TSimilarity s;
  if (std::abs(r2 - r1) > 0)
    s.A = (i2 - i1) / (r2 - r1);
  s.B = i1 - s.A * r1;
  return s;
}

// The least-squares similarity taking the reference's points onto the image's.
inline TSimilarity FittedSimilarity(const std::vector<std::complex<double>> &from,
                                    const std::vector<std::complex<double>> &to) {
  TSimilarity s;
  if (from.empty() || from.size() != to.size())
    return s;
  std::complex<double> mf = 0, mt = 0;
  for (std::size_t k = 0; k < from.size(); ++k) {
    mf += from[k];
    mt += to[k];
  }
  mf /= static_cast<double>(from.size());
  mt /= static_cast<double>(from.size());
  std::complex<double> num = 0;
  double den = 0;
  for (std::size_t k = 0; k < from.size(); ++k) {
    num += std::conj(from[k] - mf) * (to[k] - mt);
    den += std::norm(from[k] - mf);
  }
  if (den > 0)
    s.A = num / den;
  s.B = mt - s.A * mf;
  return s;
}

// The error of a multipoint registration of light onto light 1: its transform is the
// similarity fitted to the star pairs and a grid that carries each pair's residual, so the
// largest of each pair's miss (where the image shows the reference point against where it
// truly is) and of the fitted similarity's miss over the judged points.
inline double MultipointError(const TPipelineTruth &t, int light, const std::vector<TShiftPoint> &points) {
  if (points.size() < 2)
    return 1e9;
  std::vector<std::complex<double>> from, to;
  double worst = 0;
  for (const TShiftPoint &p : points) {
    const TStar truth = t.InLight(light, t.FromLight(0, p.RefX, p.RefY));
    from.emplace_back(p.RefX, p.RefY);
    to.emplace_back(p.ImageX, p.ImageY);
    worst = std::max(worst, std::abs(to.back() - std::complex<double>(truth.X, truth.Y)));
  }
  return std::max(worst, RegistrationError(t, light, 0, FittedSimilarity(from, to)));
}

// The light (0-based) of a calibrated file's name (cal_0007.fit: 6); -1 when none.
inline int LightOfFile(const std::string &name) {
  const std::string stem = fs::path(name).stem().string();
  const auto digits = stem.find_last_not_of("0123456789");
  if (digits == std::string::npos || digits + 1 >= stem.size())
    return -1;
  return std::atoi(stem.c_str() + digits + 1) - 1;
}

// What the last stack run did with a light: stacked, with its registration error against
// the truth (px, the largest over the judged points), or left out, with the status line that
// names its file (empty: none did).
struct TLightOutcome {
  bool Stacked = false;
  double Error = -1;
  std::string Line;
};

inline std::vector<TLightOutcome> LightOutcomes(const TPipelineTruth &t, const std::vector<std::string> &statusLines,
                                                bool multipoint) {
  std::vector<TLightOutcome> out(static_cast<std::size_t>(t.Shape.Lights));
  for (int k = 0; k < StackFileCount && static_cast<std::size_t>(k) < StackFileList.size(); ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    const int light = LightOfFile(StackFileList[i]);
    if (light < 0 || light >= t.Shape.Lights)
      continue;
    TLightOutcome &o = out[static_cast<std::size_t>(light)];
    o.Stacked = true;
    if (multipoint)
      o.Error = i < ShiftPoints.size() ? MultipointError(t, light, ShiftPoints[i]) : 1e9;
    else
      o.Error = i < ShiftRecords.size() ? RegistrationError(t, light, 0, TwoPointSimilarity(ShiftRecords[i])) : 1e9;
  }
  for (int light = 0; light < t.Shape.Lights; ++light) {
    TLightOutcome &o = out[static_cast<std::size_t>(light)];
    const std::string name = fs::path(CalibratedFile(fs::path(), light + 1)).filename().string();
    for (const std::string &line : statusLines)
      if (!o.Stacked && line.find(name) != std::string::npos)
        o.Line = line;
  }
  return out;
}

// The measure of a run: every light stacked within 0.1 px of the truth, or left out with a
// line naming its file.
struct TRunVerdict {
  int Stacked = 0, Within = 0, LeftOut = 0, WithLine = 0;
  double Worst = 0; // the largest error of a stacked light
  bool Ok() const { return Within == Stacked && WithLine == LeftOut; }
};

inline TRunVerdict Verdict(const std::vector<TLightOutcome> &outcomes) {
  TRunVerdict v;
  for (const TLightOutcome &o : outcomes) {
    if (o.Stacked) {
      ++v.Stacked;
      v.Within += o.Error < 0.1 ? 1 : 0;
      v.Worst = std::max(v.Worst, o.Error);
    } else {
      ++v.LeftOut;
      v.WithLine += o.Line.empty() ? 0 : 1;
    }
  }
  return v;
}

// The background-free value-weighted centre of the 11 x 11 block around the brightest pixel
// within 3 px of (x, y); false near the border or without signal.
inline bool StarCentre(const FIT &img, double x, double y, double &cx, double &cy) {
  const int w = img.Width, h = img.Height;
  const auto at = [&](int px, int py) {
    return img.Planes[1][static_cast<std::size_t>(py) * static_cast<std::size_t>(w) + static_cast<std::size_t>(px)];
  };
  int bx = static_cast<int>(std::lround(x)), by = static_cast<int>(std::lround(y));
  if (bx < 20 || by < 20 || bx >= w - 20 || by >= h - 20)
    return false;
  const int x0 = bx, y0 = by;
  for (int py = y0 - 3; py <= y0 + 3; ++py)
    for (int px = x0 - 3; px <= x0 + 3; ++px)
      if (at(px, py) > at(bx, by)) {
        bx = px;
        by = py;
      }
  std::vector<float> ring;
  for (int py = by - 12; py <= by + 12; ++py)
    for (int px = bx - 12; px <= bx + 12; ++px)
      if (std::max(std::abs(px - bx), std::abs(py - by)) >= 9 && IsValid(at(px, py)))
        ring.push_back(at(px, py));
  if (ring.empty())
    return false;
  std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2), ring.end());
  const double floor = ring[ring.size() / 2];
  double sx = 0, sy = 0, sum = 0;
  for (int py = by - 5; py <= by + 5; ++py)
    for (int px = bx - 5; px <= bx + 5; ++px) {
      const double v = IsValid(at(px, py)) ? at(px, py) - floor : 0.0;
      sx += v * px;
      sy += v * py;
      sum += v;
    }
  if (!(sum > 0))
    return false;
  cx = sx / sum;
  cy = sy / sum;
  return true;
}

// Where a light registered onto reference and resampled (a peer's output) has its stars:
// the similarity from the true places of up to 150 isolated unsaturated stars in the
// reference onto their centres found in slot, fitted by least squares with outliers (a hit
// on a star) left out. False when fewer than 8 stars are found.
inline bool FitResampledStars(int slot, const TPipelineTruth &t, int reference, TSimilarity &fit) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  std::vector<std::complex<double>> from, to;
  for (const TStar &s : t.Stars) {
    if (s.Peak < 1500 || s.Peak > 15000)
      continue;
    bool isolated = true;
    for (const TStar &o : t.Stars)
      isolated = isolated && (&o == &s || std::hypot(o.X - s.X, o.Y - s.Y) > 16);
    if (!isolated)
      continue;
    const TStar p = t.InLight(reference, s);
    double cx = 0, cy = 0;
    if (!StarCentre(img, p.X, p.Y, cx, cy))
      continue;
    from.emplace_back(p.X, p.Y);
    to.emplace_back(cx, cy);
    if (from.size() >= 150)
      break;
  }
  std::vector<bool> used(from.size(), true);
  for (int round = 0; round < 3; ++round) {
    std::complex<double> mf = 0, mt = 0;
    double n = 0;
    for (std::size_t k = 0; k < from.size(); ++k)
      if (used[k]) {
        mf += from[k];
        mt += to[k];
        n += 1;
      }
    if (n < 8)
      return false;
    mf /= n;
    mt /= n;
    std::complex<double> num = 0;
    double den = 0;
    for (std::size_t k = 0; k < from.size(); ++k)
      if (used[k]) {
        num += std::conj(from[k] - mf) * (to[k] - mt);
        den += std::norm(from[k] - mf);
      }
    fit.A = den > 0 ? num / den : std::complex<double>(1, 0);
    fit.B = mt - fit.A * mf;
    for (std::size_t k = 0; k < from.size(); ++k)
      used[k] = std::abs(fit(from[k]) - to[k]) < 0.5;
  }
  return true;
}

} // namespace quenlith::bench::pipeline
