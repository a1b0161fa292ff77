// Pictures: loading a 24-megapixel 16-bit RGB PNG into a slot beside libpng's own plain
// decode of the same file, and SlotToBitmap of 24 megapixels beside memcpy of the planes.
#include "core/Cpu.h"
#include "core/Slots.h"
#include "display/Raster.h"
#include "formats/Png.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace quenlith;

namespace {

constexpr int Width = 6000, Height = 4000; // 24 megapixels

// The test file, removed at exit.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty())
      std::remove(path.c_str());
  }
} g_pngFile;

// A sky-like picture: a smooth gradient with noise from a fixed seed, written once.
const std::string &PngFile() {
  if (g_pngFile.path.empty()) {
    const std::string path = "/tmp/quenlith_bench_" + std::to_string(getpid()) + "_24mp16.png";
    Raster picture;
    picture.Allocate(Width, Height, RasterFormat::Rgb48);
    std::mt19937 rng(12345);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    for (int y = 0; y < Height; ++y) {
      auto *row = reinterpret_cast<std::uint16_t *>(picture.Row(y));
      for (int x = 0; x < Width; ++x)
        for (int c = 0; c < 3; ++c) {
          const float v = 8000.0f + 3.0f * x + 2.0f * y + 1000.0f * c + noise(rng);
          row[x * 3 + c] = static_cast<std::uint16_t>(std::min(std::max(v, 0.0f), 65535.0f));
        }
    }
    // Our writer keeps to 8 bits; this file is written straight with libpng.
    std::FILE *f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows(Height);
    for (int y = 0; y < Height; ++y)
      rows[static_cast<std::size_t>(y)] = picture.Row(y);
    if (setjmp(png_jmpbuf(png)) == 0) {
      png_init_io(png, f);
      png_set_compression_level(png, 3);
      png_set_IHDR(png, info, Width, Height, 16, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                   PNG_FILTER_TYPE_DEFAULT);
      png_write_info(png, info);
      png_set_swap(png);
      png_write_image(png, rows.data());
      png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    g_pngFile.path = path;
  }
  return g_pngFile.path;
}

constexpr std::int64_t RawBytes = static_cast<std::int64_t>(Width) * Height * 6;

// The peer: libpng's plain decode of the whole file into one buffer, nothing else.
void BM_LibpngPlainDecode(benchmark::State &state) {
  const std::string &file = PngFile();
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(RawBytes));
  std::vector<png_bytep> rows(Height);
  for (int y = 0; y < Height; ++y)
    rows[static_cast<std::size_t>(y)] = buffer.data() + static_cast<std::size_t>(y) * Width * 6;
  for (auto _ : state) {
    std::FILE *f = std::fopen(file.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
      png_init_io(png, f);
      png_read_info(png, info);
      png_read_image(png, rows.data());
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * RawBytes);
}
BENCHMARK(BM_LibpngPlainDecode)->Unit(benchmark::kMillisecond)->MinTime(3);

// Our decode into a picture (16-bit samples in native order).
void BM_PngDecodeToRaster(benchmark::State &state) {
  const std::string &file = PngFile();
  for (auto _ : state) {
    Raster picture;
    if (!ReadPngFile(file, picture))
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(picture.Data());
  }
  state.SetBytesProcessed(state.iterations() * RawBytes);
}
BENCHMARK(BM_PngDecodeToRaster)->Unit(benchmark::kMillisecond)->MinTime(3);

// The whole load: decode and the three float planes of the slot.
void BM_PngLoadIntoSlot(benchmark::State &state) {
  const std::string &file = PngFile();
  for (auto _ : state) {
    if (!ReadPng(1, file))
      state.SkipWithError("load failed");
    benchmark::DoNotOptimize(SlotImage[1].Planes[1].data());
    ReleaseSlot(1);
  }
  state.SetBytesProcessed(state.iterations() * RawBytes);
}
BENCHMARK(BM_PngLoadIntoSlot)->Unit(benchmark::kMillisecond)->MinTime(3);

// Slot 2 grey, slot 3 colour, 24 megapixels each, values from a fixed seed.
void PrepareSlots() {
  static bool done = false;
  if (done)
    return;
  done = true;
  std::mt19937 rng(777);
  std::uniform_real_distribution<float> value(-100.0f, 70000.0f);
  for (int slot : {2, 3}) {
    FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    img.Width = Width;
    img.Height = Height;
    img.IsColor = slot == 3;
    img.PlaneCount = img.IsColor ? 3 : 1;
    for (int p = 1; p <= img.PlaneCount; ++p) {
      img.Planes[static_cast<std::size_t>(p)].resize(static_cast<std::size_t>(Width) * Height);
      for (float &v : img.Planes[static_cast<std::size_t>(p)])
        v = value(rng);
    }
    SlotUsed[static_cast<std::size_t>(slot)] = true;
  }
}

// Arguments: slot (2 grey, 3 colour), vector path (0 plain, 1 SSE2).
void BM_SlotToBitmap(benchmark::State &state) {
  PrepareSlots();
  const int slot = static_cast<int>(state.range(0));
  ForcePlainPaths(state.range(1) == 0);
  Raster bitmap;
  for (auto _ : state) {
    SlotToBitmap(slot, bitmap, 65535.0f);
    benchmark::DoNotOptimize(bitmap.Data());
  }
  ForcePlainPaths(false);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Width) * Height * 4 *
                          SlotImage[static_cast<std::size_t>(slot)].PlaneCount);
}
BENCHMARK(BM_SlotToBitmap)->Args({2, 0})->Args({2, 1})->Args({3, 0})->Args({3, 1})->Unit(benchmark::kMillisecond);

// The peer: memcpy of the same float planes.
void BM_MemcpyPlanes(benchmark::State &state) {
  PrepareSlots();
  const int slot = static_cast<int>(state.range(0));
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const std::size_t bytes = static_cast<std::size_t>(Width) * Height * 4;
  std::vector<std::vector<float>> copies(static_cast<std::size_t>(img.PlaneCount),
                                         std::vector<float>(static_cast<std::size_t>(Width) * Height));
  for (auto _ : state) {
    for (int p = 1; p <= img.PlaneCount; ++p)
      std::memcpy(copies[static_cast<std::size_t>(p - 1)].data(), img.Planes[static_cast<std::size_t>(p)].data(),
                  bytes);
    benchmark::DoNotOptimize(copies.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes) * img.PlaneCount);
}
BENCHMARK(BM_MemcpyPlanes)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

} // namespace
