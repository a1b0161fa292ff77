// The pixel view's engine work for a 1024 x 1024 colour image: the height field (heights
// and colours) and the mesh (positions, normals, colours, quads), beside a plain
// one-thread loop that fills the same mesh arrays. Argument: 1 = one worker, 0 = all.
#include "BenchSupport.h"

#include "display/View3D.h"

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int Side = 1024;
constexpr int Slot = 1;

Raster Picture() {
  Raster r;
  r.Allocate(Side, Side, RasterFormat::Rgb24);
  // The exclusive or runs over the row's 3 * Side bytes and the cast keeps its low eight bits: x =
  // 300, y = 5 gives 297, stored as 41.
  for (int y = 0; y < Side; ++y)
    for (int x = 0; x < 3 * Side; ++x)
      r.Row(y)[x] = static_cast<std::uint8_t>(x ^ y);
  return r;
}

// Built once, on the first call, and then shared by the later mesh runs; the slot is filled before
// the load that is given its number.
const THeightField &Field() {
  static THeightField field = [] {
    FillRandomSlot(Slot, Side, Side, 3, 7);
    THeightField f;
    LoadHeightField(Slot, Picture(), f);
    return f;
  }();
  return field;
}

// The same arrays filled by the plainest loop.
bool PlainMesh(const THeightField &f, float s, THeightMesh &m) {
  const int w = f.Width, h = f.Height;
  const std::size_t n = std::size_t(w) * std::size_t(h);
  m.Positions.resize(3 * n);
  m.Normals.resize(3 * n);
  m.Colours.assign(f.Colours.begin(), f.Colours.end());
  // One quad per cell between four neighbouring points, so w and h must be at least 2; 1024 x 1024
  // points give 1023 * 1023 * 4 = 4186116 indices.
  m.Quads.resize(4 * std::size_t(w - 1) * std::size_t(h - 1));
  std::size_t q = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const std::size_t i = std::size_t(r) * w + c;
      // The clamp lets the last column and row reuse the difference before them: c = 1023 reads
      // columns 1022 and 1023, not past the row.
      const int nc = std::min(c, w - 2), nr = std::min(r, h - 2);
      const float *hh = f.Heights.data();
      // Dividing by h here as well keeps the aspect ratio; with w = h = 1024, x runs from -1 to
      // 1022 / 1024.
      m.Positions[3 * i] = float(2 * c - w) / h;
      m.Positions[3 * i + 1] = hh[i] * s;
      m.Positions[3 * i + 2] = float(2 * r - h) / h;
      // Differences to the next column and row; the normal is stored without being scaled to unit
      // length.
      m.Normals[3 * i] = hh[nr * w + nc] - hh[nr * w + nc + 1];
      m.Normals[3 * i + 1] = 4.0f / (h * s);
      m.Normals[3 * i + 2] = hh[nr * w + nc] - hh[(nr + 1) * w + nc];
      // The last row and column start no quad. Corners go around the cell: point 0 at w = 1024
      // gives 0, 1, 1025, 1024.
      if (r + 1 < h && c + 1 < w) {
        const auto v = std::uint32_t(i);
        m.Quads[q++] = v;
        m.Quads[q++] = v + 1;
        m.Quads[q++] = v + 1 + std::uint32_t(w);
        m.Quads[q++] = v + std::uint32_t(w);
      }
    }
  return true;
}

void BM_HeightField(benchmark::State &state) {
  Workers workers(state.range(0));
  // Slot and picture are made before the loop, so their cost stays out of the measured time.
  FillRandomSlot(Slot, Side, Side, 3, 7);
  const Raster picture = Picture();
  THeightField f;
  for (auto _ : state) {
    LoadHeightField(Slot, picture, f);
    benchmark::DoNotOptimize(f.Heights.data());
  }
}
BENCHMARK(BM_HeightField)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_HeightMesh(benchmark::State &state) {
  Workers workers(state.range(0));
  const THeightField &f = Field();
  // Both meshes outlive the single passes, so the plain loop's resizes allocate only on its first
  // pass.
  THeightMesh ours, peer;
  RunBesidePeer(
      state,
      [&] {
        BuildHeightMesh(f, 0.5f, ours);
        return !ours.Quads.empty();
      },
      [&] { return PlainMesh(f, 0.5f, peer); });
}
BENCHMARK(BM_HeightMesh)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
