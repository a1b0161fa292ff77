// FITS reading and writing of a 6000 x 4000 x 3 image in -32 and 16 bits beside cfitsio's
// fits_read_img/fits_write_img of the same data, and the preview of a 24-megapixel file.
// "vs_cfitsio" is cfitsio's time over ours in runs that alternate with ours (above 1: faster
// than cfitsio). Before anything is timed, cfitsio reads our files and must find the same
// pixels.
#include "core/FitsHeader.h"
#include "core/Slots.h"
#include "formats/Fits.h"

#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace quenlith;

namespace {

constexpr int W = 6000, H = 4000;
constexpr std::size_t N = static_cast<std::size_t>(W) * H;
constexpr std::int64_t InputBytes = static_cast<std::int64_t>(3 * N * sizeof(float));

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

double Seconds(const std::function<void()> &f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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

bool ReadPeer(const std::string &path, std::vector<float> &out) {
  out.assign(3 * N, 0.0f);
  fitsfile *f = nullptr;
  int status = 0, anynul = 0;
  float nulval = 0;
  fits_open_file(&f, path.c_str(), READONLY, &status);
  fits_read_img(f, TFLOAT, 1, static_cast<LONGLONG>(out.size()), &nulval, out.data(), &anynul, &status);
  fits_close_file(f, &status);
  return status == 0;
}

// cfitsio must read our file as the pixels of slot 1 (exactly for -32, within half a
// scale step for 16 bits).
bool OutputsAgree(int bitpix) {
  std::vector<float> peer;
  if (!SaveFits(1, bitpix, OwnFile(bitpix), false, false) || !ReadPeer(OwnFile(bitpix), peer))
    return false;
  const double tol = bitpix == 16 ? 0.5 * 60000.0 / 65530.0 + 0.01 : 0.0;
  for (int p = 1; p <= 3; ++p)
    for (std::size_t i = 0; i < N; ++i)
      if (std::fabs(peer[(p - 1) * N + i] - SlotImage[1].Planes[p][i]) > tol)
        return false;
  return true;
}

// One run of cfitsio's task on the same data.
void RunPeer(bool write, int bitpix) {
  if (write) {
    WritePeer(bitpix, Image());
    return;
  }
  std::vector<float> out;
  ReadPeer(PeerFile(bitpix), out);
  benchmark::DoNotOptimize(out.data());
}

// Ours and cfitsio's task alternate in every iteration, so that both meet the same load
// of the machine; the iteration time is ours.
void RunBesidePeer(benchmark::State &state, bool write, int bitpix, const std::function<bool()> &ours) {
  if (!OutputsAgree(bitpix)) {
    state.SkipWithError("cfitsio reads other pixels");
    return;
  }
  if (!write)
    WritePeer(bitpix, Image());
  double oursTotal = 0, peerTotal = 0;
  for (auto _ : state) {
    peerTotal += Seconds([&] { RunPeer(write, bitpix); });
    bool ok = false;
    const double t = Seconds([&] { ok = ours(); });
    if (!ok)
      state.SkipWithError("our task failed");
    oursTotal += t;
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(state.iterations() * InputBytes);
  if (oursTotal > 0)
    state.counters["vs_cfitsio"] = peerTotal / oursTotal;
}

void BM_SaveFits(benchmark::State &state) {
  Image();
  const int bitpix = static_cast<int>(state.range(0));
  RunBesidePeer(state, true, bitpix, [bitpix] { return SaveFits(1, bitpix, OwnFile(bitpix), false, false); });
}

void BM_ReadFits(benchmark::State &state) {
  Image();
  const int bitpix = static_cast<int>(state.range(0));
  RunBesidePeer(state, false, bitpix, [bitpix] {
    // Like a load into a fresh slot: the planes of the last read are released first.
    ReleaseSlot(2);
    const bool ok = ReadFits(2, OwnFile(bitpix), false);
    benchmark::DoNotOptimize(SlotImage[2].Planes[3].data());
    return ok;
  });
}

void BM_CfitsioWrite(benchmark::State &state) {
  const std::vector<float> &data = Image();
  const int bitpix = static_cast<int>(state.range(0));
  for (auto _ : state)
    WritePeer(bitpix, data);
  state.SetBytesProcessed(state.iterations() * InputBytes);
}

void BM_CfitsioRead(benchmark::State &state) {
  const int bitpix = static_cast<int>(state.range(0));
  WritePeer(bitpix, Image());
  for (auto _ : state) {
    std::vector<float> out;
    if (!ReadPeer(PeerFile(bitpix), out))
      state.SkipWithError("cfitsio read failed");
    benchmark::DoNotOptimize(out.data());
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

// ---- A camera frame: 16-bit integers written exactly (BSCALE 1, BZERO 32768) ----

// 6000 x 4000 grey integers 0..65535 in slot 3, and the same as unsigned shorts for cfitsio.
const std::vector<std::uint16_t> &CameraFrame() {
  static const std::vector<std::uint16_t> data = [] {
    std::vector<std::uint16_t> v(N);
    std::uint64_t s = 777;
    for (std::uint16_t &x : v) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      x = static_cast<std::uint16_t>(s >> 48);
    }
    v[0] = 0;
    v[1] = 65535;
    FIT &img = SlotImage[3];
    img = FIT{};
    img.Width = W;
    img.Height = H;
    img.PlaneCount = 1;
    img.Planes[1].assign(v.begin(), v.end());
    SlotUsed[3] = true;
    CreateBasicHeader(3);
    return v;
  }();
  return data;
}

void WriteCameraPeer() {
  fitsfile *f = nullptr;
  int status = 0;
  const std::string name = "!" + Folder() + "/peer_camera.fit";
  long naxes[2] = {W, H};
  // USHORT_IMG: cfitsio's own exact form of unsigned 16-bit data, BZERO 32768.
  fits_create_file(&f, name.c_str(), &status);
  fits_create_img(f, USHORT_IMG, 2, naxes, &status);
  fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(N), const_cast<std::uint16_t *>(CameraFrame().data()), &status);
  fits_close_file(f, &status);
  if (status != 0)
    std::abort();
}

void BM_SaveFitsCameraFrame(benchmark::State &state) {
  const std::vector<std::uint16_t> &frame = CameraFrame();
  const std::string own = Folder() + "/own_camera.fit";
  // cfitsio must read back every value exactly.
  std::vector<std::uint16_t> back(N);
  fitsfile *f = nullptr;
  int status = 0, anynul = 0;
  if (!SaveFits(3, 16, own, false, false) || fits_open_file(&f, own.c_str(), READONLY, &status) ||
      fits_read_img(f, TUSHORT, 1, static_cast<LONGLONG>(N), nullptr, back.data(), &anynul, &status) ||
      fits_close_file(f, &status) || back != frame) {
    state.SkipWithError("cfitsio reads other values");
    return;
  }
  double oursTotal = 0, peerTotal = 0;
  for (auto _ : state) {
    peerTotal += Seconds(WriteCameraPeer);
    bool ok = false;
    const double t = Seconds([&] { ok = SaveFits(3, 16, own, false, false); });
    if (!ok)
      state.SkipWithError("our task failed");
    oursTotal += t;
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(N * sizeof(float)));
  if (oursTotal > 0)
    state.counters["vs_cfitsio"] = peerTotal / oursTotal;
}

BENCHMARK(BM_SaveFits)->Arg(-32)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SaveFitsCameraFrame)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CfitsioWrite)->Arg(-32)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFits)->Arg(-32)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CfitsioRead)->Arg(-32)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Thumbnail)->Arg(-32)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
