#pragma once
// The roads of the registration over the nights with accidents drawn from a seed
// (RandomAccidentNight), and what each road did with every light against the truth.
//
// A road: one mark, two marks or multipoint with 4 or 8 marks; the brightness centroid or
// "Kreuzkorrelation"; one registering step ("Zur Zieldatei addieren") or two ("An Zieldatei
// anpassen" then "Zur Zieldatei addieren"); the stack function "Add" (accumulated while the
// run goes) or "Sigma" (combined at the end from the shift list).
//
// Where a light went: with "Sigma" the stack holds the files of the shift list, each placed
// by its record (with two steps the first step's, the points of the file on disk); with
// "Add" a light is in the stack when the step that adds it accumulated it (seen at the
// target's redraw that follows), placed by the points of that moment, and with two steps
// after the first step's resampling (its record in the list): the placement is the two
// composed.
//
// Whether a light is good (accepted as found, it lies within 0.1 px): a second run of the
// same road (one step, "Sigma") in which the user asked to hear of problems; every light the
// run would leave out comes to the star check with the points it found, where its error
// against the truth is taken; a light within 0.1 px is accepted, any other left out, and the
// next light searched where the last accepted light's stars were, as the run would.
//
// The verdict of each light on each road:
//   off without a line  stacked more than 0.1 px off (largest over the frame), no line names it;
//   named in the stack  a line says it was left out ("Ausgelassen"), yet it is in the stack;
//   good light lost     not in the stack, though accepted as found it lies within 0.1 px;
//   reason false        a line leaving it out gives a reason that is not what befell it;
//   silent out          not in the stack and no line names it.
// and by the strict rules (the miss taken over the frame's central 90 %, PlacementMiss):
//   off unexcused       stacked more than 0.1 px off, and no line names it with a figure within
//                       25 % (or 0.03 px) of its true largest miss;
//   figure wrong        a line's figure in pixels lies further than that from the truth (a
//                       stacked light's miss, a left-out light's miss as found);
//   note false          an "Übernommen" line on a stacked light within 0.1 px;
//   reason untrue       a leaving-out reason not true of that light and the marks it names:
//                       "zu schwach" only for a light under cloud or cut off, or for a faint
//                       mark the road uses on a light that, accepted, lies further than 0.1 px
//                       off; "passen nicht" only for what lies beside (or on) a mark the road
//                       uses, focus drift or a saturated mark, on such a light; the field
//                       "verschoben oder gedreht" only for a turned, re-pointed or cut light,
//                       or one not good whose marked stars moved out of their search
//                       rectangles since the last light stacked (MarkMotion).
// Good lights lost are counted per night and road: at most one in 20 on a night of ten or more
// lights (TRoadCounts::TooLossy).
#include "PipelineRun.h"

#include "batch/Drizzle.h"
#include "batch/RegistrationVouch.h"
#include "measure/ImageTransfer.h"

#include <array>
#include <cctype>
#include <map>
#include <tuple>

namespace quenlith::bench::pipeline {

struct TRoad {
  int Marks = 2;         // 1, 2, or the multipoint marks (4 or 8)
  bool Cross = false;    // "Kreuzkorrelation"
  bool TwoSteps = false; // "An Zieldatei anpassen" before "Zur Zieldatei addieren"
  int Function = 5;      // 0 "Add", 5 "Sigma"
  bool Multipoint() const { return Marks > 2; }
  // Whether the road marks the multipoint star k (0, 1: the marks).
  bool Uses(int k) const { return k >= 0 && k < Marks; }
  std::string Name() const {
    std::string n = Marks == 1 ? "1 mark" : Marks == 2 ? "2 marks" : "multipoint " + std::to_string(Marks);
    n += Cross ? ", xcorr" : ", centroid";
    n += TwoSteps ? ", 14+10" : ", 10";
    n += Function == 0 ? ", Add" : ", Sigma";
    return n;
  }
  bool operator<(const TRoad &o) const {
    return std::tie(Marks, Cross, TwoSteps, Function) < std::tie(o.Marks, o.Cross, o.TwoSteps, o.Function);
  }
};

// Every road: marks 1, 2, 4, 8 x centroid / "Kreuzkorrelation" x one / two steps x "Add" / "Sigma".
inline std::vector<TRoad> AllRoads() {
  std::vector<TRoad> roads;
  for (int marks : {1, 2, 4, 8})
    for (bool cross : {false, true})
      for (bool two : {false, true})
        for (int function : {5, 0})
          roads.push_back({marks, cross, two, function});
  return roads;
}

inline TStackRun StackRunOf(const TRoad &road) {
  const int selection = road.Multipoint() ? 3 : road.Marks;
  TStackRun run;
  if (road.TwoSteps)
    run.Steps.push_back({StepMatchTarget, "", road.Cross, selection}); // its option: "Kreuzkorrelation"
  run.Steps.push_back({StepAddToTarget, "", false, selection});
  run.Function = road.Function;
  run.CrossCorrelation = road.Cross;
  return run;
}

// ---- Placements against the truth ----

// How a registration reads a point of the reference in a light: one mark a shift, two marks
// the similarity through both point pairs, multipoint as the stack warps it: the similarity
// fitted to its pairs and the warp grid, which carries each pair's own miss of it to the
// frame about that pair (WarpShares, the grid's own weights).
struct TPlacement {
  int Marks = 2; // 1, 2 or more (multipoint)
  TShiftRecord Record;
  std::vector<TShiftPoint> Pairs;
  std::complex<double> operator()(std::complex<double> p) const {
    if (Marks == 1)
      return p + std::complex<double>(Record.ImageX1 - Record.RefX1, Record.ImageY1 - Record.RefY1);
    if (Marks == 2)
      return TwoPointSimilarity(Record)(p);
    std::vector<std::complex<double>> from, to;
    std::vector<TPointF> points;
    for (const TShiftPoint &q : Pairs) {
      from.emplace_back(q.RefX, q.RefY);
      to.emplace_back(q.ImageX, q.ImageY);
      points.push_back({q.RefX, q.RefY});
    }
    const TSimilarity s = FittedSimilarity(from, to);
    std::complex<double> at = s(p);
    const std::vector<double> shares =
        WarpShares(points, {static_cast<float>(p.real()), static_cast<float>(p.imag())});
    for (std::size_t k = 0; k < shares.size() && k < from.size(); ++k)
      at += shares[k] * (to[k] - s(from[k]));
    return at;
  }
  // The reference points of its marks, and where it puts them (multipoint: each pair's own).
  std::vector<std::pair<std::complex<double>, std::complex<double>>> MarkPoints() const {
    std::vector<std::pair<std::complex<double>, std::complex<double>>> out;
    if (Marks > 2) {
      for (const TShiftPoint &q : Pairs)
        out.push_back({{q.RefX, q.RefY}, {q.ImageX, q.ImageY}});
      return out;
    }
    for (int k = 0; k < Marks; ++k) {
      const std::complex<double> a = k == 0 ? std::complex<double>(Record.RefX1, Record.RefY1)
                                            : std::complex<double>(Record.RefX2, Record.RefY2);
      out.push_back({a, (*this)(a)});
    }
    return out;
  }
};

// A light placed by one registration, or by two in a row (the first step's resampling, then
// the second step's points on what it resampled).
struct TLightPlacement {
  TPlacement Last;  // the placement the stack used (with two steps: on the resampled light)
  TPlacement First; // with two steps: the first step's, of the file on disk
  bool Composed = false;
  std::complex<double> operator()(std::complex<double> p) const { return Composed ? First(Last(p)) : Last(p); }
};

// The points of a full frame where the placement is judged: a 7 x 5 grid from edge to edge.
inline std::vector<std::complex<double>> FramePoints(const TPipelineShape &s) {
  std::vector<std::complex<double>> points;
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 7; ++i)
      points.emplace_back((s.Width - 1) * i / 6.0, (s.Height - 1) * j / 4.0);
  return points;
}

// The points where the strict rules judge a placement: a 7 x 5 grid over the frame's central
// 90 %.
inline std::vector<std::complex<double>> CentralPoints(const TPipelineShape &s) {
  std::vector<std::complex<double>> points;
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 7; ++i)
      points.emplace_back((s.Width - 1) * (0.05 + 0.9 * i / 6.0), (s.Height - 1) * (0.05 + 0.9 * j / 4.0));
  return points;
}

inline std::complex<double> TruthInLight(const TPipelineTruth &t, int light, std::complex<double> p) {
  const TStar s = t.InLight(light, t.FromLight(0, p.real(), p.imag()));
  return {s.X, s.Y};
}

// The largest miss over the frame, and at the marks (multipoint: each pair's own miss too).
inline void PlacementErrors(const TPipelineTruth &t, int light, const TLightPlacement &p, double &frame,
                            double &marks) {
  frame = 0;
  for (const std::complex<double> q : FramePoints(t.Shape))
    frame = std::max(frame, std::abs(p(q) - TruthInLight(t, light, q)));
  marks = 0;
  for (const auto &[ref, at] : p.Last.MarkPoints()) {
    const std::complex<double> placed = p.Composed ? p.First(at) : at;
    marks = std::max(marks, std::abs(placed - TruthInLight(t, light, ref)));
  }
  frame = std::max(frame, marks);
}

// The largest miss over the frame's central 90 % (the strict rules' measure).
inline double PlacementMiss(const TPipelineTruth &t, int light, const TLightPlacement &p) {
  double miss = 0;
  for (const std::complex<double> q : CentralPoints(t.Shape))
    miss = std::max(miss, std::abs(p(q) - TruthInLight(t, light, q)));
  return miss;
}

// The registration the engine holds right now for the work slot against the target: the
// points of one or two marks, or the multipoint pairs (as the shift list records them).
//
// A light that "An Zieldatei anpassen" resampled is added as it lies: the points of one or
// two marks are then the reference points, and multipoint's work slot keeps the points the
// first step found on the file on disk, while the adding step places the light by the
// transform and warp grid the engine holds (the identity): with resampled, the pairs are read
// from those, each target mark against where that transfer takes it.
inline TPlacement CurrentPlacement(int marks, bool resampled = false) {
  TPlacement p;
  p.Marks = marks;
  const TAlignmentPoints &r = RegistrationPoints;
  p.Record = {r.P1A.X, r.P1A.Y, r.P2A.X, r.P2A.Y, r.P1B.X, r.P1B.Y, r.P2B.X, r.P2B.Y};
  if (marks <= 2)
    return p;
  const TBatchEngine &engine = BatchEngine();
  const std::size_t target = static_cast<std::size_t>(engine.BatchTargetSlot),
                    work = static_cast<std::size_t>(engine.BatchWorkSlot);
  const TSlotMarks &tm = SlotMarks[target];
  const TSlotMarks &im = SlotMarks[work];
  if (resampled) {
    const TMarkTransform &m = MarkTransform;
    for (std::size_t k = 0; k < tm.Extra.size() && k < MultiShapePoints[target].size(); ++k) {
      const TShapePoint &a = MultiShapePoints[target][k];
      const TWarpCell d = WarpDisplacement(static_cast<int>(std::lround(a.X)), static_cast<int>(std::lround(a.Y)));
      const double bx = m.OffsetX - CometOffset.X + m.A * a.X - m.B * a.Y + d.Dx;
      const double by = m.OffsetY - CometOffset.Y + m.B * a.X + m.A * a.Y + d.Dy;
      p.Pairs.push_back({a.X, a.Y, static_cast<float>(bx), static_cast<float>(by)});
    }
    return p;
  }
  const auto centre = [](const std::vector<TShapePoint> &points, const std::vector<TImageRect> &rects, std::size_t i) {
    if (i < points.size())
      return TPointF{points[i].X, points[i].Y};
    const TImageRect &q = rects[i];
    return TPointF{(q.Left + q.Right) / 2.0f, (q.Top + q.Bottom) / 2.0f};
  };
  for (std::size_t k = 0; k < tm.Extra.size() && k < MarkPairs.size(); ++k) {
    const std::size_t j = MarkPairs[k];
    if (j >= im.Extra.size())
      continue;
    const TPointF a = centre(MultiShapePoints[target], tm.Extra, k);
    const TPointF b = centre(MultiShapePoints[work], im.Extra, j);
    p.Pairs.push_back({a.X, a.Y, b.X, b.Y});
  }
  return p;
}

// ---- Lines and their reasons ----

inline bool Contains(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

// A line that leaves a file out (the engine's "Ausgelassen, ..."); other lines naming a file
// (a note on a stacked light) leave it in.
inline bool LeavesOut(const std::string &line) {
  return Contains(line, "usgelassen");
}

// Whether a leaving-out line's reason is what befell the light; turned: its field turned
// further than the road follows (TurnedBeyondRoad: a field rotator's light).
inline bool ReasonTrue(const TLightState &l, const std::string &line, bool turned) {
  const bool moved = Contains(line, "verschoben") || Contains(line, "gedreht");
  const bool weak = Contains(line, "schwach");
  const bool differ = Contains(line, "markierten Stern");
  const bool distances = Contains(line, "Sternabst");
  if (moved)
    return l.Has(TAccident::Turned) || l.Has(TAccident::Repointed) || l.Has(TAccident::CutOff) || turned;
  if (weak)
    return l.Has(TAccident::ThinCloud) || l.Has(TAccident::FaintMark) || l.Has(TAccident::CutOff);
  // (A search that passes a faint mark by finds another star: not the marked one either.)
  if (differ)
    return l.Has(TAccident::TrailOverMark) || l.Has(TAccident::HitBesideMark) ||
           l.Has(TAccident::HotPixelBesideMark) || l.Has(TAccident::SaturatedMark) ||
           l.Has(TAccident::FocusDrift) || l.Has(TAccident::FaintMark);
  if (distances)
    return l.Has(TAccident::Refraction);
  return false; // a reason this table does not know
}

// The figure in pixels a line gives ("um bis zu 0,19 Pixel", "erwarteter Fehler 0,15 Pixel");
// the limit it names ("auf 0,1 Pixel genau") is none. -1 when the line gives none.
inline double LineFigure(const std::string &line) {
  double figure = -1;
  for (std::size_t at = line.find(" Pixel"); at != std::string::npos; at = line.find(" Pixel", at + 1)) {
    std::size_t b = at;
    while (b > 0 && (std::isdigit(static_cast<unsigned char>(line[b - 1])) || line[b - 1] == ','))
      --b;
    if (b == at || (b >= 4 && line.compare(b - 4, 4, "auf ") == 0))
      continue;
    std::string number = line.substr(b, at - b);
    std::replace(number.begin(), number.end(), ',', '.');
    figure = std::atof(number.c_str());
  }
  return figure;
}

// Whether a figure tells a true miss: within 25 % or 0.03 px of it.
inline bool FigureTrue(double figure, double truth) {
  return figure >= 0 && truth >= 0 && std::fabs(figure - truth) <= std::max(0.03, 0.25 * truth);
}

// The multipoint star (0-based) a line names ("der markierte Stern 2"); -1 when none.
inline int NamedMark(const std::string &line) {
  const std::size_t at = line.find("markierte Stern ");
  if (at == std::string::npos)
    return -1;
  const char *digits = line.c_str() + at + 16;
  return std::isdigit(static_cast<unsigned char>(*digits)) ? std::atoi(digits) - 1 : -1;
}

// How far a mark the road uses moved between light before and light (per axis, the larger):
// a star that moved more than the marks' half size (TPipelineTruth::MarkHalf) left the
// rectangle its search looks in around where it stood.
inline double MarkMotion(const TPipelineTruth &t, const TRoad &road, int before, int light) {
  double motion = 0;
  for (int k = 0; k < static_cast<int>(t.Points.size()) && road.Uses(k); ++k) {
    const TStar &p = t.Points[static_cast<std::size_t>(k)];
    const TStar a = t.InLight(before, p), b = t.InLight(light, p);
    motion = std::max({motion, std::fabs(b.X - a.X), std::fabs(b.Y - a.Y)});
  }
  return motion;
}

// The registration's own road of a bench road.
inline TMarkRoad EngineRoad(const TRoad &road) {
  return road.Marks == 1 ? TMarkRoad::OneMark : road.Marks == 2 ? TMarkRoad::TwoMarks : TMarkRoad::Multipoint;
}

// Whether the field turned between light from and light further than the road follows it:
// the road carries from's frame onto light by its marks (one mark: their shift; two or more:
// the similarity through the first two), and where that puts a corner of the frame the truth
// lies further off than the road searches a field star there (FieldAllowance at the corner's
// distance from the nearest mark it uses). A field rotator's light turned so far shows its
// stars at the corners outside their windows: its field is not where the road puts it.
inline bool TurnedBeyondRoad(const TPipelineTruth &t, const TRoad &road, int from, int light) {
  const double turn = std::remainder(t.Motions[static_cast<std::size_t>(light)].Angle -
                                         t.Motions[static_cast<std::size_t>(from)].Angle,
                                     2 * std::numbers::pi);
  if (from == light || turn == 0 || t.Points.empty())
    return false;
  using C = std::complex<double>;
  const auto at = [&](int l, const TStar &s) {
    const TStar p = t.InLight(l, s);
    return C(p.X, p.Y);
  };
  const int used = std::min(road.Marks == 1 ? 1 : 2, static_cast<int>(t.Points.size()));
  std::vector<C> a, b;
  for (int k = 0; k < used; ++k) {
    a.push_back(at(from, t.Points[static_cast<std::size_t>(k)]));
    b.push_back(at(light, t.Points[static_cast<std::size_t>(k)]));
  }
  const C scale = used == 2 && a[1] != a[0] ? (b[1] - b[0]) / (a[1] - a[0]) : C(1, 0);
  const double w = t.Shape.Width - 1, h = t.Shape.Height - 1;
  for (const C q : {C(0, 0), C(w, 0), C(0, h), C(w, h)}) {
    const TStar sky = t.FromLight(from, q.real(), q.imag());
    const C truth = at(light, sky), model = b[0] + scale * (q - a[0]);
    double nearest = std::numeric_limits<double>::infinity();
    for (const C &m : a)
      nearest = std::min(nearest, std::abs(q - m));
    if (std::abs(truth - model) > FieldAllowance(EngineRoad(road), nearest))
      return true;
  }
  return false;
}

// The strict test of a leaving-out reason: true of that light (good: accepted as found it
// lies within 0.1 px) and of the marks the road uses. before: the last light the road
// stacked ahead of it, where its search started. A field "verschoben oder gedreht" is one
// turned, re-pointed or cut, or, not good, one whose marked stars moved out of their search
// rectangles since the light before (the nights of real optics dither the lights by 60-120
// px at 4656 x 3520, as far as a re-pointing; their lights are not marked re-pointed), or
// whose field turned further than the road follows against the reference or since the light
// before (TurnedBeyondRoad: a field rotator; its lights are not marked turned).
inline bool ReasonStrictlyTrue(const TPipelineTruth &t, const TRoad &road, int light, int before, bool good,
                               const std::string &line) {
  const TLightState &l = t.Lights[static_cast<std::size_t>(light)];
  const bool moved = Contains(line, "verschoben") || Contains(line, "gedreht");
  const bool weak = Contains(line, "schwach");
  const bool differ = Contains(line, "markierten Stern");
  const bool distances = Contains(line, "Sternabst");
  const int named = NamedMark(line);
  const auto marked = [&](int k) { return road.Uses(k) && (named < 0 || named == k); };
  const bool faintUsed = t.OddKind == TAccident::FaintMark && marked(t.OddMark);
  if (moved)
    return l.Has(TAccident::Turned) || l.Has(TAccident::Repointed) || l.Has(TAccident::CutOff) ||
           (!good && (MarkMotion(t, road, before, light) > t.MarkHalf || TurnedBeyondRoad(t, road, 0, light) ||
                      TurnedBeyondRoad(t, road, before, light)));
  if (weak)
    return l.Has(TAccident::ThinCloud) || l.Has(TAccident::CutOff) || (faintUsed && !good);
  if (differ) {
    const bool beside = (l.Has(TAccident::TrailOverMark) || l.Has(TAccident::HitBesideMark) ||
                         l.Has(TAccident::HotPixelBesideMark) || l.Has(TAccident::HitInBlock)) &&
                        marked(l.Mark);
    const bool saturated = t.OddKind == TAccident::SaturatedMark && marked(t.OddMark);
    return !good && (beside || saturated || faintUsed || l.Has(TAccident::FocusDrift));
  }
  if (distances)
    return l.Has(TAccident::Refraction);
  return false;
}

// ---- One road on one night ----

struct TRoadLight {
  bool Stacked = false;
  double Error = -1, MarkError = -1; // px: largest over the frame, at the marks
  double Miss = -1;                  // px: largest over the frame's central 90 % (the strict rules)
  std::vector<std::string> Lines;    // every status line naming the file
  double Accepted = -1;              // accepted as found (the good-light run), largest over the frame
  double AcceptedMiss = -1;          // the same over the central 90 %
  bool OffWithoutLine = false, NamedInStack = false, GoodLost = false, ReasonFalse = false, SilentOut = false;
  // The strict rules (see the head of this file).
  bool OffUnexcused = false, FigureWrong = false, NoteFalse = false, ReasonUntrue = false;
  bool Good() const { return Accepted >= 0 && Accepted < 0.1; }
};

struct TRoadCounts {
  int Lights = 0, Stacked = 0, Good = 0;
  int OffWithoutLine = 0, NamedInStack = 0, GoodLost = 0, ReasonFalse = 0, SilentOut = 0;
  int OffUnexcused = 0, FigureWrong = 0, NoteFalse = 0, ReasonUntrue = 0;
  int Nights = 0, NightsTooLossy = 0; // runs, and those that lost more than one good light in 20
  double Worst = 0; // the largest error of a stacked light
  TRoadCounts &operator+=(const TRoadCounts &o) {
    Lights += o.Lights;
    Stacked += o.Stacked;
    Good += o.Good;
    OffWithoutLine += o.OffWithoutLine;
    NamedInStack += o.NamedInStack;
    GoodLost += o.GoodLost;
    ReasonFalse += o.ReasonFalse;
    SilentOut += o.SilentOut;
    OffUnexcused += o.OffUnexcused;
    FigureWrong += o.FigureWrong;
    NoteFalse += o.NoteFalse;
    ReasonUntrue += o.ReasonUntrue;
    Nights += o.Nights;
    NightsTooLossy += o.NightsTooLossy;
    Worst = std::max(Worst, o.Worst);
    return *this;
  }
  bool Ok() const {
    return OffWithoutLine == 0 && NamedInStack == 0 && ReasonFalse == 0 && SilentOut == 0 && 20 * GoodLost <= Good;
  }
  // One night and road lost too many good lights: more than one in 20 on a night of ten or
  // more lights.
  bool TooLossy() const { return Nights <= 1 && Lights >= 10 && 20 * GoodLost > Good; }
  bool StrictOk() const {
    return Ok() && OffUnexcused == 0 && FigureWrong == 0 && NoteFalse == 0 && ReasonUntrue == 0 && NightsTooLossy == 0;
  }
};

struct TRoadRun {
  TRoad Road;
  bool Ran = false;
  double Seconds = 0;
  std::vector<TRoadLight> Lights;
  std::vector<std::string> Messages;
  std::vector<std::string> Prompts; // the first file's star-check prompts
  std::vector<std::string> Notes;   // the status lines naming no file
  std::string EndLine;
  TRoadCounts Counts;
};

// The light index of a file named in a line (cal_0007.fit: 6); the lights a line names.
inline bool NamesLight(const std::string &line, int light) {
  const std::string name = fs::path(CalibratedFile(fs::path(), light + 1)).filename().string();
  return Contains(line, name.c_str());
}

// Runs the road over the calibrated lights in out. With goodRun the user asks to hear of
// problems and the run is the good-light run (accepted: each light's error as found).
inline TRoadRun RunRoad(const TPipelineTruth &t, const fs::path &out, const TRoad &road,
                        std::vector<double> *accepted = nullptr) {
  TRoadRun run;
  run.Road = road;
  const int n = t.Shape.Lights;
  run.Lights.resize(static_cast<std::size_t>(n));
  // A multipoint road on a field with fewer stars than it marks is not a user's choice there
  // (the engine asks the first file for more marks again and again): it does not run.
  if (road.Multipoint() && t.Points.size() < static_cast<std::size_t>(road.Marks))
    return run;
  TPipelineHost &host = InstallPipelineHost(t);
  host.MarkCount = std::min(2, road.Marks);
  host.PointCount = road.Multipoint() ? static_cast<std::size_t>(road.Marks) : 0;
  const int marks = road.Multipoint() ? 3 : road.Marks;
  // "Add": what the adding step accumulated, light by light.
  std::map<int, TPlacement> added;
  host.OnRedraw = [&](int slot) {
    const TBatchEngine &engine = BatchEngine();
    const int step = std::clamp(BatchCurrentStep, 0, MaxBatchSteps);
    if (!BatchRunning || StackFunction > 2 || slot != engine.BatchTargetSlot ||
        engine.BatchWorkSlot == engine.BatchTargetSlot || BatchStepCodes[static_cast<std::size_t>(step)] != StepAddToTarget)
      return;
    const int light = LightOfFile(CurrentInputName);
    if (light >= 0 && light < n && !added.count(light))
      added[light] = CurrentPlacement(marks, road.TwoSteps);
  };
  // The light a star check shows, and how far the points it shows lie from the truth.
  const auto shown = [&](int &light, double &frame, double &atMarks) {
    light = LightOfFile(CurrentInputName);
    if (light < 0 || light >= n)
      return false;
    TLightPlacement p;
    p.Last = CurrentPlacement(marks);
    PlacementErrors(t, light, p, frame, atMarks);
    return true;
  };
  // A later star check of the run itself (the user did not ask for it): the user accepts
  // what it shows when its points lie on the marked stars (within a pixel, as far as the eye
  // tells), else leaves the light out.
  std::map<int, std::string> checked;
  if (!accepted)
    host.LaterCheck = [&]() {
      int light = 0;
      double frame = 0, atMarks = 0;
      if (!shown(light, frame, atMarks))
        return false;
      const bool ok = atMarks < 1;
      checked[light] = ok ? "(a star check showed it; the user accepted it)"
                          : "(a star check showed it; the user left it out)";
      return ok;
    };
  if (accepted) {
    accepted->assign(static_cast<std::size_t>(n), -1.0);
    host.Answer = [](const std::string &text) {
      return Contains(text, "wieder melden") ? DialogAnswer::Yes : DialogAnswer::No;
    };
    host.LaterCheck = [&]() {
      int light = 0;
      double frame = 0, atMarks = 0;
      if (!shown(light, frame, atMarks))
        return false;
      (*accepted)[static_cast<std::size_t>(light)] = frame;
      if (frame < 0.1)
        return true;
      // Left out: the next light is searched where the last accepted one's stars were.
      if (StackFileCount > 0 && static_cast<std::size_t>(StackFileCount) <= ShiftRecords.size()) {
        const TShiftRecord &r = ShiftRecords[static_cast<std::size_t>(StackFileCount - 1)];
        RegistrationPoints.P1B = {r.ImageX1, r.ImageY1};
        RegistrationPoints.P2B = {r.ImageX2, r.ImageY2};
      }
      return false;
    };
  }
  const auto t0 = std::chrono::steady_clock::now();
  const int slot = OurStack(t, out, StackRunOf(road), "stack_road.fit");
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.Ran = host.StarChecks >= 1;
  run.Messages = host.Messages;
  run.Prompts = host.Prompts;
  run.Notes = host.Notes;
  run.EndLine = host.EndLine;
  // Where each light went, and how it was placed.
  std::vector<bool> listed(static_cast<std::size_t>(n), false);
  std::vector<TPlacement> recorded(static_cast<std::size_t>(n));
  for (int k = 0; k < StackFileCount && static_cast<std::size_t>(k) < StackFileList.size(); ++k) {
    const int light = LightOfFile(StackFileList[static_cast<std::size_t>(k)]);
    if (light < 0 || light >= n)
      continue;
    TPlacement &p = recorded[static_cast<std::size_t>(light)];
    p.Marks = road.Marks;
    if (road.Multipoint()) {
      if (static_cast<std::size_t>(k) < ShiftPoints.size())
        p.Pairs = ShiftPoints[static_cast<std::size_t>(k)];
    } else if (static_cast<std::size_t>(k) < ShiftRecords.size()) {
      p.Record = ShiftRecords[static_cast<std::size_t>(k)];
    }
    listed[static_cast<std::size_t>(light)] = true;
  }
  for (int light = 0; light < n; ++light) {
    TRoadLight &o = run.Lights[static_cast<std::size_t>(light)];
    const std::size_t i = static_cast<std::size_t>(light);
    for (const std::string &line : host.StatusLines)
      if (NamesLight(line, light))
        o.Lines.push_back(line);
    // A later star check: the run asked the user.
    if (checked.count(light))
      o.Lines.push_back(checked[light]);
    TLightPlacement p;
    if (light == 0) {
      o.Stacked = listed[i] || road.Function == 0;
      o.Error = o.MarkError = o.Miss = 0;
    } else if (road.Function != 0) {
      o.Stacked = listed[i];
      p.Last = recorded[i];
    } else if (added.count(light)) {
      o.Stacked = true;
      p.Last = added[light];
      if (road.TwoSteps) {
        p.First = recorded[i];
        p.Composed = true;
      }
    }
    if (light > 0 && o.Stacked) {
      if (road.Multipoint() ? p.Last.Pairs.size() < 2 : false) {
        o.Error = o.MarkError = o.Miss = 1e9;
      } else {
        PlacementErrors(t, light, p, o.Error, o.MarkError);
        o.Miss = std::max(PlacementMiss(t, light, p), o.MarkError);
      }
    }
  }
  // The good-light run: a light accepted without a check lies where its record puts it.
  if (accepted)
    for (int light = 1; light < n; ++light) {
      const TRoadLight &o = run.Lights[static_cast<std::size_t>(light)];
      double &a = (*accepted)[static_cast<std::size_t>(light)];
      if (a < 0 && o.Stacked)
        a = o.Error;
    }
  if (slot > 0)
    FreeSlot(slot);
  StackFunction = 0;
  UninstallPipelineHost();
  return run;
}

// The verdict of every light (accepted: the good-light run's errors as found) and the counts.
inline void JudgeRoadRun(const TPipelineTruth &t, TRoadRun &run, const std::vector<double> &accepted) {
  run.Counts = {};
  TRoadCounts &c = run.Counts;
  int before = 0; // the last light stacked
  for (int light = 0; light < t.Shape.Lights; ++light) {
    TRoadLight &o = run.Lights[static_cast<std::size_t>(light)];
    const TLightState &state = t.Lights[static_cast<std::size_t>(light)];
    o.Accepted = light == 0 ? 0 : static_cast<std::size_t>(light) < accepted.size() ? accepted[static_cast<std::size_t>(light)] : -1;
    bool leftOutLine = false;
    for (const std::string &line : o.Lines)
      if (LeavesOut(line)) {
        leftOutLine = true;
        o.ReasonFalse = o.ReasonFalse ||
                        !ReasonTrue(state, line,
                                    TurnedBeyondRoad(t, run.Road, 0, light) || TurnedBeyondRoad(t, run.Road, before, light));
      }
    o.OffWithoutLine = o.Stacked && o.Error > 0.1 && o.Lines.empty();
    o.NamedInStack = o.Stacked && leftOutLine;
    o.GoodLost = light > 0 && !o.Stacked && o.Good();
    o.SilentOut = !o.Stacked && o.Lines.empty();
    // The strict rules: a light off is excused only by a line whose figure is its true miss;
    // every figure is measured; no note on a light in place; each reason true of that light.
    bool excused = false;
    for (const std::string &line : o.Lines) {
      const double figure = LineFigure(line);
      const double truth = o.Stacked ? o.Miss : o.Accepted;
      if (figure >= 0) {
        excused = excused || (o.Stacked && FigureTrue(figure, o.Miss));
        o.FigureWrong = o.FigureWrong || (truth >= 0 && !FigureTrue(figure, truth));
      }
      o.NoteFalse = o.NoteFalse || (o.Stacked && light > 0 && o.Miss <= 0.1 && Contains(line, "Übernommen"));
      if (LeavesOut(line))
        o.ReasonUntrue = o.ReasonUntrue || !ReasonStrictlyTrue(t, run.Road, light, before, o.Good(), line);
    }
    if (o.Stacked)
      before = light;
    o.OffUnexcused = o.Stacked && light > 0 && o.Miss > 0.1 && !excused;
    ++c.Lights;
    c.Stacked += o.Stacked ? 1 : 0;
    c.Good += light > 0 && o.Good() ? 1 : 0;
    c.OffWithoutLine += o.OffWithoutLine ? 1 : 0;
    c.NamedInStack += o.NamedInStack ? 1 : 0;
    c.GoodLost += o.GoodLost ? 1 : 0;
    c.ReasonFalse += o.ReasonFalse ? 1 : 0;
    c.SilentOut += o.SilentOut ? 1 : 0;
    c.OffUnexcused += o.OffUnexcused ? 1 : 0;
    c.FigureWrong += o.FigureWrong ? 1 : 0;
    c.NoteFalse += o.NoteFalse ? 1 : 0;
    c.ReasonUntrue += o.ReasonUntrue ? 1 : 0;
    if (o.Stacked)
      c.Worst = std::max(c.Worst, o.Error);
  }
  c.NightsTooLossy = c.TooLossy() ? 1 : 0;
  c.Nights = 1;
}

// The good-light run of a road: one step, "Sigma", same marks and method.
inline TRoad GoodLightRoad(const TRoad &road) {
  return {road.Marks, road.Cross, false, 5};
}

// The counts as one line: "stacked 9/12, worst 0.043 px; off without a line 0, named in the
// stack 0, good lost 0 of 8, reason false 0, silent out 0".
inline std::string CountsText(const TRoadCounts &c) {
  char text[256];
  std::snprintf(text, sizeof text,
                "stacked %d/%d, worst %.3f px; off without a line %d, named in the stack %d, good lost %d of %d, "
                "reason false %d, silent out %d",
                c.Stacked, c.Lights, c.Worst, c.OffWithoutLine, c.NamedInStack, c.GoodLost, c.Good, c.ReasonFalse,
                c.SilentOut);
  return text;
}

// The strict rules' counts as one line.
inline std::string StrictText(const TRoadCounts &c) {
  char text[256];
  std::snprintf(text, sizeof text,
                "strict: off unexcused %d, figure wrong %d, note false %d, reason untrue %d, nights too lossy %d of %d",
                c.OffUnexcused, c.FigureWrong, c.NoteFalse, c.ReasonUntrue, c.NightsTooLossy, c.Nights);
  return text;
}

// One light's line of a road's table.
inline std::string LightText(const TPipelineTruth &t, const TRoadRun &run, int light) {
  const TRoadLight &o = run.Lights[static_cast<std::size_t>(light)];
  char head[200];
  std::snprintf(head, sizeof head, "  %3d  %-46.46s ", light + 1, t.Lights[static_cast<std::size_t>(light)].What.c_str());
  std::string s = head;
  char figures[120];
  if (o.Stacked)
    std::snprintf(figures, sizeof figures, "stacked %7.3f px (90 %% %.3f, marks %.3f)", o.Error, o.Miss, o.MarkError);
  else
    std::snprintf(figures, sizeof figures, "%-44s", "not stacked");
  s += figures;
  if (o.Accepted < 0)
    std::snprintf(figures, sizeof figures, "  accepted    -   ");
  else
    std::snprintf(figures, sizeof figures, "  accepted %7.3f", o.Accepted);
  s += figures;
  std::string flags;
  const auto flag = [&](bool on, const char *name) {
    if (on)
      flags += std::string(flags.empty() ? "" : ",") + name;
  };
  flag(o.OffWithoutLine, "OFF-WITHOUT-LINE");
  flag(o.NamedInStack, "NAMED-IN-STACK");
  flag(o.GoodLost, "GOOD-LOST");
  flag(o.ReasonFalse, "REASON-FALSE");
  flag(o.SilentOut, "SILENT-OUT");
  flag(o.OffUnexcused, "OFF-UNEXCUSED");
  flag(o.FigureWrong, "FIGURE-WRONG");
  flag(o.NoteFalse, "NOTE-FALSE");
  flag(o.ReasonUntrue, "REASON-UNTRUE");
  if (!flags.empty())
    s += "  " + flags;
  for (const std::string &line : o.Lines) {
    const auto at = line.rfind(": ");
    s += "\n         | " + (at == std::string::npos ? line : line.substr(0, at));
  }
  return s;
}

} // namespace quenlith::bench::pipeline
