// FITS files of 6000 x 4000 pixels beside cfitsio: the whole load (LoadImageFile: reader,
// display statistics) beside cfitsio's plain read into floats (fits_read_img), and SaveFits
// beside fits_write_img of the same values; a 16-bit grey camera frame (integers written
// exactly, as cfitsio's unsigned shorts) and a float colour image, on one core and on all
// cores (cfitsio has one). cfitsio's floats are new (with our planes' huge-page hint) and
// given back when done, as our load gives back the planes it releases first; a block kept
// in the heap would serve the other side's next read without page faults. Before anything
// is timed the outputs must agree:
// cfitsio reads our file as the pixels we hold, and we read the peer's data as cfitsio does.
// Also the preview of a 24-megapixel file.
#include "BenchSupport.h"

#include "core/FitsHeader.h"
#include "core/Slots.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"

#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000, H = 4000;
constexpr std::size_t N = static_cast<std::size_t>(W) * H;
constexpr int Source = 1; // the image that is written
constexpr int Target = 2; // where files are loaded

// Kinds of image: 16-bit grey (a camera's raw frame) and float colour (a processed stack).
enum Kind { Grey16 = 0, ColourFloat = 1 };

int PlanesOf(int kind) {
  return kind == Grey16 ? 1 : 3;
}
int BitpixOf(int kind) {
  return kind == Grey16 ? 16 : -32;
}

// Sky-like values: a smooth background, noise, and a few hundred stars; 16-bit images
// hold integers 0..65535.
std::vector<float> SkyValues(int kind) {
  const int planes = PlanesOf(kind);
  std::vector<float> v(static_cast<std::size_t>(planes) * N);
  std::uint64_t s = 12345 + static_cast<std::uint64_t>(kind);
  const auto next = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  for (int p = 0; p < planes; ++p)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const double noise = (next() + next() + next() - 1.5) * 60.0;
        double value = 1000.0 + 300.0 * p + 0.05 * x + 0.03 * y + noise;
        if ((x * 7919 + y * 104729) % 40009 == 0)
          value += 40000.0 * next();
        value = std::clamp(value, 0.0, 65535.0);
        v[static_cast<std::size_t>(p) * N + static_cast<std::size_t>(y) * W + x] =
            kind == Grey16 ? static_cast<float>(std::nearbyint(value)) : static_cast<float>(value + 0.25);
      }
  return v;
}

// The values of an image (planes one after the other) and slot Source holding them.
const std::vector<float> &Values(int kind) {
  static std::vector<float> values[2];
  std::vector<float> &v = values[kind];
  if (v.empty())
    v = SkyValues(kind);
  FIT &img = SlotImage[Source];
  img = FIT{};
  img.Width = W;
  img.Height = H;
  img.PlaneCount = PlanesOf(kind);
  img.IsColor = img.PlaneCount == 3;
  for (int p = 1; p <= img.PlaneCount; ++p)
    img.Planes[static_cast<std::size_t>(p)].assign(v.begin() + static_cast<long>((p - 1) * N),
                                                   v.begin() + static_cast<long>(p * N));
  SlotUsed[Source] = true;
  SlotHeader[Source].clear();
  CreateBasicHeader(Source);
  return v;
}

std::string OwnFile(int kind) {
  return BenchFile(kind == Grey16 ? "own16.fit" : "ownf.fit");
}
std::string PeerFile(int kind) {
  return BenchFile(kind == Grey16 ? "peer16.fit" : "peerf.fit");
}

// cfitsio writes the values as our writer would: 16 bits unsigned (BZERO 32768), or floats.
bool WritePeer(int kind, const std::vector<float> &values) {
  fitsfile *f = nullptr;
  int status = 0;
  std::string name = PeerFile(kind);
  name.insert(name.begin(), '!'); // replaces an existing file
  long naxes[3] = {W, H, 3};
  fits_create_file(&f, name.c_str(), &status);
  fits_create_img(f, kind == Grey16 ? USHORT_IMG : FLOAT_IMG, PlanesOf(kind) == 3 ? 3 : 2, naxes, &status);
  fits_write_img(f, TFLOAT, 1, static_cast<LONGLONG>(values.size()), const_cast<float *>(values.data()), &status);
  fits_close_file(f, &status);
  return status == 0;
}

// cfitsio's plain read of a whole file into new floats.
bool ReadPeer(const std::string &path, std::unique_ptr<float[]> &out, std::size_t count) {
  out = NewPeerFloats(count);
  fitsfile *f = nullptr;
  int status = 0, anynul = 0;
  float nulval = 0;
  fits_open_file(&f, path.c_str(), READONLY, &status);
  fits_read_img(f, TFLOAT, 1, static_cast<LONGLONG>(count), &nulval, out.get(), &anynul, &status);
  fits_close_file(f, &status);
  return status == 0;
}

// Plane values of a slot against cfitsio's array (within tol).
bool SameAsSlot(int slot, const float *peer, double tol) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (img.Width != W || img.Height != H)
    return false;
  for (int p = 1; p <= img.PlaneCount; ++p)
    for (std::size_t i = 0; i < N; ++i)
      if (!(std::fabs(peer[static_cast<std::size_t>(p - 1) * N + i] - img.Planes[static_cast<std::size_t>(p)][i]) <=
            tol))
        return false;
  return true;
}

void BM_LoadFits(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  const Workers workers(state.range(1));
  const std::vector<float> &values = Values(kind);
  std::unique_ptr<float[]> peer;
  // Our load of cfitsio's file and cfitsio's read of our file both give the source pixels.
  if (!WritePeer(kind, values) || !SaveFits(Source, BitpixOf(kind), OwnFile(kind), false, false) ||
      !LoadImageFile(Target, PeerFile(kind)) || !SameAsSlot(Target, values.data(), 0) ||
      !ReadPeer(OwnFile(kind), peer, values.size()) || !SameAsSlot(Source, peer.get(), 0)) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunLoadBesidePeer(state, Target, PeerFile(kind), [&] {
    bool ok = false;
    {
      std::unique_ptr<float[]> out;
      ok = ReadPeer(PeerFile(kind), out, values.size());
      benchmark::DoNotOptimize(out.get());
    }
    // Given back as our load gives back the planes it releases: both start from fresh memory.
    ReturnFreedPlaneMemory();
    return ok;
  });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(values.size() * sizeof(float)));
}

void BM_SaveFits(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  const Workers workers(state.range(1));
  const std::vector<float> &values = Values(kind);
  std::unique_ptr<float[]> ours, theirs;
  // Both files hold the source pixels exactly (16-bit integers are written with BSCALE 1).
  if (!SaveFits(Source, BitpixOf(kind), OwnFile(kind), false, false) || !WritePeer(kind, values) ||
      !ReadPeer(OwnFile(kind), ours, values.size()) || !ReadPeer(PeerFile(kind), theirs, values.size()) ||
      !SameAsSlot(Source, ours.get(), 0) || !SameAsSlot(Source, theirs.get(), 0)) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(
      state, [&] { return SaveFits(Source, BitpixOf(kind), OwnFile(kind), false, false); },
      [&] { return WritePeer(kind, values); });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(values.size() * sizeof(float)));
}

void BM_Thumbnail(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  Values(kind);
  if (!SaveFits(Source, BitpixOf(kind), OwnFile(kind), false, false))
    state.SkipWithError("write failed");
  for (auto _ : state) {
    bool ok = ReadFitsThumbnail(0, OwnFile(kind));
    benchmark::DoNotOptimize(ok);
  }
}

// Arguments: kind (0 16-bit grey, 1 float colour), workers (1 one core, 0 all cores).
void KindsAndCores(benchmark::internal::Benchmark *b) {
  b->ArgNames({"float", "one_core"});
  for (const int kind : {Grey16, ColourFloat})
    for (const int cores : {1, 0})
      b->Args({kind, cores});
  b->Unit(benchmark::kMillisecond)->UseManualTime();
}

BENCHMARK(BM_LoadFits)->Apply(KindsAndCores);
BENCHMARK(BM_SaveFits)->Apply(KindsAndCores);
BENCHMARK(BM_Thumbnail)->Arg(Grey16)->Arg(ColourFloat)->Unit(benchmark::kMillisecond);

} // namespace
