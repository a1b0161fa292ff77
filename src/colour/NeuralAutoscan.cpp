// The self-training x2 enlargement ("autoscan") and the x2 enlargement with
// back-projection of its error.
#include "colour/NeuralFilters.h"
#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "core/FitsHeader.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "measure/ColorConversion.h"
#include "measure/DarkFlat.h"
#include "processing/EdgeFilters.h"
#include "processing/Enlarge2xHiF.h"
#include "processing/Resize.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {

void StatusPanel(int panel, const std::string &text) {
  if (TrainingHooks().statusPanel)
    TrainingHooks().statusPanel(panel, text);
}

// A slot taken for the run and freed on every way out.
struct TScratchSlot {
  // A value of 0 or less means that no slot was free, so users test Slot before they touch the
  // image behind it.
  int Slot = -1;
  TScratchSlot() : Slot(FindFreeSlot()) {}
  ~TScratchSlot() {
    // The slot may have been freed before the scope ends, as Enlarge2xBackProjection does with its
    // error image; the IsUsedSlot test keeps it from being freed twice.
    if (Slot > 0 && IsUsedSlot(Slot))
      FreeSlot(Slot);
  }
  TScratchSlot(const TScratchSlot &) = delete;
  TScratchSlot &operator=(const TScratchSlot &) = delete;
};

struct TGreyImage {
  // Row by row without gaps, counted from 0. At does no bounds check, so callers clamp or test the
  // position first.
  std::vector<float> V;
  int W = 0, H = 0;
  float At(int x, int y) const { return V[static_cast<std::size_t>(y) * W + x]; }
};

// The 20 inputs of the 5 x 5 layout around (cx, cy), normalised by mid and scale; a
// position outside the image takes the centre pixel (clamped into the image). Returns the
// window's activity: largest minus smallest in-image value, plus a quarter of the scale.
double AutoscanGatherInputs(const TGreyImage &img, int cx, int cy, double mid, double scale, float *inputs) {
  const int ccx = std::clamp(cx, 0, img.W - 1), ccy = std::clamp(cy, 0, img.H - 1);
  const float centre = img.At(ccx, ccy);
  float lo = centre, hi = centre;
  // The loop writes entries 0 to 20, so inputs needs room for 21 floats. With mid 200 and scale
  // 100 a value of 250 becomes 0.5.
  for (int k = 0; k <= 20; ++k) {
    const int x = cx + NNLayout5[static_cast<std::size_t>(k)].Dx;
    const int y = cy + NNLayout5[static_cast<std::size_t>(k)].Dy;
    float v = centre;
    if (x >= 0 && y >= 0 && x < img.W && y < img.H) {
      v = img.At(x, y);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    inputs[k] = static_cast<float>((v - mid) / scale);
  }
  // The quarter guarantees progress in TrainOne: even a flat window adds scale / 4, so the sum
  // passes the scale at the fifth draw at the latest (5 x 0.25 = 1.25).
  return static_cast<double>(hi) - lo + scale / 4.0;
}

struct TAutoscanRun {
  // Grey has the full size and supplies the targets, Train has half the size and supplies the
  // inputs; both share Mid and Scale. Net and Ws are borrowed and must be set before the first
  // TrainOne.
  TGreyImage Grey, Train;
  double Mid = 0.0, Scale = 1.0;
  int Q = 8, N = 21, Box = 45;
  double Activity = 0.0;
  NeuralNetwork *Net = nullptr;
  TNNWorkspace *Ws = nullptr;

  // One learning step on the sample drawn by draw(x, y) (centre in the training image):
  // positions are drawn until the activity sum passes the scale.
  template <class Draw> void TrainOne(const Draw &draw) {
    int cx = 0, cy = 0;
    // Flat windows are mostly skipped: one spanning more than three quarters of the scale is
    // learned at once, weaker ones must add up. The inputs of the last draw stay in the workspace
    // and are the ones learned.
    for (;;) {
      draw(cx, cy);
      Activity += AutoscanGatherInputs(Train, cx, cy, Mid, Scale, Ws->NNInputs.data());
      if (Activity > Scale)
        break;
    }
    Activity = 0.0;
    // Training pixel (cx, cy) stands for the 2 x 2 block at (2cx, 2cy) of Grey: (10, 7) gives
    // columns 20 and 21 of rows 14 and 15. The limit of size - 2 keeps the + 1 neighbours inside.
    // computePixel relies on the same order of the four outputs.
    const int tx = std::clamp(2 * cx, 0, Grey.W - 2), ty = std::clamp(2 * cy, 0, Grey.H - 2);
    Ws->NNTargets[0] = static_cast<float>((Grey.At(tx, ty) - Mid) / Scale);
    Ws->NNTargets[1] = static_cast<float>((Grey.At(tx + 1, ty) - Mid) / Scale);
    Ws->NNTargets[2] = static_cast<float>((Grey.At(tx, ty + 1) - Mid) / Scale);
    Ws->NNTargets[3] = static_cast<float>((Grey.At(tx + 1, ty + 1) - Mid) / Scale);
    NNForwardSingleLayer(*Net, *Ws, N);
    NNBackpropSingleLayer(*Net, *Ws, N);
  }
};

} // namespace

std::string AutoscanRefusal(int src) {
  if (!IsUsedSlot(src))
    return "Kein Bild.";
  const FIT &f = SlotImage[static_cast<std::size_t>(src)];
  if (f.Width < AutoscanMinSize || f.Height < AutoscanMinSize)
    return "Das Bild ist für \"Bildgröße x2 NN autoscan\" zu klein (mindestens 10 x 10 Pixel).";
  if (!(f.MaxValue > f.MinValue))
    return "Das Bild hat keinen Kontrast: \"Bildgröße x2 NN autoscan\" kann daran nicht lernen.";
  return {};
}

bool AutoscanX2(int src, int dst, const TAutoscanParams &params, std::optional<std::uint64_t> seed,
                const std::function<void()> &onResultMade) {
  // Source and result must differ, because computePixel still reads the source planes for the
  // colour while the result is being written.
  if (src <= 0 || dst <= 0 || !IsUsedSlot(src) || !IsSlotNumber(dst) || src == dst)
    return false;
  if (const std::string why = AutoscanRefusal(src); !why.empty()) {
    MessageDialog(why, DialogKind::Warning);
    return false;
  }
  const int q = std::clamp(params.Quality, 1, 10);
  TAutoscanRun run;
  // Quality 1 to 10 becomes 5 to 104 learning steps per computed pixel; quality 5 gives 29.
  run.Q = q * q + 4;
  run.N = std::clamp(params.Neurons, 10, 100);
  run.Box = std::clamp(params.BoxSize, 10, 300);
  const FIT &s = SlotImage[static_cast<std::size_t>(src)];
  const int w = s.Width, h = s.Height, planes = s.PlaneCount;
  const bool colour = s.IsColor && planes == 3;
  const float srcMin = s.MinValue, srcMax = s.MaxValue;

  // The grey working image and the halved, sharpened training image.
  {
    // The block frees the scratch slot before the result is set up. This order matters: if dst is
    // still unused, the search for a free slot may have returned that very number.
    TScratchSlot scratch;
    if (scratch.Slot <= 0)
      return false;
    if (colour ? !ColorToGray(src, scratch.Slot, false) : !CopySlot(src, scratch.Slot))
      return false;
    UpdateMinMax(scratch.Slot);
    FIT &g = SlotImage[static_cast<std::size_t>(scratch.Slot)];
    const float gMin = g.MinValue, gMax = g.MaxValue;
    // Tested again on the grey image, since a colour image can have contrast that vanishes in
    // grey; Scale would then be 0 and the normalisation would divide by it.
    if (!(gMax > gMin)) {
      MessageDialog("Das Bild hat keinen Kontrast: \"Bildgröße x2 NN autoscan\" kann daran nicht lernen.",
                    DialogKind::Warning);
      return false;
    }
    // Copied before ResizeImage, which halves the same slot in place.
    run.Grey.V.assign(g.Planes[1].begin(), g.Planes[1].end());
    run.Grey.W = w;
    run.Grey.H = h;
    run.Mid = (static_cast<double>(gMax) + gMin) / 2.0;
    run.Scale = (static_cast<double>(gMax) - gMin) / 2.0;
    if (!ResizeImage(scratch.Slot, 4, 0, 0.5, 0.5, 0, false, false, false))
      return false;
    ApplyCFilter(scratch.Slot, -0.0523, -0.0027, 0.017, 0.0121);
    FIT &t = SlotImage[static_cast<std::size_t>(scratch.Slot)];
    run.Train.W = t.Width;
    run.Train.H = t.Height;
    run.Train.V.assign(t.Planes[1].begin(), t.Planes[1].end());
    // Values the filter has pushed beyond the grey range are brought back, so that the normalised
    // training inputs lie within [-1, 1].
    for (float &v : run.Train.V)
      v = std::clamp(v, gMin, gMax);
    // Keeps wt - 4 and ht - 4, the ranges of the random draws below, at 1 or more.
    if (run.Train.W <= 4 || run.Train.H <= 4)
      return false;
  }

  // The result: 2w x 2h, zero, shown at once.
  FIT &d = SlotImage[static_cast<std::size_t>(dst)];
  const std::size_t outCount = 4 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  for (int p = 1; p <= 3; ++p)
    d.Planes[static_cast<std::size_t>(p)].clear();
  for (int p = 1; p <= planes; ++p)
    d.Planes[static_cast<std::size_t>(p)].assign(outCount, 0.0f);
  d.Width = 2 * w;
  d.Height = 2 * h;
  d.PlaneCount = planes;
  d.IsColor = colour;
  SlotUsed[static_cast<std::size_t>(dst)] = true;
  UpdateNaxisCards(dst);
  UpdateMinMax(dst);
  if (onResultMade)
    onResultMade();

  // The network: one hidden layer of n + 1 neurons on 20 inputs, weights in [-1, 1).
  if (seed)
    SeedNNRandom(*seed);
  else
    SeedNNRandomFromClock();
  if (!InitNetworkWeights(run.N, run.N, 20, true, seed))
    return false;
  NeuralNetwork &net = Network;
  // This is the shared Network, so the run replaces whatever network was loaded there. The
  // workspace is fitted only afterwards, when the sizes are settled.
  for (float &v : net.InputWeights)
    v = static_cast<float>(NNRandomUnit() * 2.0 - 1.0);
  for (float &v : net.HiddenWeights)
    v = static_cast<float>(NNRandomUnit() * 2.0 - 1.0);
  TNNWorkspace ws;
  ws.Fit(net);
  run.Net = &net;
  run.Ws = &ws;
  // The rate falls with the root of k: for 21 neurons from about 0.025 at k = 4000 to about 0.0037
  // at k = 90, the value then kept for the whole computation.
  const auto rate = [&](int k) { return std::sqrt(k / 16000.0) / (4.4 * std::sqrt(static_cast<double>(run.N))); };

  AbortRequested = false;
  StatusPanel(2, "Abbruch mit ESC");
  const auto aborted = [&] {
    StatusPanel(2, "Abgebrochen!");
    return false;
  };

  // Initial training in the lower-left corner of the training image, widening as k falls.
  const int wt = run.Train.W, ht = run.Train.H;
  for (int k = 4000; k > 90; --k) {
    net.NNLearningRate = rate(k);
    for (int i = 0; i < 2 * run.Q + 1; ++i)
      run.TrainOne([&](int &cx, int &cy) {
        // The draws cover the whole training image while k is large and close in on the lower-left
        // corner as it falls: at k = 91 x runs from 0 to 44 and y over the lowest 91 rows. The
        // last lessons thus come from where the spiral starts.
        const int x = k / 2 > wt - 5 ? NNRandom(wt - 4) : NNRandom(k / 2);
        const int y = k > ht - 5 ? NNRandom(ht - 4) : ht - 4 - NNRandom(k);
        cx = x + 2;
        cy = y + 2;
      });
    // Pending events can set the abort flag or remove or replace the result image, so both are
    // tested straight after them.
    if (k % 40 == 0) {
      StatusPanel(3, "Anfangstraining " + std::to_string((4000 - k) / 40) + "%");
      ProcessPendingEvents();
      if (AbortRequested || !IsUsedSlot(dst) || SlotImage[static_cast<std::size_t>(dst)].Width != 2 * w)
        return aborted();
    }
  }
  net.NNLearningRate = rate(90);

  // Computing: a spiral from the border inwards; each place computes five pixels across
  // the walking direction and trains Q samples from a box around it.
  constexpr int Dx[4] = {1, 0, -1, 0}, Dy[4] = {0, -1, 0, 1}; // right, up, left, down
  // Y = h - 3 is the middle of the five lowest rows. The four bounds enclose the pixels that are
  // not yet computed.
  int dir = 0, X = 0, Y = h - 3;
  int left = 0, right = w - 1, top = 0, bottom = h - 1;
  const int m = run.Box, P = m * run.Q / 300;
  long long places = 0;
  const auto computePixel = [&](int px, int py) {
    if (px < 0 || py < 0 || px >= w || py >= h)
      return;
    // The network has learned to go from half to full size; fed with the full-size grey image it
    // gives the doubled one.
    AutoscanGatherInputs(run.Grey, px, py, run.Mid, run.Scale, ws.NNInputs.data());
    NNForwardSingleLayer(net, ws, run.N);
    FIT &r = SlotImage[static_cast<std::size_t>(dst)];
    const std::size_t sp = static_cast<std::size_t>(py) * w + px;
    const float grey = run.Grey.V[sp];
    for (int p = 1; p <= planes; ++p) {
      // The network predicts grey only. Each plane adds its own distance from grey at the source
      // pixel: with grey 100 and red 130, 30 is added to all four red results.
      const float shift =
          colour ? SlotImage[static_cast<std::size_t>(src)].Planes[static_cast<std::size_t>(p)][sp] - grey : 0.0f;
      for (int k = 0; k < 4; ++k) {
        const double v = ws.NNOutputs[static_cast<std::size_t>(k)] * run.Scale + run.Mid + shift;
        // For w = 10 and source pixel (3, 2), k = 3 goes to row 5, column 7, index 107.
        const std::size_t o = static_cast<std::size_t>(2 * py + k / 2) * (2 * w) + 2 * px + (k & 1);
        r.Planes[static_cast<std::size_t>(p)][o] = std::clamp(static_cast<float>(v), srcMin, srcMax);
      }
    }
  };
  const auto drawInBox = [&](int &cx, int &cy) {
    const bool horizontal = Dy[dir] == 0;
    const int along = horizontal ? X : Y, across = horizontal ? Y : X;
    const int alongSize = horizontal ? w : h, acrossSize = horizontal ? h : w;
    // The box lies on the part of the leg already walked, P pixels away from the place. Walking
    // right at X = 100 with m = 45 and P = 4 it spans columns 52 to 96, and up to 45 rows to
    // either side.
    const int back = Dx[dir] + Dy[dir] > 0 ? -1 : 1; // behind the place
    int start = back < 0 ? along - P - m + 1 : along + P;
    start = std::clamp(start, 0, std::max(0, alongSize - m));
    for (int tries = 0;; ++tries) {
      const int a = start + NNRandom(std::min(m, alongSize));
      const int c = across - m + NNRandom(2 * m + 1);
      int gx = horizontal ? a : c, gy = horizontal ? c : a;
      const bool inside = gx >= 4 && gy >= 4 && gx <= w - 5 && gy <= h - 5;
      // Positions closer than 4 pixels to the border are drawn again; after 1000 tries the
      // position is clamped, so the loop ends in every case. Halving then leads from grey to
      // training coordinates.
      if (inside || tries >= 1000) {
        gx = std::clamp(gx, 4, w - 5);
        gy = std::clamp(gy, 4, h - 5);
        cx = gx / 2;
        cy = gy / 2;
        (void)acrossSize;
        return;
      }
    }
  };
  while (bottom >= top && right >= left) {
    for (int j = 0; j < 5; ++j) {
      const bool horizontal = Dy[dir] == 0;
      computePixel(horizontal ? X : X + j - 2, horizontal ? Y + j - 2 : Y);
      for (int i = 0; i < run.Q; ++i)
        run.TrainOne(drawInBox);
    }
    X += Dx[dir];
    Y += Dy[dir];
    bool turned = true;
    // On passing a bound: three steps back and three into the new direction, so that the
    // new leg starts beside the strip the old one has just computed.
    if (dir == 0 && X > right) {
      // With w = 100 and h = 80 the first leg ends at (100, 77) and the next starts at (97, 74):
      // it covers columns 95 to 99 upwards from row 74, as rows 75 to 79 are done.
      X -= 3, Y -= 3, dir = 1, bottom -= 5;
    } else if (dir == 1 && Y < top) {
      Y += 3, X -= 3, dir = 2, right -= 5;
    } else if (dir == 2 && X < left) {
      X += 3, Y += 3, dir = 3, top += 5;
    } else if (dir == 3 && Y > bottom) {
      Y -= 3, X += 3, dir = 0, left += 5;
    } else {
      turned = false;
    }
    if (turned || ++places % 256 == 0) {
      if (turned) {
        // top reaches about h / 2 at the centre, which gives 100; at h / 8 it gives 50.
        StatusPanel(3, "Berechnung " + std::to_string(std::lrint(std::sqrt(std::max(0, top) * 20000.0 / h))) + "%");
        RedrawImage(dst);
      }
      ProcessPendingEvents();
      // The source is tested too, because computePixel reads its planes.
      if (AbortRequested || !IsUsedSlot(dst) || SlotImage[static_cast<std::size_t>(dst)].Width != 2 * w ||
          !IsUsedSlot(src) || SlotImage[static_cast<std::size_t>(src)].Width != w)
        return aborted();
    }
  }
  StatusPanel(2, "");
  StatusPanel(3, "");
  UpdateMinMax(dst);
  return true;
}

// ---- x2 with back-projection ----

bool Enlarge2xBackProjection(int src, int dst, int strength) {
  // The enlargement is halved again and compared with the source; that error is enlarged in the
  // same way and used to correct the result. A failure after the first enlargement leaves it
  // uncorrected in dst.
  if (!IsUsedSlot(src) || src <= 0 || dst <= 0)
    return false;
  AbortRequested = false;
  if (!Enlarge2xHiF(src, dst, true, HiFModeTri, strength) || AbortRequested)
    return false;
  TScratchSlot error;
  if (error.Slot <= 0 || !CopySlot(dst, error.Slot))
    return false;
  if (!ResizeImage(error.Slot, 0, 0, 0.5, 0.5, 0, false, false, true))
    return false;
  const FIT &s = SlotImage[static_cast<std::size_t>(src)];
  if (SlotImage[static_cast<std::size_t>(error.Slot)].Width != s.Width ||
      SlotImage[static_cast<std::size_t>(error.Slot)].Height != s.Height)
    return false;
  SubtractImage(error.Slot, src, false, false);
  // Searched for only now that the error slot holds an image, so the two slots cannot coincide.
  TScratchSlot enlarged;
  if (enlarged.Slot <= 0 || !CopySlot(error.Slot, enlarged.Slot))
    return false;
  UpdateMinMax(enlarged.Slot);
  if (!Enlarge2xHiF(error.Slot, enlarged.Slot, true, HiFModeTri, strength) || AbortRequested)
    return false;
  FreeSlot(error.Slot);
  // Half the noise of plane 1 is the threshold for all planes; noise 12 gives 6.
  const float t = 0.5f * PlaneNoise(src, 1);
  FIT &r = SlotImage[static_cast<std::size_t>(dst)];
  const FIT &g = SlotImage[static_cast<std::size_t>(enlarged.Slot)];
  if (g.Width != r.Width || g.Height != r.Height)
    return false;
  for (int p = 1; p <= r.PlaneCount && p <= g.PlaneCount; ++p) {
    float *rp = r.Planes[static_cast<std::size_t>(p)].data();
    const float *gp = g.Planes[static_cast<std::size_t>(p)].data();
    ParallelRows(0, r.Height, [&](int first, int end) {
      // Pixels without data in either image keep the value of the first enlargement. Each index is
      // touched by one row band only, so the bands need no locking.
      for (std::size_t i = static_cast<std::size_t>(first) * r.Width; i < static_cast<std::size_t>(end) * r.Width; ++i)
        if (IsValid(rp[i]) && IsValid(gp[i]))
          rp[i] = SoftThresholdCorrection(rp[i], gp[i], t);
    });
  }
  UpdateMinMax(dst);
  return true;
}

} // namespace quenlith
