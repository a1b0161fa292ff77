/*
 * Applies stored neural networks to image slots: it doubles an image, filters it or interpolates
 * the colours of a mosaic image, and it lists the network files of a folder for a menu. Each of
 * the three computations loads its file into the shared Network and then only reads it, so two of
 * them must not overlap. The work goes in bands of rows computed in parallel, each worker with its
 * own workspace. Between bands pending events run, after which the stop flag and the shapes of the
 * slots decide whether to go on. A menu tag leads through NNFilterFileForTag to a path, and the
 * registered filter body takes its file from NNFilterFileName.
 */
#include "colour/NeuralFilters.h"

#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "core/FitsHeader.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "core/TanhTable.h"
#include "display/ChannelProgress.h"
#include "measure/MosaicPattern.h"
#include "processing/FilterRun.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace quenlith {

// Read when the filter body runs, not when it is registered, so it must be set before function 17
// is started.
std::string NNFilterFileName;

namespace {

namespace fs = std::filesystem;

// Rows per band between two pumps: enough work for every core, and the status still
// moves often.
constexpr int RowsPerPump = 16;

void StatusPanel3(const std::string &text) {
  if (TrainingHooks().statusPanel)
    TrainingHooks().statusPanel(3, text);
}

std::string AbortHint() {
  return GetLangText(9 + (3 << 8), "(Abbruch mit ESC)");
}

// What a routine needs to know of an image between two pumps: it still exists with the
// size it had at the start.
struct TSlotShape {
  int Slot = -1, Width = 0, Height = 0, Planes = 0;
  // An unused slot gives zeros for all sizes instead of failing.
  static TSlotShape Of(int slot) {
    TSlotShape s;
    s.Slot = slot;
    if (IsUsedSlot(slot)) {
      const FIT &f = SlotImage[static_cast<std::size_t>(slot)];
      s.Width = f.Width;
      s.Height = f.Height;
      s.Planes = f.PlaneCount;
    }
    return s;
  }
  // Only existence and sizes are compared, not pixel values. That is what the index arithmetic of
  // the running loops depends on.
  bool Unchanged() const {
    const TSlotShape now = Of(Slot);
    return IsUsedSlot(Slot) && now.Width == Width && now.Height == Height && now.Planes == Planes;
  }
};

// After a true result every index y * Width + x is valid in planes 1 to PlaneCount, so the loops
// below can work with raw pointers. Plane 0 is not used.
bool PlanesComplete(int slot) {
  if (!IsUsedSlot(slot))
    return false;
  const FIT &f = SlotImage[static_cast<std::size_t>(slot)];
  if (f.Width <= 0 || f.Height <= 0 || f.PlaneCount < 1 || f.PlaneCount > 3)
    return false;
  const std::size_t need = static_cast<std::size_t>(f.Width) * static_cast<std::size_t>(f.Height);
  for (int p = 1; p <= f.PlaneCount; ++p)
    if (f.Planes[static_cast<std::size_t>(p)].size() < need)
      return false;
  return true;
}

// Pumps, then tells whether the work may go on.
bool PumpAndCheck(const std::atomic<bool> &stopFlag, std::initializer_list<const TSlotShape *> shapes,
                  const std::function<bool()> &stillCurrent = {}) {
  // Events run first, so that a stop request or a closed image counts at once and no further band
  // touches a slot that is gone.
  ProcessPendingEvents();
  if (stopFlag)
    return false;
  for (const TSlotShape *s : shapes)
    if (!s->Unchanged())
      return false;
  return !stillCurrent || stillCurrent();
}

float ToFloat(double v) {
  return static_cast<float>(v);
}

} // namespace

// Callers divide by the result, so an unused slot, a flat image or a range that is not finite
// gives 1 instead of 0. Values from 100 to 300 give 100.
double NNHalfRange(int slot) {
  if (!IsUsedSlot(slot))
    return 1.0;
  const FIT &f = SlotImage[static_cast<std::size_t>(slot)];
  const double s = (static_cast<double>(f.MaxValue) - f.MinValue) / 2.0;
  return s > 0.0 && std::isfinite(s) ? s : 1.0;
}

// ---- x2 enlargement ----

bool UpscaleX2NN(int src, int dst, const std::string &fileName, bool builtIn) {
  if (src <= 0 || dst <= 0 || !PlanesComplete(src) || !IsSlotNumber(dst))
    return false;
  if (builtIn)
    LoadBuiltinX2Network();
  else if (!LoadNNWFile(fileName))
    return false;
  const NeuralNetwork &net = Network;
  if (net.NeuronCount <= 0)
    return false;
  const bool oneLayer = net.NNNetworkType > 10;
  // The built-in network runs with 36 inputs and 36 neurons, whatever counts the network object
  // carries.
  const int inputCount = builtIn ? 36 : net.InputCount;
  const int active = builtIn ? 36 : net.ActiveNeurons;
  AbortRequested = false;

  const TSlotShape srcShape = TSlotShape::Of(src);
  const int w = srcShape.Width, h = srcShape.Height, planes = srcShape.Planes;
  const std::size_t outCount = 4 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  // The result grows in planes of its own. An abort therefore leaves dst untouched, and dst may be
  // the same slot as src.
  std::array<Plane, 4> out;
  for (int p = 1; p <= planes; ++p)
    out[static_cast<std::size_t>(p)].assign(outCount, 0.0f);
  const FIT &s = SlotImage[static_cast<std::size_t>(src)];
  const double scale = NNHalfRange(src);
  const float minV = s.MinValue;
  const bool colour = s.IsColor && planes > 1;
  const std::string caption = std::string("Bildgröße ändern");

  for (int p = 1; p <= planes; ++p) {
    float *o = out[static_cast<std::size_t>(p)].data();
    for (int y0 = 0; y0 < h; y0 += RowsPerPump) {
      const int y1 = std::min(h, y0 + RowsPerPump);
      // Fetched anew for each band, because events have run since the last one.
      const TNNPlanes img = NNPlanesOfSlot(src);
      const float *plane = img.Plane[p - 1];
      ParallelRows(y0, y1, [&](int first, int end) {
        TNNWorkspace ws;
        ws.Fit(net);
        for (int y = first; y < end; ++y) {
          float *row0 = o + static_cast<std::size_t>(2 * y) * (2 * w);
          float *row1 = row0 + 2 * w;
          for (int x = 0; x < w; ++x) {
            const float v = plane[static_cast<std::size_t>(y) * w + x];
            // A pixel without data becomes four pixels without data; the network is not asked.
            if (!IsValid(v)) {
              row0[2 * x] = row0[2 * x + 1] = row1[2 * x] = row1[2 * x + 1] = NoData;
              continue;
            }
            // The inputs are taken relative to the pixel's own value v, so the outputs are
            // differences from it. With v = 100 and scale 50 an output of 0.2 gives 110. Results
            // below the source minimum are raised to it; there is no upper limit.
            GatherNNInputs(img, p, x, y, inputCount, v, scale, !oneLayer, 0.0f, ws.NNInputs.data());
            NNForward(net, ws, inputCount, active, true, oneLayer);
            const auto put = [&](float &dstV, float ok) { dstV = std::max(ToFloat(ok * scale + v), minV); };
            put(row0[2 * x], ws.NNOutputs[0]);
            put(row0[2 * x + 1], ws.NNOutputs[1]);
            put(row1[2 * x], ws.NNOutputs[2]);
            put(row1[2 * x + 1], ws.NNOutputs[3]);
          }
        }
      });
      // In colour each plane counts for 33 percent: row 50 of 100 in the second plane shows 16 +
      // 33 = 49.
      const int percent = colour ? (y1 - 1) * 33 / h + (p - 1) * 33 : 100 * (y1 - 1) / h;
      StatusPanel3(caption + " " + std::to_string(percent) + "% " + AbortHint());
      if (!PumpAndCheck(AbortRequested, {&srcShape})) {
        StatusPanel3("");
        return false;
      }
    }
  }
  StatusPanel3("");
  if (!IsSlotNumber(dst))
    return false;
  FIT &d = SlotImage[static_cast<std::size_t>(dst)];
  // Planes left over from a former colour image are swapped with empty ones, which releases their
  // memory; clear would keep it.
  if (dst != src && IsUsedSlot(dst)) {
    for (int p = planes + 1; p <= 3; ++p)
      Plane().swap(d.Planes[static_cast<std::size_t>(p)]);
  }
  for (int p = 1; p <= planes; ++p)
    d.Planes[static_cast<std::size_t>(p)].swap(out[static_cast<std::size_t>(p)]);
  d.Width = 2 * w;
  d.Height = 2 * h;
  d.PlaneCount = planes;
  d.IsColor = colour;
  SlotUsed[static_cast<std::size_t>(dst)] = true;
  UpdateNaxisCards(dst);
  UpdateMinMax(dst);
  return true;
}

// ---- Universal filter ----

bool IsNNSetFile(const std::string &fileName) {
  // Only these two spellings in the first four bytes mark a set; a shorter or unreadable file
  // counts as an ordinary network file.
  std::ifstream in(fs::path(fileName), std::ios::binary);
  char head[4] = {0, 0, 0, 0};
  if (!in.read(head, 4))
    return false;
  const std::string h(head, 4);
  return h == "RGB:" || h == "rgb:";
}

// All or nothing: with fewer than three names the list comes back empty, which ApplyNNFilter
// reports as an error for a set file. Entry p - 1 belongs to plane p.
std::vector<std::string> ReadNNSetFile(const std::string &fileName) {
  std::vector<std::string> names;
  if (!IsNNSetFile(fileName))
    return names;
  std::ifstream in(fs::path(fileName), std::ios::binary);
  std::string line;
  std::getline(in, line); // the header line
  const fs::path folder = fs::path(fileName).parent_path();
  while (names.size() < 3 && std::getline(in, line)) {
    // The file is opened in binary mode, so a line written with CR LF still ends in CR here.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    const fs::path name = fs::path(line);
    // A set names its networks beside itself; an absolute name is taken as it stands.
    names.push_back((name.is_absolute() ? name : folder / name).string());
  }
  if (names.size() < 3)
    names.clear();
  return names;
}

namespace {

// One position's outputs of the block filter: r_k = o_k * H + C.
struct TBlock {
  // The order is the position itself, its right neighbour, the one below and the one diagonally
  // below, as BlendPixel picks them up.
  float R[4];
};

// The block blending of one pixel (X, Y): the writes of the four positions that cover it,
// in the order the position loop makes them (row by row, left to right), starting from
// the pixel's old value. inRegion(x, y) tells whether position (x, y) was computed.
template <class InRegion, class BlockAt>
float BlendPixel(int X, int Y, float old, float floorV, const InRegion &inRegion, const BlockAt &blockAt) {
  // The weights 1, 1/2, 1/3 and 1/4 of the successive writes give all four blocks the same share:
  // 8, 4, 3 and 1 lead over 6 and about 5 to 4, their mean. Computing this per pixel removes the
  // dependence on the order of positions, so rows can run in parallel.
  float v = old;
  const auto floored = [floorV](float a) { return a < floorV ? floorV : a; };
  if (inRegion(X - 1, Y - 1))
    v = floored(blockAt(X - 1, Y - 1).R[3]);
  // In column 0 of the image no block has come before, so the value is taken whole. At the left
  // edge of a selection further in, v is still the old pixel, and the average blends the filtered
  // area into its surroundings.
  if (inRegion(X, Y - 1))
    v = floored(X == 0 ? blockAt(X, Y - 1).R[2] : (blockAt(X, Y - 1).R[2] + v) / 2.0f);
  if (inRegion(X - 1, Y))
    v = floored(Y == 0 ? blockAt(X - 1, Y).R[1] : 0.333f * blockAt(X - 1, Y).R[1] + 0.667f * v);
  // The corner pixel of the image is covered by one block and the other pixels of the first row
  // and column by two, hence the weights 1 and 1/2 there.
  if (inRegion(X, Y)) {
    const float r0 = blockAt(X, Y).R[0];
    if (X == 0 && Y == 0)
      v = floored(r0);
    else if (X == 0 || Y == 0)
      v = floored((r0 + v) / 2.0f);
    else
      v = floored(0.25f * r0 + 0.75f * v);
  }
  return v;
}

struct TFilterPlaneJob {
  // Set up once per plane, except Img, which is fetched again for each band. M is the middle of
  // the source range and H the scaled half range, the unit of inputs and outputs.
  const NeuralNetwork *Net = nullptr;
  TNNPlanes Img;
  int Plane = 1;
  int Type = 1;
  int InputCount = 36;
  int Active = 0;
  bool Residual = false, WithOffsets = false;
  double M = 0.0, H = 1.0;
};

// The centre of a position and the network's outputs there.
void FilterPosition(const TFilterPlaneJob &j, TNNWorkspace &ws, int x, int y, double &centre) {
  // The centre is the level that inputs are measured from and that callers add to the outputs
  // again. It is passed back because it differs from pixel to pixel for most types.
  const int w = j.Img.Width, h = j.Img.Height;
  const float *pl = j.Img.Plane[j.Plane - 1];
  const auto at = [&](int xx, int yy) { return pl[static_cast<std::size_t>(yy) * w + xx]; };
  float e = at(x, y);
  // A pixel without data is treated as mid-grey, so the filter gives it a value too.
  if (!IsValid(e))
    e = ToFloat(j.M);
  const bool colourNet = j.Type == 7 || j.Type == 17;
  // The centre follows the pixel but is drawn a tenth towards the middle: with M = 200 a pixel of
  // 100 gives 110.
  if (j.Type == 1 || j.Type == 6 || j.Type == 16) {
    centre = 0.1 * j.M + 0.9 * e;
  } else if (colourNet) {
    centre = j.M;
  } else {
    const auto nb = [&](int xx, int yy) {
      if (xx >= w || yy >= h)
        return e;
      const float v = at(xx, yy);
      return IsValid(v) ? v : e;
    };
    // The weights add up to 1: M = 200 and the block 100, 100, 120, 120 give 20 + 99 = 119.
    // Neighbours outside the image or without data count as the pixel itself.
    centre = 0.1 * j.M + 0.225 * (static_cast<double>(e) + nb(x + 1, y) + nb(x, y + 1) + nb(x + 1, y + 1));
  }
  const float fill = ToFloat((e - centre) / j.H);
  GatherNNInputs(j.Img, j.Plane, x, y, j.InputCount, centre, j.H, false, fill, ws.NNInputs.data());
  NNForward(*j.Net, ws, j.InputCount, j.Active, j.Residual, j.WithOffsets);
}

} // namespace

bool ApplyNNFilter(int src, int dst, const std::string &fileName, bool inSelection, double scale,
                   const std::function<bool()> &stillCurrent) {
  // Both slots must exist with complete planes and equal size; they may be the same slot. A stop
  // returns false, and the bands finished by then stay in dst.
  if (src <= 0 || !PlanesComplete(src) || !PlanesComplete(dst))
    return false;
  const TSlotShape srcShape = TSlotShape::Of(src), dstShape = TSlotShape::Of(dst);
  if (srcShape.Width != dstShape.Width || srcShape.Height != dstShape.Height)
    return false;
  const int w = srcShape.Width, h = srcShape.Height;
  // Right and Bottom are inclusive. Clipping can leave the selection empty; the planes are then
  // skipped and the result is still true.
  TImageRect region{0, 0, w - 1, h - 1};
  if (inSelection) {
    RegionFromMarkers(dst, 1, false);
    region = RegionToRect();
    region.Left = std::max(region.Left, 0);
    region.Top = std::max(region.Top, 0);
    region.Right = std::min(region.Right, w - 1);
    region.Bottom = std::min(region.Bottom, h - 1);
  }
  const std::vector<std::string> set = ReadNNSetFile(fileName);
  if (IsNNSetFile(fileName) && set.empty()) {
    MessageDialog(NNFileErrorText(fileName), DialogKind::Error);
    return false;
  }
  int n = 0, active = 0, inputs = 0;
  // Loaded before the loop, because the type of the first network decides which planes are
  // visited.
  if (!LoadNNFilterFile(set.empty() ? fileName : set[0], n, active, inputs))
    return false;

  const FIT &s = SlotImage[static_cast<std::size_t>(src)];
  const bool colourImage = s.IsColor && srcShape.Planes == 3;
  const double mid = (static_cast<double>(s.MaxValue) + s.MinValue) / 2.0;
  // A larger scale makes the inputs smaller: the range 100 to 300 with scale 1.5 gives 150. The
  // negated comparison below also catches a NaN.
  double halfRange = (static_cast<double>(s.MaxValue) - s.MinValue) / 2.0 * scale;
  if (!(halfRange > 0.0) || !std::isfinite(halfRange))
    halfRange = 1.0;
  // Never above 0: minimum 100 and half range 100 give 0, minimum -20 gives -50. Only the block
  // blending applies this limit.
  const float floorV = ToFloat(std::min(s.MinValue - 0.3 * halfRange, 0.0));
  const std::string caption = GetLangText(265, "NN-Filter") + " [" + fs::path(fileName).stem().string() + "] ";
  StopRequested = false;

  const int firstType = Network.NNNetworkType;
  // Types 7 and 17 write all three colours in one pass, so a single round is enough for them.
  const bool firstColourNet = firstType == 7 || firstType == 17;
  std::vector<int> planes;
  if (!colourImage || firstColourNet)
    planes.push_back(1);
  else
    for (int p = FirstWorkChannel(src); p <= 3; NextWorkChannel(src, p))
      planes.push_back(p);

  // The source is read while the destination is written: a filter in place works on a copy.
  std::array<Plane, 4> srcCopy;
  const bool inPlace = src == dst;
  if (inPlace)
    for (int p = 1; p <= srcShape.Planes; ++p)
      srcCopy[static_cast<std::size_t>(p)] = s.Planes[static_cast<std::size_t>(p)];
  const auto sourcePlanes = [&] {
    TNNPlanes img = NNPlanesOfSlot(src);
    if (inPlace)
      for (int k = 0; k < 3 && k < srcShape.Planes; ++k)
        img.Plane[k] = srcCopy[static_cast<std::size_t>(k + 1)].data();
    return img;
  };

  bool ok = true;
  const int planeCount = static_cast<int>(planes.size());
  for (int pi = 0; pi < planeCount && ok; ++pi) {
    const int p = planes[static_cast<std::size_t>(pi)];
    // The first network of a set is already in place for plane 1. If the first channel worked on
    // is another one, its own network must be loaded even in the first round. Without a set the
    // same network serves all planes.
    if (!set.empty() && !(pi == 0 && p == 1) &&
        !LoadNNFilterFile(set[static_cast<std::size_t>(p - 1)], n, active, inputs)) {
      ok = false;
      break;
    }
    TFilterPlaneJob job;
    job.Net = &Network;
    job.Plane = p;
    job.Type = Network.NNNetworkType;
    job.InputCount = std::clamp(Network.InputCount, 2, 60);
    job.Active = Network.ActiveNeurons;
    job.Residual = job.Type < 3;
    job.WithOffsets = job.Type > 2;
    job.M = mid;
    job.H = halfRange;
    const bool perPixel = job.Type == 6 || job.Type == 7 || job.Type == 16 || job.Type == 17;
    const bool colourNet = job.Type == 7 || job.Type == 17;
    const int x0 = region.Left, y0 = region.Top;
    // Each block position writes a 2 x 2 block: the region's last column and row are only
    // written, never positions.
    const int x1 = perPixel ? region.Right : region.Right - 1;
    const int y1 = perPixel ? region.Bottom : region.Bottom - 1;
    if (x1 < x0 || y1 < y0)
      continue;
    const int rw = x1 - x0 + 1;
    const auto inRegion = [&](int x, int y) { return x >= x0 && x <= x1 && y >= y0 && y <= y1; };
    // Outputs of the position rows [yPrev, yEnd) of the current band, one row before it kept.
    std::vector<TBlock> blocks;
    int blockRow0 = y0;
    for (int ya = y0; ya <= y1 && ok; ya += RowsPerPump) {
      const int yb = std::min(y1 + 1, ya + RowsPerPump);
      job.Img = sourcePlanes();
      FIT &d = SlotImage[static_cast<std::size_t>(dst)];
      if (perPixel) {
        ParallelRows(ya, yb, [&](int first, int end) {
          TNNWorkspace ws;
          ws.Fit(Network);
          for (int y = first; y < end; ++y)
            for (int x = x0; x <= x1; ++x) {
              double c = 0.0;
              FilterPosition(job, ws, x, y, c);
              const float *o = ws.NNOutputs.data();
              const std::size_t i = static_cast<std::size_t>(y) * w + x;
              if (!colourNet) {
                // The four outputs are averaged into one value: 0.1, 0.2, 0.3 and 0.4 with centre
                // 200 and half range 100 give 225.
                d.Planes[static_cast<std::size_t>(p)][i] = ToFloat(c + job.H * ((o[0] + o[1] + o[2] + o[3]) / 4.0));
              } else if (colourImage) {
                // The outputs stand for red, twice green and blue, so the two greens are averaged.
                // An image without colour takes the green result alone.
                d.Planes[1][i] = ToFloat(o[0] * job.H + c);
                d.Planes[2][i] = ToFloat((o[1] + o[2]) / 2.0 * job.H + c);
                d.Planes[3][i] = ToFloat(o[3] * job.H + c);
              } else {
                d.Planes[1][i] = ToFloat(c + job.H * ((o[1] + o[2]) / 2.0));
              }
            }
        });
      } else {
        // Keep the last row of the previous band: the next pixel row needs it.
        std::vector<TBlock> next(static_cast<std::size_t>(yb - ya + 1) * rw);
        if (ya > y0)
          std::copy_n(blocks.end() - rw, rw, next.begin());
        blocks.swap(next);
        blockRow0 = ya - 1;
        // All positions of the band must be finished before the blending starts, since a pixel
        // needs the blocks to its left and above as well as its own.
        ParallelRows(ya, yb, [&](int first, int end) {
          TNNWorkspace ws;
          ws.Fit(Network);
          for (int y = first; y < end; ++y)
            for (int x = x0; x <= x1; ++x) {
              double c = 0.0;
              FilterPosition(job, ws, x, y, c);
              TBlock &b = blocks[static_cast<std::size_t>(y - blockRow0) * rw + (x - x0)];
              for (int k = 0; k < 4; ++k)
                b.R[k] = ToFloat(ws.NNOutputs[static_cast<std::size_t>(k)] * job.H + c);
            }
        });
        const auto blockAt = [&](int x, int y) -> const TBlock & {
          return blocks[static_cast<std::size_t>(y - blockRow0) * rw + (x - x0)];
        };
        // Pixel rows ya..yb-1 are complete now; the row below the region after the last band.
        const int pixelEnd = yb > y1 ? std::min(yb + 1, h) : yb;
        float *out = d.Planes[static_cast<std::size_t>(p)].data();
        ParallelRows(ya, pixelEnd, [&](int first, int end) {
          for (int Y = first; Y < end; ++Y)
            for (int X = x0; X <= std::min(x1 + 1, w - 1); ++X) {
              // v still holds the value from before the filter, as each pixel is blended exactly
              // once.
              float &v = out[static_cast<std::size_t>(Y) * w + X];
              v = BlendPixel(X, Y, v, floorV, inRegion, blockAt);
            }
        });
      }
      const long long done = static_cast<long long>(pi) * (y1 - y0 + 1) + (yb - y0);
      const int percent = static_cast<int>(100 * done / (static_cast<long long>(planeCount) * (y1 - y0 + 1)));
      StatusPanel3(caption + std::to_string(percent) + "% " + AbortHint());
      if (inSelection)
        ShowChannelProgress(dst, p, percent, caption);
      if (!PumpAndCheck(StopRequested, {&srcShape, &dstShape}, stillCurrent))
        ok = false;
    }
  }
  // Also reached after a stop, so the display does not stay behind; the slot may have been closed
  // meanwhile.
  if (inSelection && IsUsedSlot(dst))
    HideChannelProgress(dst);
  StatusPanel3("");
  return ok;
}

// ---- Neural demosaicing ----

namespace {

// Red and blue codes lead to planes 1 and 3. The answer 0 means a green site, which callers skip.
int PlaneOfCode(int code) {
  return code == 0 ? 1 : (code == 2 ? 3 : 0);
}

} // namespace

bool DebayerNN(int rawSlot, int resultSlot, const std::string &fileName) {
  // The result must arrive with the raw samples already in their planes: the value of a site's own
  // colour and the green of green pixels are never written here, yet the second pass reads them.
  if (!PlanesComplete(rawSlot) || !PlanesComplete(resultSlot))
    return false;
  const TSlotShape rawShape = TSlotShape::Of(rawSlot), resShape = TSlotShape::Of(resultSlot);
  if (rawShape.Width != resShape.Width || rawShape.Height != resShape.Height || resShape.Planes != 3)
    return false;
  const double scale = NNHalfRange(rawSlot);
  int n = 0, active = 0, inputs = 0;
  if (!LoadNNFilterFile(fileName, n, active, inputs))
    return false;
  BuildTanhTable();
  const NeuralNetwork &net = Network;
  const bool type1 = net.NNNetworkType == 1;
  const int w = rawShape.Width, h = rawShape.Height;
  AbortRequested = false;
  const std::string caption = " " + std::string("NN debayer") + " ";

  // The first visited column of a row: the red or blue sites.
  const auto firstColumn = [](int y) { return MosaicCodeAt(1, y) == GreenCode ? 4 : 3; };
  // The layout is read without a bounds test, so the margin of three pixels must cover its reach.
  // It also keeps the accesses to i + w + 1 and to row y - 2 inside the image.
  const int yFirst = 3, yLast = h - 4;
  bool ok = true;
  for (int ya = yFirst; ya <= yLast && ok; ya += RowsPerPump) {
    const int yb = std::min(yLast + 1, ya + RowsPerPump);
    const float *raw = SlotImage[static_cast<std::size_t>(rawSlot)].Planes[1].data();
    FIT &res = SlotImage[static_cast<std::size_t>(resultSlot)];
    float *plane[4] = {nullptr, res.Planes[1].data(), res.Planes[2].data(), res.Planes[3].data()};
    ParallelRows(ya, yb, [&](int first, int end) {
      TNNWorkspace ws;
      ws.Fit(net);
      for (int y = first; y < end; ++y)
        for (int x = firstColumn(y); x <= w - 4; x += 2) {
          const int code = MosaicCodeAt(x, y);
          const int own = PlaneOfCode(code);
          if (own == 0)
            continue;
          // Each sample is measured against the mean of its own colour in the window, so the
          // different levels of the colours do not look like structure. A red sample of 220 with a
          // red mean of 200 and scale 100 enters as 0.2.
          double sum[ColourCodeCount] = {};
          int count[ColourCodeCount] = {};
          int codes[37];
          for (int k = 0; k < 37; ++k) {
            const int xx = x + NNDemosaicLayout[static_cast<std::size_t>(k)].Dx;
            const int yy = y + NNDemosaicLayout[static_cast<std::size_t>(k)].Dy;
            const int c = std::clamp(MosaicCodeAt(xx, yy), 0, ColourCodeCount - 1);
            codes[k] = c;
            sum[c] += raw[static_cast<std::size_t>(yy) * w + xx];
            ++count[c];
          }
          double mean[ColourCodeCount];
          for (int c = 0; c < ColourCodeCount; ++c)
            mean[c] = count[c] > 0 ? sum[c] / count[c] : 0.0;
          for (int k = 0; k < 37; ++k) {
            const int xx = x + NNDemosaicLayout[static_cast<std::size_t>(k)].Dx;
            const int yy = y + NNDemosaicLayout[static_cast<std::size_t>(k)].Dy;
            ws.NNInputs[static_cast<std::size_t>(k)] =
                ToFloat((raw[static_cast<std::size_t>(yy) * w + xx] - mean[codes[k]]) / scale);
          }
          NNForward(net, ws, 36, active, false, true);
          const float *o = ws.NNOutputs.data();
          const double greenMean = mean[GreenCode];
          const std::size_t i = static_cast<std::size_t>(y) * w + x;
          if (type1) {
            // Type 1 fills in the two missing colours at the site itself, each from the mean of
            // two outputs. The green pixels get theirs in the pass below.
            const int opposite = own == 1 ? 3 : 1;
            plane[2][i] = ToFloat(greenMean + scale * ((o[0] + o[1]) / 2.0));
            plane[opposite][i] = ToFloat(mean[opposite == 1 ? 0 : 2] + scale * ((o[2] + o[3]) / 2.0));
          } else {
            // Other types give green at the site and the site's own colour at the three other
            // pixels of its 2 x 2 block. Red and blue rows write different planes, so workers on
            // neighbouring rows do not collide.
            const double ownMean = mean[code];
            plane[2][i] = ToFloat(o[0] * scale + greenMean);
            plane[own][i + 1] = ToFloat(o[1] * scale + ownMean);
            plane[own][i + w] = ToFloat(o[2] * scale + ownMean);
            plane[own][i + w + 1] = ToFloat(o[3] * scale + ownMean);
          }
        }
    });
    if (type1) {
      // The green pixel above each site: red and blue from the middle two of the four
      // colour differences around it. Its neighbours are all sites the pass above has
      // finished, so the band may run after it in any order.
      ParallelRows(ya, yb, [&](int first, int end) {
        for (int y = first; y < end; ++y)
          for (int x = firstColumn(y); x <= w - 4; x += 2) {
            if (PlaneOfCode(MosaicCodeAt(x, y)) == 0)
              continue;
            const std::size_t g = static_cast<std::size_t>(y - 1) * w + x;
            const std::size_t nb[4] = {g + w, g + 1, g - 1, g - w};
            for (const int q : {1, 3}) {
              float d[4];
              for (int k = 0; k < 4; ++k)
                d[k] = plane[q][nb[k]] - plane[2][nb[k]];
              const float sumD = d[0] + d[1] + d[2] + d[3];
              const float lo = std::min(std::min(d[0], d[1]), std::min(d[2], d[3]));
              const float hi = std::max(std::max(d[0], d[1]), std::max(d[2], d[3]));
              // Dropping the smallest and largest difference keeps an outlier away: 10, 12, 14 and
              // 60 give 13, so green 100 leads to 113.
              plane[q][g] = plane[2][g] + (sumD - lo - hi) / 2.0f;
            }
          }
      });
    }
    const int percent = static_cast<int>(100LL * (yb - yFirst) / std::max(1, yLast - yFirst + 1));
    StatusPanel3(caption + std::to_string(percent) + "%");
    if (!PumpAndCheck(AbortRequested, {&rawShape, &resShape}))
      ok = false;
  }
  StatusPanel3("");
  return ok;
}

TNeuralDemosaic &NeuralDemosaicService() {
  // Created at the first call, so it is ready whatever the order in which other static objects are
  // set up. The reference lets InstallNeuralDemosaic replace the function it holds.
  static TNeuralDemosaic service;
  return service;
}

void InstallNeuralDemosaic() {
  NeuralDemosaicService() = [](int raw, int result, const std::string &file) { return DebayerNN(raw, result, file); };
}

// ---- Function 17 ----

void InstallNNFilterBody() {
  // Value 1 of the filter is the scale. Both a refusal and a stop set NothingComputed, because
  // ApplyNNFilter returns false for either.
  RegisterFilterBody(17, {nullptr, [](TFilterContext &ctx) {
                            StopRequested = false;
                            if (!ApplyNNFilter(ctx.SourceSlot, ctx.WorkSlot, NNFilterFileName, true, ctx.Value(1),
                                               [&ctx] { return ctx.StillCurrent(); }))
                              ctx.NothingComputed = true;
                          }});
}

// ---- The network folder ----

namespace {

std::string UpperExtension(const fs::path &p) {
  std::string e = p.extension().string();
  // Only the letters a to z are changed, so the result does not depend on the locale.
  for (char &c : e)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return e;
}

std::vector<fs::path> SortedEntries(const fs::path &folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An error ends the loop quietly: a missing folder gives an empty list, a later failure the
  // entries read so far. Sorting is needed because the iterator promises no order and the menu
  // tags count along the list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace

TNNMenuModel ScanNNFolder(const std::string &folder) {
  // At most 999 entries keep the tags apart: loose filters use 1 to 999, the items of folder n use
  // n * 1000 + 1 to n * 1000 + 999. The third filter of the second folder has tag 2003.
  constexpr int MaxEntries = 999;
  TNNMenuModel model;
  if (folder.empty())
    return model;
  int entries = 0, folderNumber = 0, filterNumber = 0, x2Number = 0;
  for (const fs::path &p : SortedEntries(fs::path(folder))) {
    if (entries >= MaxEntries)
      break;
    ++entries;
    const std::string name = p.filename().string();
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      if (name.empty() || name[0] == '.')
        continue;
      // Counted before the folder is searched, so a folder without filters uses up a number
      // although it gets no submenu.
      ++folderNumber;
      TNNSubmenu sub;
      sub.Caption = name;
      for (const fs::path &f : SortedEntries(p)) {
        if (sub.Items.size() >= static_cast<std::size_t>(MaxEntries))
          break;
        if (UpperExtension(f) == ".NNF" && fs::is_regular_file(f, ec))
          sub.Items.push_back(
              {f.stem().string(), folderNumber * 1000 + static_cast<int>(sub.Items.size()) + 1, f.string()});
      }
      if (!sub.Items.empty())
        model.FilterFolders.push_back(std::move(sub));
      continue;
    }
    const std::string ext = UpperExtension(p);
    if (ext == ".NNF")
      model.Filters.push_back({p.stem().string(), ++filterNumber, p.string()});
    else if (ext == ".NNW")
      model.X2Networks.push_back({p.stem().string(), ++x2Number, p.string()});
  }
  return model;
}

// Tags of the x2 networks are counted separately from 1 and overlap those of the filters, so they
// must not be looked up here. An unknown tag gives an empty path.
std::string NNFilterFileForTag(const TNNMenuModel &model, int tag) {
  for (const TNNMenuItem &i : model.Filters)
    if (i.Tag == tag)
      return i.Path;
  for (const TNNSubmenu &s : model.FilterFolders)
    for (const TNNMenuItem &i : s.Items)
      if (i.Tag == tag)
        return i.Path;
  return {};
}

} // namespace quenlith
