// TIFF and JPEG files of 24 megapixels (6000 x 4000) beside the libraries: the whole load
// (LoadImageFile: reader, display statistics) of 16-bit grey and colour TIFFs beside
// libtiff's strip loop converting into float planes, our 16-bit writer beside the same loop
// writing, and the load of a photographic JPEG (about 7 MB) beside libjpeg-turbo decoding
// and splitting into float planes. Peers write into new buffers that are not cleared, with
// the huge-page hint of our planes, and give their memory back when done, as our load
// gives back the planes it releases first: both sides start from fresh memory in every
// iteration (a peer's freed block kept in the heap served our next planes without a page
// fault). Each pair's outputs are compared before anything is timed; one core and all cores.
#include "BenchSupport.h"

#include "core/Slots.h"
#include "display/Raster.h"
#include "formats/Jpeg.h"
#include "formats/LoadSave.h"
#include "formats/Tiff.h"

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;
constexpr std::size_t N = static_cast<std::size_t>(W) * H;
constexpr int Target = 2;

// The source pictures: grey in slot 1, colour in slot 3.
int Source(int planes) {
  return planes == 3 ? 3 : 1;
}

using Floats = std::unique_ptr<float[]>;

// A photograph-like picture: smooth shapes, fine texture and sensor noise, values 0..65535.
void FillSource(int planes) {
  FIT &img = SlotImage[static_cast<std::size_t>(Source(planes))];
  if (SlotUsed[static_cast<std::size_t>(Source(planes))])
    return;
  img = FIT{};
  img.Width = W;
  img.Height = H;
  img.IsColor = planes == 3;
  img.PlaneCount = planes;
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 2600.0f);
  for (int p = 1; p <= planes; ++p) {
    Plane &plane = img.Planes[static_cast<std::size_t>(p)];
    plane.resize(N);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const float shape = 20000.0f + 15000.0f * std::sin(0.0011f * x + 0.7f * p) * std::cos(0.0017f * y);
        const float texture = 3000.0f * std::sin(0.05f * x + 0.03f * y) * std::sin(0.021f * y - 0.04f * x);
        plane[static_cast<std::size_t>(y) * W + x] =
            std::nearbyint(std::clamp(shape + texture + noise(rng), 0.0f, 65535.0f));
      }
  }
  SlotUsed[static_cast<std::size_t>(Source(planes))] = true;
}

// ---- TIFF ----

std::string TiffFile(int planes) {
  return BenchFile(planes == 3 ? "colour16.tif" : "grey16.tif");
}
std::string PeerTiffFile(int planes) {
  return BenchFile(planes == 3 ? "peer-colour16.tif" : "peer-grey16.tif");
}

// libtiff's strip loop: 16-bit samples of one or three channels into new float planes.
bool ReadTiffPeer(const std::string &name, int planes, Floats (&out)[3]) {
  TIFF *tif = TIFFOpen(name.c_str(), "r");
  if (!tif)
    return false;
  std::uint32_t w = 0, h = 0, rps = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
  const std::size_t n = static_cast<std::size_t>(w) * h;
  for (int p = 0; p < planes; ++p)
    out[p] = NewPeerFloats(n);
  std::vector<std::uint16_t> strip(static_cast<std::size_t>(w) * static_cast<std::size_t>(planes) * rps);
  bool ok = true;
  for (std::uint32_t s = 0, y0 = 0; y0 < h && ok; ++s, y0 += rps) {
    const std::uint32_t rows = std::min(rps, h - y0);
    const auto bytes = static_cast<tmsize_t>(static_cast<std::size_t>(w) * rows * 2 * static_cast<std::size_t>(planes));
    ok = TIFFReadEncodedStrip(tif, s, strip.data(), bytes) == bytes;
    const std::size_t first = static_cast<std::size_t>(y0) * w;
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * rows; ++i)
      for (int p = 0; p < planes; ++p)
        out[p][first + i] = strip[static_cast<std::size_t>(planes) * i + static_cast<std::size_t>(p)];
  }
  TIFFClose(tif);
  return ok;
}

// The same strips written: rounded and clamped to 16 bits, rows of at most 64 KB a strip.
bool WriteTiffPeer(const std::string &name, int planes) {
  const FIT &img = SlotImage[static_cast<std::size_t>(Source(planes))];
  TIFF *tif = TIFFOpen(name.c_str(), "w");
  if (!tif)
    return false;
  const std::uint32_t rps = static_cast<std::uint32_t>(std::max(1, 65536 / (W * 2 * planes)));
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(W));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(H));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, planes == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, planes);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
  std::vector<std::uint16_t> strip(static_cast<std::size_t>(W) * static_cast<std::size_t>(planes) * rps);
  bool ok = true;
  for (std::uint32_t s = 0, y0 = 0; y0 < static_cast<std::uint32_t>(H) && ok; ++s, y0 += rps) {
    const std::uint32_t rows = std::min(rps, static_cast<std::uint32_t>(H) - y0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(W) * rows; ++i)
      for (int p = 0; p < planes; ++p) {
        const float v = img.Planes[static_cast<std::size_t>(p + 1)][static_cast<std::size_t>(y0) * W + i];
        strip[static_cast<std::size_t>(planes) * i + static_cast<std::size_t>(p)] =
            v <= 0 ? 0 : (v >= 65535 ? 65535 : static_cast<std::uint16_t>(std::nearbyint(v)));
      }
    const auto bytes = static_cast<tmsize_t>(static_cast<std::size_t>(W) * rows * 2 * static_cast<std::size_t>(planes));
    ok = TIFFWriteEncodedStrip(tif, s, strip.data(), bytes) == bytes;
  }
  TIFFClose(tif);
  return ok;
}

bool WriteOwnTiff(int planes) {
  std::string error;
  return WriteTiff(Source(planes), 1, false, 0, 65535, TiffFile(planes), error);
}

bool SlotEquals(int slot, const Floats (&planes)[3], int count) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (img.Width != W || img.Height != H || img.PlaneCount != count)
    return false;
  for (int p = 0; p < count; ++p)
    if (!std::equal(planes[p].get(), planes[p].get() + N, img.Planes[static_cast<std::size_t>(p + 1)].begin()))
      return false;
  return true;
}

void BM_LoadTiff(benchmark::State &state) {
  const int planes = state.range(0) != 0 ? 3 : 1;
  const Workers workers(state.range(1));
  FillSource(planes);
  Floats peer[3];
  if (!WriteOwnTiff(planes) || !LoadImageFile(Target, TiffFile(planes)) ||
      !ReadTiffPeer(TiffFile(planes), planes, peer) || !SlotEquals(Target, peer, planes)) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunLoadBesidePeer(state, Target, TiffFile(planes), [&] {
    bool ok = false;
    {
      Floats out[3];
      ok = ReadTiffPeer(TiffFile(planes), planes, out);
      benchmark::DoNotOptimize(out[0].get());
    }
    ReturnFreedPlaneMemory();
    return ok;
  });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(N * 2 * static_cast<std::size_t>(planes)));
}

void BM_WriteTiff(benchmark::State &state) {
  const int planes = state.range(0) != 0 ? 3 : 1;
  const Workers workers(state.range(1));
  FillSource(planes);
  Floats ours[3], theirs[3];
  if (!WriteOwnTiff(planes) || !WriteTiffPeer(PeerTiffFile(planes), planes) ||
      !ReadTiffPeer(TiffFile(planes), planes, ours) || !ReadTiffPeer(PeerTiffFile(planes), planes, theirs) ||
      !SlotEquals(Source(planes), ours, planes) || !SlotEquals(Source(planes), theirs, planes)) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(
      state, [&] { return WriteOwnTiff(planes); }, [&] { return WriteTiffPeer(PeerTiffFile(planes), planes); });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(N * 2 * static_cast<std::size_t>(planes)));
}

// ---- JPEG ----

// The photograph as a JPEG of quality 90 in a file.
const std::string &JpegFile() {
  static std::string name;
  if (name.empty()) {
    FillSource(3);
    Raster picture;
    picture.Allocate(W, H, RasterFormat::Rgb24, RasterInit::Uninitialised);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int p = 0; p < 3; ++p)
          picture.Row(y)[3 * x + p] = static_cast<std::uint8_t>(
              static_cast<int>(
                  SlotImage[Source(3)].Planes[static_cast<std::size_t>(p + 1)][static_cast<std::size_t>(y) * W + x]) >>
              8);
    std::vector<std::uint8_t> data;
    EncodeJpeg(picture, 90, false, data);
    name = BenchFile("photo.jpg");
    if (std::FILE *f = std::fopen(name.c_str(), "wb")) {
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
  }
  return name;
}

// libjpeg-turbo reading the file and splitting each band of rows into new float planes.
bool ReadJpegPeer(const std::string &name, Floats (&out)[3]) {
  std::FILE *f = std::fopen(name.c_str(), "rb");
  if (!f)
    return false;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const std::size_t w = cinfo.output_width;
  const std::size_t n = w * cinfo.output_height;
  for (Floats &p : out)
    p = NewPeerFloats(n);
  std::vector<std::uint8_t> band(w * 3 * 16);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[16];
    const std::size_t first = cinfo.output_scanline;
    const unsigned count = std::min(16u, cinfo.output_height - cinfo.output_scanline);
    for (unsigned k = 0; k < count; ++k)
      rows[k] = band.data() + k * w * 3;
    unsigned done = 0;
    while (done < count)
      done += jpeg_read_scanlines(&cinfo, rows + done, count - done);
    for (std::size_t i = 0; i < count * w; ++i) {
      out[0][first * w + i] = band[3 * i];
      out[1][first * w + i] = band[3 * i + 1];
      out[2][first * w + i] = band[3 * i + 2];
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return true;
}

void BM_LoadJpeg(benchmark::State &state) {
  const Workers workers(state.range(0));
  const std::string &name = JpegFile();
  Floats peer[3];
  if (!LoadImageFile(Target, name) || !ReadJpegPeer(name, peer) || !SlotEquals(Target, peer, 3)) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunLoadBesidePeer(state, Target, name, [&] {
    bool ok = false;
    {
      Floats out[3];
      ok = ReadJpegPeer(name, out);
      benchmark::DoNotOptimize(out[0].get());
    }
    ReturnFreedPlaneMemory();
    return ok;
  });
  std::error_code ec;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(name, ec)) / 1e6;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(N * 3));
}

void ColoursAndCores(benchmark::internal::Benchmark *b) {
  b->ArgNames({"colour", "one_core"});
  for (const int colour : {0, 1})
    for (const int cores : {1, 0})
      b->Args({colour, cores});
  b->Unit(benchmark::kMillisecond)->UseManualTime();
}

BENCHMARK(BM_LoadTiff)->Apply(ColoursAndCores);
BENCHMARK(BM_WriteTiff)->Apply(ColoursAndCores);
BENCHMARK(BM_LoadJpeg)->ArgName("one_core")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
