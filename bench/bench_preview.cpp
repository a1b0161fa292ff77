// The open dialog's JPEG preview: libjpeg's scaled decoding at the scale the preview
// chooses for a 24-megapixel picture (1/8), beside the full decode of the same file.
#include "formats/OpenPreview.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <jpeglib.h>

namespace {

// A 6000 x 4000 colour photograph stand-in: smooth gradients with fixed-seed noise, so the
// entropy decoder has realistic work. Quality 90, as the program saves by default.
const std::vector<std::uint8_t> &TestJpeg() {
  static const std::vector<std::uint8_t> file = [] {
    constexpr int w = 6000, h = 4000;
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> noise(-12, 12);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 3);
    while (c.next_scanline < c.image_height) {
      const int y = static_cast<int>(c.next_scanline);
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) {
          const int v = (x * (k + 1) / 47 + y * (3 - k) / 31) % 200 + 28 + noise(rng);
          row[static_cast<std::size_t>(3 * x + k)] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
      JSAMPROW r = row.data();
      jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return out;
  }();
  return file;
}

void Decode(benchmark::State &state, int scale) {
  const std::vector<std::uint8_t> &file = TestJpeg();
  quenlith::TPreviewImage picture;
  int w = 0, h = 0;
  for (auto _ : state) {
    const bool ok = quenlith::DecodeJpegPreview(file.data(), file.size(), scale, picture, w, h);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(picture.Rgb.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file.size()));
  state.counters["out_w"] = picture.Width;
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}

void BM_PreviewJpeg24MP_Scaled(benchmark::State &state) {
  Decode(state, quenlith::JpegPreviewScale(6000, 4000));
}
void BM_PreviewJpeg24MP_FullDecode(benchmark::State &state) {
  Decode(state, 1);
}

} // namespace

BENCHMARK(BM_PreviewJpeg24MP_Scaled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewJpeg24MP_FullDecode)->Unit(benchmark::kMillisecond);
