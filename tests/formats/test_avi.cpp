// The AVI reader against FFmpeg's own tools: the videos are made by ffmpeg when the suite
// starts (320 x 240, the frame number drawn into each frame), sizes and frame counts come
// from ffprobe, and every frame read is compared byte for byte with ffmpeg's decode of it.
#include "formats/Avi.h"

#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/Raster.h"
#include "formats/OpenPreview.h"

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using testing_support::ProgramOutput;
using testing_support::RunProgram;

namespace {

constexpr int Width = 320;
constexpr int Height = 240;
constexpr int Frames = 12;

using testing_support::Bytes;

// One fixture video: how ffmpeg makes it from the source, what the reader gives for it.
struct Video {
  const char *Name;
  std::vector<std::string> Encode; // ffmpeg options between input and output
  bool Indexed;                    // Indexed8 pictures (grey and palette streams)
};

const std::vector<Video> &Videos() {
  static const std::vector<Video> videos = {
      {"rgb", {"-c:v", "rawvideo", "-pix_fmt", "bgr24"}, false},
      {"palette",
       {"-vf", "split[a][b];[a]palettegen=max_colors=48[p];[b][p]paletteuse", "-c:v", "rawvideo", "-pix_fmt", "pal8"},
       true},
      {"grey", {"-c:v", "rawvideo", "-pix_fmt", "gray", "-vtag", "Y800"}, true},
      {"mjpeg", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "3"}, false},
      // 4:2:2 converts in row bands like 4:2:0; semi-planar 4:2:0 as one band.
      {"mjpeg422", {"-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-q:v", "3"}, false},
      {"nv12", {"-c:v", "rawvideo", "-pix_fmt", "nv12"}, false},
      // Inter frames: a key frame every fifth frame and B-frames, so reads must seek back.
      {"mpeg4", {"-c:v", "mpeg4", "-g", "5", "-bf", "2", "-q:v", "4"}, false},
  };
  return videos;
}

std::string Ffmpeg() {
  return "ffmpeg";
}

// The picture as packed R, G, B bytes (through the palette for Indexed8).
Bytes PictureRgb(const Raster &r) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(r.Width) * static_cast<std::size_t>(r.Height) * 3);
  for (int y = 0; y < r.Height; ++y) {
    const std::uint8_t *row = r.Row(y);
    for (int x = 0; x < r.Width; ++x) {
      if (r.Format == RasterFormat::Indexed8) {
        const std::uint32_t e = r.Palette[row[x]];
        out.push_back(static_cast<std::uint8_t>(EntryRed(e)));
        out.push_back(static_cast<std::uint8_t>(EntryGreen(e)));
        out.push_back(static_cast<std::uint8_t>(EntryBlue(e)));
      } else {
        out.insert(out.end(), row + 3 * x, row + 3 * x + 3);
      }
    }
  }
  return out;
}

// The number of pixels in which two packed RGB pictures differ.
int DifferentPixels(const Bytes &a, const Bytes &b) {
  if (a.size() != b.size())
    return -1;
  int n = 0;
  for (std::size_t i = 0; i + 2 < a.size(); i += 3)
    n += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
  return n;
}

// Slots, hooks and the recorded messages as in every file test; the videos are made once
// for the whole suite.
class AviTest : public testing_support::FileTest {
protected:
  AviTest() : FileTest("quenlith_avi_test_") {}
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing_support::TempDir>("quenlith_avi_");
    // One ffmpeg run makes the source and every video from it, a second one decodes them:
    // ffmpeg takes about half a second to start.
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const std::string source = "testsrc=size=320x240:rate=25:duration=1,drawtext=fontfile=" + font +
                               ":text='%{n}':fontsize=72:x=24:y=24:fontcolor=white:box=1:boxcolor=black";
    // Every output has its own frame limit (the source is endless).
    const std::string frames = std::to_string(Frames);
    std::vector<std::string> make = {Ffmpeg(), "-y",       "-f",       "lavfi",     "-i",
                                     source,   "-map",     "0:v",      "-frames:v", frames,
                                     "-c:v",   "rawvideo", "-pix_fmt", "bgr24",     Path("source.nut")};
    std::vector<std::string> decode = {Ffmpeg(), "-y"};
    std::vector<std::string> decoded;
    int input = 0;
    for (const Video &v : Videos()) {
      make.insert(make.end(), {"-map", "0:v", "-frames:v", frames});
      make.insert(make.end(), v.Encode.begin(), v.Encode.end());
      make.push_back(VideoFile(v));
      // ffmpeg's own decode of every frame, as packed RGB.
      decode.insert(decode.end(), {"-i", VideoFile(v)});
      decoded.insert(decoded.end(), {"-map", std::to_string(input++) + ":v", "-fps_mode", "passthrough", "-f",
                                     "rawvideo", "-pix_fmt", "rgb24", Path(std::string(v.Name) + ".rgb")});
    }
    decode.insert(decode.end(), decoded.begin(), decoded.end());
    ASSERT_EQ(RunProgram(make), 0) << "ffmpeg (Debian package ffmpeg) makes the test videos";
    ASSERT_EQ(RunProgram(decode), 0) << "ffmpeg decodes the test videos";
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string Path(const std::string &name) { return (dir_->path / name).string(); }
  static std::string VideoFile(const Video &v) { return Path(std::string(v.Name) + ".avi"); }
  // ffmpeg's frame k of a video, packed RGB.
  static Bytes OracleFrame(const Video &v, int k) {
    const Bytes all = ReadFile(Path(std::string(v.Name) + ".rgb"));
    const std::size_t frame = static_cast<std::size_t>(Width) * Height * 3;
    if (all.size() < frame * static_cast<std::size_t>(k + 1))
      return {};
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(frame * static_cast<std::size_t>(k)),
                 all.begin() + static_cast<std::ptrdiff_t>(frame * static_cast<std::size_t>(k + 1)));
  }
  // ffprobe's width, height and counted frames, "320,240,12".
  static std::string Probe(const std::string &file) {
    std::string out = ProgramOutput({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                     "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", file},
                                    Path("probe.txt"));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
      out.pop_back();
    return out;
  }

private:
  static std::unique_ptr<testing_support::TempDir> dir_;
};

std::unique_ptr<testing_support::TempDir> AviTest::dir_;

TEST_F(AviTest, SizeAndFrameCountAgreeWithFfprobe) {
  for (const Video &v : Videos()) {
    SCOPED_TRACE(v.Name);
    TAviFrameSource reader;
    ASSERT_TRUE(AviOpen(reader, VideoFile(v)));
    EXPECT_EQ(Probe(VideoFile(v)), std::to_string(reader.Bitmap.Width) + "," + std::to_string(reader.Bitmap.Height) +
                                       "," + std::to_string(reader.FrameCount));
    EXPECT_EQ(reader.Bitmap.Width, Width);
    EXPECT_EQ(reader.Bitmap.Height, Height);
    EXPECT_EQ(reader.FrameCount, Frames);
    EXPECT_EQ(reader.FrameIndex, 0);
    EXPECT_EQ(reader.FrameDurationMs, 40); // 25 frames a second
    EXPECT_EQ(reader.Bitmap.Format, v.Indexed ? RasterFormat::Indexed8 : RasterFormat::Rgb24);
    AviClose(reader);
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(AviTest, EveryFrameAgreesWithFfmpegInOrderBackwardsAndAtRandom) {
  std::vector<int> forward(Frames);
  std::iota(forward.begin(), forward.end(), 0);
  std::vector<int> backward(forward.rbegin(), forward.rend());
  std::vector<int> random;
  std::mt19937 rng(19);
  for (int i = 0; i < 3 * Frames; ++i)
    random.push_back(static_cast<int>(rng() % Frames));
  // Short hops inside one group of pictures and across its key frame.
  const std::vector<int> hops = {3, 4, 6, 5, 9, 7, 11, 10, 0, 2, 1};
  const struct {
    const char *Name;
    const std::vector<int> &Order;
  } orders[] = {{"in order", forward}, {"backwards", backward}, {"at random", random}, {"hops", hops}};

  // The pictures are converted in row bands on every core: one worker or many, the same bytes.
  for (int workers : {1, 8})
    for (const Video &v : Videos()) {
      SetParallelWorkerCount(workers);
      std::vector<Bytes> oracle;
      for (int k = 0; k < Frames; ++k)
        oracle.push_back(OracleFrame(v, k));
      for (const auto &order : orders) {
        SCOPED_TRACE(std::string(v.Name) + " " + order.Name + ", workers " + std::to_string(workers));
        TAviFrameSource reader;
        ASSERT_TRUE(AviOpen(reader, VideoFile(v)));
        for (int k : order.Order) {
          ASSERT_TRUE(AviReadFrame(reader, k)) << "frame " << k;
          ASSERT_EQ(DifferentPixels(PictureRgb(reader.Bitmap), oracle[static_cast<std::size_t>(k)]), 0)
              << "frame " << k;
        }
      }
    }
  SetParallelWorkerCount(0);
}

TEST_F(AviTest, GreyAndPaletteStreamsGiveEightBitPicturesWithTheirPalette) {
  const auto find = [](const char *name) {
    return *std::find_if(Videos().begin(), Videos().end(), [&](const Video &v) { return std::string(v.Name) == name; });
  };
  TAviFrameSource grey;
  ASSERT_TRUE(AviOpen(grey, VideoFile(find("grey"))));
  EXPECT_EQ(grey.Bitmap.Format, RasterFormat::Indexed8);
  EXPECT_EQ(grey.Bitmap.Palette, GreyPalette);
  ASSERT_TRUE(BitmapToSlot(grey.Bitmap, 1, false));
  EXPECT_EQ(SlotImage[1].PlaneCount, 1);
  EXPECT_FALSE(SlotImage[1].IsColor);

  // The palette video shows its own colours: the palette of its stream header, not grey.
  const Video &pal = find("palette");
  const Bytes file = ReadFile(VideoFile(pal));
  TAviStreamHeader header;
  ASSERT_TRUE(ParseAviStreamHeader(file.data(), file.size(), 0, header));
  EXPECT_EQ(header.BitCount, 8);
  EXPECT_GT(header.PaletteCount, 0);
  TAviFrameSource palette;
  ASSERT_TRUE(AviOpen(palette, VideoFile(pal)));
  ASSERT_EQ(palette.Bitmap.Format, RasterFormat::Indexed8);
  EXPECT_EQ(palette.Bitmap.Palette, header.Palette);
  EXPECT_NE(palette.Bitmap.Palette, GreyPalette);
  EXPECT_TRUE(IsColorBitmap(palette.Bitmap));
  ASSERT_TRUE(AviReadFrame(palette, 7));
  EXPECT_EQ(DifferentPixels(PictureRgb(palette.Bitmap), OracleFrame(pal, 7)), 0);
  ASSERT_TRUE(BitmapToSlot(palette.Bitmap, 2, false));
  EXPECT_EQ(SlotImage[2].PlaneCount, 3);
  EXPECT_TRUE(SlotImage[2].IsColor);
}

TEST_F(AviTest, NumbersOutsideTheVideoGiveFalseAndTouchNothing) {
  const Video &v = Videos().front();
  TAviFrameSource reader;
  ASSERT_TRUE(AviOpen(reader, VideoFile(v)));
  ASSERT_TRUE(AviReadFrame(reader, 5));
  const Bytes before = PictureRgb(reader.Bitmap);
  for (int index : {-1, Frames, Frames + 1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(index);
    EXPECT_FALSE(AviReadFrame(reader, index));
    EXPECT_EQ(PictureRgb(reader.Bitmap), before);
  }
  // The decoder was not moved: the next frame follows as if nothing had happened.
  ASSERT_TRUE(AviReadFrame(reader, 6));
  EXPECT_EQ(DifferentPixels(PictureRgb(reader.Bitmap), OracleFrame(v, 6)), 0);
  AviClose(reader);
  EXPECT_FALSE(AviReadFrame(reader, 0)); // closed
}

TEST_F(AviTest, FrameDurationIsScaleTimesThousandOverRateTruncated) {
  const struct {
    std::uint32_t Scale, Rate;
    int Ms;
  } cases[] = {{1, 25, 40}, {1001, 30000, 33}, {1, 30, 33}, {1, 0, 0}, {0, 25, 0}, {0xFFFFFFFFu, 1, INT32_MAX}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.Scale) + "/" + std::to_string(c.Rate));
    EXPECT_EQ(AviFrameDurationMs(c.Scale, c.Rate), c.Ms);
  }
  // A video made at 30000/1001 frames a second carries dwScale 1001, dwRate 30000.
  const std::string ntsc = Path("ntsc.avi");
  ASSERT_EQ(RunProgram({Ffmpeg(), "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30000/1001", "-frames:v", "3",
                        "-c:v", "rawvideo", "-pix_fmt", "bgr24", ntsc}),
            0);
  TAviFrameSource reader;
  ASSERT_TRUE(AviOpen(reader, ntsc));
  EXPECT_EQ(reader.FrameDurationMs, 33);
  EXPECT_EQ(reader.FrameCount, 3);
}

TEST_F(AviTest, ADroppedFrameShowsTheFrameBeforeIt) {
  // Without frame 4 and with time stamps passed through, the muxer writes an empty chunk
  // in its place.
  const std::string gap = Path("gap.avi");
  ASSERT_EQ(RunProgram({Ffmpeg(), "-y", "-i", Path("source.nut"), "-vf", "select='not(eq(n\\,4))'", "-fps_mode",
                        "passthrough", "-c:v", "rawvideo", "-pix_fmt", "bgr24", gap}),
            0);
  const Video &rgb = Videos().front();
  TAviFrameSource reader;
  ASSERT_TRUE(AviOpen(reader, gap));
  ASSERT_EQ(reader.FrameCount, Frames);
  const struct { int Index, Shows; } reads[] = {{3, 3}, {4, 3}, {5, 5}, {4, 3}, {6, 6}, {2, 2}, {4, 3}, {11, 11}};
  for (const auto &r : reads) {
    SCOPED_TRACE(r.Index);
    ASSERT_TRUE(AviReadFrame(reader, r.Index));
    EXPECT_EQ(DifferentPixels(PictureRgb(reader.Bitmap), OracleFrame(rgb, r.Shows)), 0);
  }
}

TEST_F(AviTest, FileNamesAreNeverTakenForUrlsOrProtocols) {
  const Bytes bytes = ReadFile(VideoFile(Videos().front()));
  for (const char *name : {"Mond [1] (ä ö ü) #2.avi", "pipe:0.avi", "file:x.avi", "concat:a.avi|b.avi"}) {
    SCOPED_TRACE(name);
    WriteFile(Path(name), bytes);
    TAviFrameSource reader;
    ASSERT_TRUE(AviOpen(reader, Path(name)));
    EXPECT_EQ(reader.FrameCount, Frames);
    ASSERT_TRUE(AviReadFrame(reader, 8));
    EXPECT_EQ(DifferentPixels(PictureRgb(reader.Bitmap), OracleFrame(Videos().front(), 8)), 0);
  }
  // A bare protocol name that is no file opens nothing.
  TAviFrameSource reader;
  EXPECT_FALSE(AviOpen(reader, "pipe:0"));
}

TEST_F(AviTest, BadFilesAreRefusedQuietly) {
  const std::string text = Path("notes.avi");
  WriteFile(text, Bytes{'R', 'I', 'F', 'F', ' ', 'n', 'o', ' ', 'v', 'i', 'd', 'e', 'o', '\n'});
  const std::string empty = Path("empty.avi");
  WriteFile(empty, Bytes{});
  const std::string audio = Path("audio.avi");
  ASSERT_EQ(
      RunProgram({Ffmpeg(), "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "pcm_s16le", audio}),
      0);
  // Cut inside the header list, inside the stream header, at the start of the frames and
  // inside frame 0: no frame 0, no video.
  const Bytes whole = ReadFile(VideoFile(Videos().front()));
  const std::size_t frameBytes = static_cast<std::size_t>(Width) * Height * 3;
  const std::size_t movi = static_cast<std::size_t>(
      std::search(whole.begin(), whole.end(), std::begin("movi"), std::end("movi") - 1) - whole.begin());
  ASSERT_LT(movi, whole.size());
  std::vector<std::string> files = {text, empty, audio, Path("missing.avi"), Path(".")};
  for (std::size_t cut : {std::size_t{11}, std::size_t{40}, std::size_t{150}, movi + 4, movi + 12 + frameBytes / 2}) {
    files.push_back(Path("cut" + std::to_string(cut) + ".avi"));
    WriteFile(files.back(), Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
  }
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    TAviFrameSource reader;
    EXPECT_FALSE(AviOpen(reader, file));
    EXPECT_TRUE(reader.Bitmap.Empty());
    EXPECT_FALSE(reader.Decoder);
    EXPECT_FALSE(AviReadFrame(reader, 0));
    AviClose(reader); // a second close after the failed open releases nothing twice
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(AviTest, AVideoCutShortGivesTheFramesBeforeTheCut) {
  const Video &v = Videos().front();
  const Bytes whole = ReadFile(VideoFile(v));
  const std::size_t movi = static_cast<std::size_t>(
      std::search(whole.begin(), whole.end(), std::begin("movi"), std::end("movi") - 1) - whole.begin());
  const std::size_t chunk = 8 + static_cast<std::size_t>(Width) * Height * 3;
  // Four whole frames and half of the fifth; the index at the end is lost.
  const std::string cut = Path("cut.avi");
  WriteFile(cut, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(movi + 4 + 4 * chunk + chunk / 2)));
  TAviFrameSource reader;
  ASSERT_TRUE(AviOpen(reader, cut));
  for (int k : {0, 1, 2, 3, 1, 3}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(AviReadFrame(reader, k));
    EXPECT_EQ(DifferentPixels(PictureRgb(reader.Bitmap), OracleFrame(v, k)), 0);
  }
  const Bytes last = PictureRgb(reader.Bitmap);
  for (int k : {4, 7, Frames - 1}) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(AviReadFrame(reader, k));
    EXPECT_EQ(PictureRgb(reader.Bitmap), last); // a failed read keeps the previous picture
  }
  ASSERT_TRUE(AviReadFrame(reader, 2));
  EXPECT_EQ(DifferentPixels(PictureRgb(reader.Bitmap), OracleFrame(v, 2)), 0);
}

TEST_F(AviTest, AReaderOpensAgainAndClosesAnyNumberOfTimes) {
  TAviFrameSource reader;
  AviClose(reader);
  ASSERT_TRUE(AviOpen(reader, VideoFile(Videos()[3])));
  ASSERT_TRUE(AviReadFrame(reader, 9));
  // Opening another video replaces the first one.
  ASSERT_TRUE(AviOpen(reader, VideoFile(Videos()[2])));
  EXPECT_EQ(reader.Bitmap.Format, RasterFormat::Indexed8);
  EXPECT_EQ(reader.FrameIndex, 0);
  AviClose(reader);
  AviClose(reader);
  EXPECT_TRUE(reader.Bitmap.Empty());
  EXPECT_FALSE(AviOpen(reader, Path("missing.avi")));
}

TEST_F(AviTest, TheOpenDialogPreviewsTheFirstFrame) {
  const Video &v = Videos()[3];
  TOpenPreview preview;
  AviPreviewReader = nullptr;
  EXPECT_FALSE(MakeFilePreview(VideoFile(v), preview)); // no video layer installed
  AviPreviewReader = &ReadAviFirstFrame;
  ASSERT_TRUE(MakeFilePreview(VideoFile(v), preview));
  EXPECT_EQ(preview.Width, Width);
  EXPECT_EQ(preview.Height, Height);
  EXPECT_EQ(preview.Picture.Width, Width);
  EXPECT_EQ(preview.Picture.Rgb, OracleFrame(v, 0));
  EXPECT_FALSE(MakeFilePreview(Path("missing.avi"), preview));
  AviPreviewReader = nullptr;
  EXPECT_FALSE(IsUsedSlot(1)); // no slot is taken for a video's preview
}

} // namespace
