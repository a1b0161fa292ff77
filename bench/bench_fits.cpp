// FITS reading and writing of a 6000 x 4000 x 3 image in -32 and 16 bits beside cfitsio's
// fits_read_img/fits_write_img of the same data, and the preview of a 24-megapixel file.
#include "core/Slots.h"
#include "formats/Fits.h"
#include "formats/FitsHeader.h"

#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace quenlith;

namespace {

constexpr int W = 6000, H = 4000;
constexpr std::size_t N = static_cast<std::size_t>(W) * H;

// The files of one run, removed when it ends.
struct TempFolder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quenlith_bench_fits_" + std::to_string(::getpid()));
  TempFolder() { std::filesystem::create_directories(path); }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string Folder() {
  static const TempFolder folder;
  return folder.path.string();
}

std::string OwnFile(int bitpix) {
  return Folder() + "/own" + std::to_string(bitpix) + ".fit";
}
std::string PeerFile(int bitpix) {
  return Folder() + "/peer" + std::to_string(bitpix) + ".fit";
}

// Slot 1 holds the image (fixed seed); the same values for cfitsio as one array.
const std::vector<float> &Image() {
  static const std::vector<float> data = [] {
    std::vector<float> v(3 * N);
    std::uint64_t s = 12345;
    for (float &x : v) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      x = static_cast<float>((s >> 40) % 60000) + 0.25f;
    }
    ResetAllSlots();
    FIT &img = SlotImage[1];
    img.Width = W;
    img.Height = H;
    img.IsColor = true;
    img.PlaneCount = 3;
    for (int p = 1; p <= 3; ++p)
      img.Planes[p].assign(v.begin() + static_cast<long>((p - 1) * N), v.begin() + static_cast<long>(p * N));
    SlotUsed[1] = true;
    CreateBasicHeader(1);
    return v;
  }();
  return data;
}

constexpr std::int64_t InputBytes = static_cast<std::int64_t>(3 * N * sizeof(float));

void BM_SaveFits(benchmark::State &state) {
  Image();
  const int bitpix = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bool ok = SaveFits(1, bitpix, OwnFile(bitpix), false, false);
    benchmark::DoNotOptimize(ok);
    if (!ok)
      state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * InputBytes);
}

void WritePeer(int bitpix, const std::vector<float> &data) {
  fitsfile *f = nullptr;
  int status = 0;
  // "!" lets cfitsio replace an existing file.
  std::string name = PeerFile(bitpix);
  name.insert(name.begin(), '!');
  long naxes[3] = {W, H, 3};
  fits_create_file(&f, name.c_str(), &status);
  fits_create_img(f, bitpix == 16 ? SHORT_IMG : FLOAT_IMG, 3, naxes, &status);
  if (bitpix == 16) {
    double bscale = 60000.0 / 65530.0, bzero = 60000.0 - 32766.0 * bscale;
    fits_write_key(f, TDOUBLE, "BZERO", &bzero, nullptr, &status);
    fits_write_key(f, TDOUBLE, "BSCALE", &bscale, nullptr, &status);
    fits_set_bscale(f, bscale, bzero, &status);
  }
  fits_write_img(f, TFLOAT, 1, static_cast<LONGLONG>(data.size()), const_cast<float *>(data.data()), &status);
  fits_close_file(f, &status);
  if (status != 0)
    std::abort();
}

void BM_CfitsioWrite(benchmark::State &state) {
  const std::vector<float> &data = Image();
  const int bitpix = static_cast<int>(state.range(0));
  for (auto _ : state)
    WritePeer(bitpix, data);
  state.SetBytesProcessed(state.iterations() * InputBytes);
}

void BM_ReadFits(benchmark::State &state) {
  Image();
  const int bitpix = static_cast<int>(state.range(0));
  if (!SaveFits(1, bitpix, OwnFile(bitpix), false, false))
    state.SkipWithError("write failed");
  for (auto _ : state) {
    bool ok = ReadFits(2, OwnFile(bitpix), false);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(SlotImage[2].Planes[3].data());
  }
  state.SetBytesProcessed(state.iterations() * InputBytes);
}

void BM_CfitsioRead(benchmark::State &state) {
  const std::vector<float> &data = Image();
  const int bitpix = static_cast<int>(state.range(0));
  WritePeer(bitpix, data);
  for (auto _ : state) {
    std::vector<float> out(3 * N);
    fitsfile *f = nullptr;
    int status = 0, anynul = 0;
    float nulval = 0;
    fits_open_file(&f, PeerFile(bitpix).c_str(), READONLY, &status);
    fits_read_img(f, TFLOAT, 1, static_cast<LONGLONG>(out.size()), &nulval, out.data(), &anynul, &status);
    fits_close_file(f, &status);
    benchmark::DoNotOptimize(out.data());
    if (status != 0)
      state.SkipWithError("cfitsio read failed");
  }
  state.SetBytesProcessed(state.iterations() * InputBytes);
}

void BM_Thumbnail(benchmark::State &state) {
  Image();
  const int bitpix = static_cast<int>(state.range(0));
  if (!SaveFits(1, bitpix, OwnFile(bitpix), false, false))
    state.SkipWithError("write failed");
  for (auto _ : state) {
    bool ok = ReadFitsThumbnail(0, OwnFile(bitpix));
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(BM_SaveFits)->Arg(-32)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CfitsioWrite)->Arg(-32)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFits)->Arg(-32)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CfitsioRead)->Arg(-32)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Thumbnail)->Arg(-32)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
