// TIFF and JPEG files of a 24-megapixel colour picture (6000 x 4000): our reader and
// writer beside a plain libtiff strip loop doing the same conversion, and our JPEG decode
// beside libjpeg-turbo alone. Files live in the temporary folder, written once.
#include "core/Slots.h"
#include "formats/Jpeg.h"
#include "formats/Tiff.h"

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <sys/mman.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;
constexpr int Src = 1;
constexpr int Dst = 2;
constexpr std::size_t PlaneBytes = static_cast<std::size_t>(W) * H * 4;

void HugePageReserve(std::vector<float> &plane, std::size_t n) {
  plane.reserve(n);
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(plane.data());
  const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (start + n * sizeof(float)) & ~(huge - 1);
  if (end > begin)
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

std::string TempFile(const char *name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

// A picture with smooth gradients and some noise (so that Deflate has work to do).
void FillSource() {
  static bool done = false;
  if (done)
    return;
  done = true;
  FIT &img = SlotImage[Src];
  img.Width = W;
  img.Height = H;
  img.IsColor = true;
  img.PlaneCount = 3;
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> noise(0, 255);
  for (int p = 1; p <= 3; ++p) {
    Plane &plane = img.Planes[static_cast<std::size_t>(p)];
    plane.resize(static_cast<std::size_t>(W) * H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        plane[static_cast<std::size_t>(y) * W + x] =
            static_cast<float>((x * 7 + y * 5 + p * 3000) % 60000 + noise(rng));
  }
  SlotUsed[Src] = true;
}

const std::string &TiffFile(bool deflate) {
  static std::string names[2];
  std::string &name = names[deflate ? 1 : 0];
  if (name.empty()) {
    FillSource();
    name = TempFile(deflate ? "quenlith-bench-deflate.tif" : "quenlith-bench-plain.tif");
    std::string error;
    if (!WriteTiff(Src, 1, deflate, 0, 65535, name, error))
      std::fprintf(stderr, "%s\n", error.c_str());
  }
  return name;
}

void BM_ReadTiff(benchmark::State &state) {
  const std::string &name = TiffFile(state.range(0) != 0);
  for (auto _ : state) {
    // Files are loaded into free slots; the peer's planes are freed each time too.
    ReleaseSlot(Dst);
    if (!ReadTiff(Dst, name))
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(SlotImage[Dst].Planes[1].data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * static_cast<std::int64_t>(PlaneBytes));
}

// The peer: libtiff's strip loop with the same conversion into three float planes.
void BM_ReadTiffLibtiffLoop(benchmark::State &state) {
  const std::string &name = TiffFile(state.range(0) != 0);
  for (auto _ : state) {
    // New planes for every file, as a reader must make them (with the same huge-page hint).
    std::vector<float> planes[3];
    for (auto &p : planes)
      HugePageReserve(p, static_cast<std::size_t>(W) * H);
    TIFF *tif = TIFFOpen(name.c_str(), "r");
    std::uint32_t w = 0, h = 0, rps = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    for (auto &p : planes)
      p.resize(static_cast<std::size_t>(w) * h);
    std::vector<std::uint16_t> strip(static_cast<std::size_t>(w) * 3 * rps);
    for (std::uint32_t s = 0, y0 = 0; y0 < h; ++s, y0 += rps) {
      const std::uint32_t rows = std::min(rps, h - y0);
      TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(w) * 6 * rows);
      for (std::size_t i = 0; i < static_cast<std::size_t>(w) * rows; ++i) {
        const std::size_t o = static_cast<std::size_t>(y0) * w + i;
        planes[0][o] = strip[3 * i];
        planes[1][o] = strip[3 * i + 1];
        planes[2][o] = strip[3 * i + 2];
      }
    }
    TIFFClose(tif);
    benchmark::DoNotOptimize(planes[0].data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * static_cast<std::int64_t>(PlaneBytes));
}

void BM_WriteTiff(benchmark::State &state) {
  FillSource();
  const bool deflate = state.range(0) != 0;
  const std::string name = TempFile("quenlith-bench-write.tif");
  for (auto _ : state) {
    std::string error;
    if (!WriteTiff(Src, 1, deflate, 0, 65535, name, error))
      state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * static_cast<std::int64_t>(PlaneBytes));
}

// The peer: the same strips (rows of at most 64 KB), rounded and clamped to 16 bits,
// written straight to the target.
void BM_WriteTiffLibtiffLoop(benchmark::State &state) {
  FillSource();
  const bool deflate = state.range(0) != 0;
  const std::string name = TempFile("quenlith-bench-write-peer.tif");
  const FIT &img = SlotImage[Src];
  const std::uint32_t rps = std::max(1, 65536 / (W * 6));
  std::vector<std::uint16_t> strip(static_cast<std::size_t>(W) * 3 * rps);
  for (auto _ : state) {
    TIFF *tif = TIFFOpen(name.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(W));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(H));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, deflate ? COMPRESSION_DEFLATE : COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
    for (std::uint32_t s = 0, y0 = 0; y0 < static_cast<std::uint32_t>(H); ++s, y0 += rps) {
      const std::uint32_t rows = std::min(rps, static_cast<std::uint32_t>(H) - y0);
      for (std::size_t i = 0; i < static_cast<std::size_t>(W) * rows; ++i)
        for (int p = 0; p < 3; ++p) {
          const float v = img.Planes[static_cast<std::size_t>(p + 1)][static_cast<std::size_t>(y0) * W + i];
          strip[3 * i + static_cast<std::size_t>(p)] =
              v <= 0 ? 0 : (v >= 65535 ? 65535 : static_cast<std::uint16_t>(std::nearbyint(v)));
        }
      TIFFWriteEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(W) * 6 * rows);
    }
    TIFFClose(tif);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * static_cast<std::int64_t>(PlaneBytes));
}

const std::vector<std::uint8_t> &JpegData() {
  static std::vector<std::uint8_t> data;
  if (data.empty()) {
    FillSource();
    Raster picture;
    picture.Allocate(W, H, RasterFormat::Rgb24, RasterInit::Uninitialised);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int p = 0; p < 3; ++p)
          picture.Row(y)[3 * x + p] = static_cast<std::uint8_t>(
              static_cast<int>(
                  SlotImage[Src].Planes[static_cast<std::size_t>(p + 1)][static_cast<std::size_t>(y) * W + x]) >>
              8);
    EncodeJpeg(picture, 90, false, data);
  }
  return data;
}

void BM_DecodeJpeg(benchmark::State &state) {
  const std::vector<std::uint8_t> &data = JpegData();
  Raster picture;
  std::string error;
  for (auto _ : state) {
    if (!DecodeJpeg(data.data(), data.size(), state.range(0) != 0, picture, error))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(picture.Data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * W * H * 3);
}

// The peer: libjpeg-turbo alone into one RGB buffer.
void BM_DecodeJpegLibjpeg(benchmark::State &state) {
  const std::vector<std::uint8_t> &data = JpegData();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(W) * H * 3);
  for (auto _ : state) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_denom = state.range(0) != 0 ? 2 : 1;
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * 3;
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW rows[16];
      const unsigned n = std::min(16u, cinfo.output_height - cinfo.output_scanline);
      for (unsigned k = 0; k < n; ++k)
        rows[k] = out.data() + (cinfo.output_scanline + k) * stride;
      jpeg_read_scanlines(&cinfo, rows, n);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * W * H * 3);
}

// The whole loader road into float planes, for scale.
void BM_LoadJpegFile(benchmark::State &state) {
  const std::vector<std::uint8_t> &data = JpegData();
  const std::string name = TempFile("quenlith-bench.jpg");
  if (std::FILE *f = std::fopen(name.c_str(), "wb")) {
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  for (auto _ : state) {
    ReleaseSlot(Dst);
    double date = 0;
    if (!LoadJpegFile(Dst, name, date))
      state.SkipWithError("load failed");
    benchmark::DoNotOptimize(SlotImage[Dst].Planes[1].data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * W * H * 3);
}

BENCHMARK(BM_ReadTiff)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadTiffLibtiffLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteTiff)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteTiffLibtiffLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeJpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeJpegLibjpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadJpegFile)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
