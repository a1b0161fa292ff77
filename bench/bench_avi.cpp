// AVI videos of 100 frames of 1920 x 1080 (uncompressed RGB and MJPEG): our reader taking
// every frame into a picture, on one core and on all cores, beside a plain libavcodec decode
// of the same frames converted by libswscale into the same RGB picture; and the cost of one
// random-access read beside a plain seek and decode. The rounds of ours and the peer's run
// interleaved and the medians are compared; both must give the same pictures first. The
// videos are written with libavformat into the temporary folder and removed at the end.
#include "core/RowParallel.h"
#include "formats/Avi.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quenlith;

namespace {

constexpr int W = 1920;
constexpr int H = 1080;
constexpr int Frames = 100;
constexpr int Rounds = 5;
constexpr int RandomReads = 20;

struct TVideo {
  const char *Name;
  AVCodecID Codec;
  AVPixelFormat Format;
};
constexpr TVideo Videos[] = {{"raw", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_BGR24},
                             {"mjpeg", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P}};

std::string VideoFile(const TVideo &v) {
  return (std::filesystem::temp_directory_path() / ("quenlith-bench-" + std::string(v.Name) + ".avi")).string();
}

// The files go when the program ends.
struct TFiles {
  ~TFiles() {
    for (const TVideo &v : Videos)
      std::remove(VideoFile(v).c_str());
  }
} files;

// Gradients, a moving bar and fixed-seed noise, so that MJPEG has real work to do.
void FillFrame(AVFrame *f, int n, std::mt19937 &rng) {
  std::uniform_int_distribution<int> noise(0, 15);
  const int planes = f->format == AV_PIX_FMT_BGR24 ? 1 : 3;
  for (int p = 0; p < planes; ++p) {
    const int pw = p == 0 ? (planes == 1 ? 3 * W : W) : W / 2;
    const int ph = p == 0 ? H : H / 2;
    for (int y = 0; y < ph; ++y) {
      std::uint8_t *row = f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p];
      for (int x = 0; x < pw; ++x) {
        const bool bar = std::abs(x - (n * 17) % pw) < pw / 40;
        row[x] = static_cast<std::uint8_t>(bar ? 235 : (x * 7 + y * 3 + p * 50) / 16 % 200 + noise(rng));
      }
    }
  }
}

bool WriteVideo(const TVideo &v) {
  const std::string file = VideoFile(v);
  AVFormatContext *out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "avi", file.c_str()) < 0)
    return false;
  const AVCodec *encoder = avcodec_find_encoder(v.Codec);
  AVStream *stream = avformat_new_stream(out, nullptr);
  AVCodecContext *c = encoder ? avcodec_alloc_context3(encoder) : nullptr;
  AVFrame *frame = av_frame_alloc();
  AVPacket *packet = av_packet_alloc();
  bool ok = stream && c && frame && packet;
  if (ok) {
    c->width = W;
    c->height = H;
    c->pix_fmt = v.Format;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 3;
    ok = avcodec_open2(c, encoder, nullptr) >= 0 && avcodec_parameters_from_context(stream->codecpar, c) >= 0;
    stream->time_base = c->time_base;
  }
  ok = ok && avio_open(&out->pb, file.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
  frame->format = v.Format;
  frame->width = W;
  frame->height = H;
  ok = ok && av_frame_get_buffer(frame, 0) >= 0;
  std::mt19937 rng(7);
  const auto drain = [&] {
    while (avcodec_receive_packet(c, packet) >= 0) {
      av_packet_rescale_ts(packet, c->time_base, stream->time_base);
      packet->stream_index = stream->index;
      ok = ok && av_interleaved_write_frame(out, packet) >= 0;
    }
  };
  for (int n = 0; ok && n < Frames; ++n) {
    ok = av_frame_make_writable(frame) >= 0;
    FillFrame(frame, n, rng);
    frame->pts = n;
    ok = ok && avcodec_send_frame(c, frame) >= 0;
    drain();
  }
  if (ok) {
    avcodec_send_frame(c, nullptr);
    drain();
    ok = av_write_trailer(out) >= 0;
  }
  if (out->pb)
    avio_closep(&out->pb);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  avformat_free_context(out);
  return ok;
}

bool VideosReady() {
  static const bool ready = [] {
    for (const TVideo &v : Videos)
      if (!WriteVideo(v))
        return false;
    return true;
  }();
  return ready;
}

std::uint64_t Checksum(const std::uint8_t *row, std::size_t bytes, std::uint64_t h) {
  for (std::size_t i = 0; i < bytes; ++i)
    h = (h ^ row[i]) * 1099511628211ull;
  return h;
}

std::uint64_t PictureChecksum(const Raster &r) {
  std::uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < r.Height; ++y)
    h = Checksum(r.Row(y), static_cast<std::size_t>(r.Width) * 3, h);
  return h;
}

// The peer: libavformat and libavcodec on one thread, libswscale into one RGB picture.
class TPeer {
public:
  explicit TPeer(const std::string &file) {
    if (avformat_open_input(&format_, file.c_str(), nullptr, nullptr) < 0)
      return;
    const AVCodecParameters *par = format_->streams[0]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    codec_ = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(codec_, par);
    codec_->thread_count = 1;
    ok_ = avcodec_open2(codec_, codec, nullptr) >= 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    rgb_.resize(static_cast<std::size_t>(W) * H * 3);
  }
  ~TPeer() {
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
  }
  bool Ok() const { return ok_; }

  // Decodes the next frame into the RGB picture; false at the end.
  bool Next() {
    for (;;) {
      if (avcodec_receive_frame(codec_, frame_) >= 0) {
        Convert();
        return true;
      }
      if (av_read_frame(format_, packet_) < 0)
        return false;
      avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
    }
  }
  bool SeekAndRead(int index) {
    if (av_seek_frame(format_, 0, index, AVSEEK_FLAG_BACKWARD) < 0)
      return false;
    avcodec_flush_buffers(codec_);
    while (Next())
      if (frame_->best_effort_timestamp >= index)
        return true;
    return false;
  }
  void Rewind() {
    av_seek_frame(format_, 0, 0, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(codec_);
  }
  std::uint64_t PictureChecksum() const { return Checksum(rgb_.data(), rgb_.size(), 1469598103934665603ull); }

private:
  void Convert() {
    sws_ =
        sws_getCachedContext(sws_, frame_->width, frame_->height, static_cast<AVPixelFormat>(frame_->format),
                             frame_->width, frame_->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    std::uint8_t *dst[4] = {rgb_.data(), nullptr, nullptr, nullptr};
    int stride[4] = {3 * W, 0, 0, 0};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, dst, stride);
  }

  AVFormatContext *format_ = nullptr;
  AVCodecContext *codec_ = nullptr;
  AVPacket *packet_ = nullptr;
  AVFrame *frame_ = nullptr;
  SwsContext *sws_ = nullptr;
  std::vector<std::uint8_t> rgb_;
  bool ok_ = false;
};

double Seconds(const std::function<void()> &f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both give the same picture of every frame, read in order and by random access.
bool SamePictures(const TVideo &v, const std::vector<int> &randomOrder) {
  TAviFrameSource reader;
  TPeer peer(VideoFile(v));
  if (!peer.Ok() || !AviOpen(reader, VideoFile(v)) || reader.FrameCount != Frames)
    return false;
  for (int k = 0; k < Frames; ++k)
    if (!AviReadFrame(reader, k) || !peer.Next() || PictureChecksum(reader.Bitmap) != peer.PictureChecksum())
      return false;
  for (int k : randomOrder)
    if (!AviReadFrame(reader, k) || !peer.SeekAndRead(k) || PictureChecksum(reader.Bitmap) != peer.PictureChecksum())
      return false;
  return true;
}

std::vector<int> RandomOrder() {
  std::mt19937 rng(11);
  std::vector<int> order;
  for (int i = 0; i < RandomReads; ++i)
    order.push_back(static_cast<int>(rng() % Frames));
  return order;
}

// Every frame in order (arg 1 = 0) or RandomReads reads by random access (arg 1 = 1) of
// video arg 0: rounds of ours on one core, ours on all cores and the peer, interleaved.
void BM_AviRead(benchmark::State &state) {
  const TVideo &v = Videos[state.range(0)];
  const bool random = state.range(1) != 0;
  const std::vector<int> order = RandomOrder();
  if (!VideosReady() || !SamePictures(v, order)) {
    state.SkipWithError("the videos could not be made, or ours and the peer's pictures differ");
    return;
  }
  const int allCores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<double> one, all, peer;
  std::uint64_t sink = 0;
  const auto ours = [&](int workers) {
    SetParallelWorkerCount(workers);
    TAviFrameSource reader;
    AviOpen(reader, VideoFile(v));
    return Seconds([&] {
      if (random)
        for (int k : order)
          AviReadFrame(reader, k);
      else
        for (int k = 1; k < Frames; ++k)
          AviReadFrame(reader, k);
      sink += reader.Bitmap.Row(0)[0];
    });
  };
  const auto theirs = [&] {
    TPeer p(VideoFile(v));
    p.Next(); // frame 0, as AviOpen reads it
    return Seconds([&] {
      if (random)
        for (int k : order)
          p.SeekAndRead(k);
      else
        for (int k = 1; k < Frames; ++k)
          p.Next();
      sink += p.PictureChecksum() & 1;
    });
  };
  for (auto _ : state) {
    for (int r = 0; r < Rounds; ++r) {
      one.push_back(ours(1));
      all.push_back(ours(allCores));
      peer.push_back(theirs());
    }
    state.SetIterationTime(Median(all));
  }
  SetParallelWorkerCount(0);
  benchmark::DoNotOptimize(sink);
  const double reads = random ? RandomReads : Frames - 1;
  state.counters["ours_1core_per_s"] = reads / Median(one);
  state.counters["ours_all_per_s"] = reads / Median(all);
  state.counters["peer_per_s"] = reads / Median(peer);
  // Rates: 1.0 = as fast as the peer, above is faster.
  state.counters["ours/peer_1core"] = Median(peer) / Median(one);
  state.counters["ours/peer_all"] = Median(peer) / Median(all);
  state.SetLabel(std::string(v.Name) + (random ? " random access" : " every frame"));
}

} // namespace

BENCHMARK(BM_AviRead)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"video", "random"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
