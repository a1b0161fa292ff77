// The batch engine over the frames of an AVI video made by ffmpeg: every frame becomes a
// result ("Frame0000", "Frame0001", ...), equal to ffmpeg's own decode of that frame.
#include "batch/BatchControl.h"
#include "batch/BatchDialogRules.h"
#include "batch/BatchEngine.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "batch/ShiftLists.h"
#include "core/BatchGlobals.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/Raster.h"
#include "formats/Avi.h"
#include "formats/LoadSave.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

// Stands in for the program's window while the engine runs. Messages and open attempts go through
// pointers into the fixture, so both must be set before the engine calls the host. One reader
// lives from AviOpen to AviClose and holds the frame last decoded.
struct AviHost : TBatchHost {
  std::vector<std::string> *messages = nullptr;
  int *opened = nullptr;
  std::unique_ptr<TAviFrameSource> reader;
  void Message(const std::string &text) override { messages->push_back(text); }
  void StatusChanged() override {}
  void ProcessMessages() override {}
  // Counts the attempt before trying it, so a video that fails to open is counted too; frameCount
  // is written only on success. The namespace prefix is needed because this member hides the free
  // function of the same name.
  bool AviOpen(const std::string &fileName, int &frameCount) override {
    ++*opened;
    reader = std::make_unique<TAviFrameSource>();
    if (!quenlith::AviOpen(*reader, fileName))
      return false;
    frameCount = reader->FrameCount;
    return true;
  }
  // The order matters: without a reader nothing is decoded, and the slot is filled only after the
  // frame was read.
  bool AviReadFrame(int index, int slot) override {
    return reader && quenlith::AviReadFrame(*reader, index) && BitmapToSlot(reader->Bitmap, slot, false);
  }
  void AviClose() override {
    if (reader)
      quenlith::AviClose(*reader);
    reader.reset();
  }
};

class BatchEngineAviTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetBatchList();
    ResetBatchControl();
    ResetBatchTimerHooks();
    ShiftListLoaded = false;
    StackFileCount = 0;
    FitsSaveFormat = -32;
    auto host = std::make_unique<AviHost>();
    host->messages = &messages;
    host->opened = &opened;
    BatchEngine().SetHost(std::move(host));
    InstallBatchEngine();
  }
  void TearDown() override {
    BatchRunning = false;
    // The host points at messages and opened, so the global engine has to let go of it before the
    // fixture's members are destroyed.
    BatchEngine().SetHost(nullptr);
    BatchRunHooks().startRun = {};
    ResetBatchTimerHooks();
    ResetAllSlots();
  }
  // Step 1 carries the start file and the target. The loop calls Tick itself in place of a timer,
  // and the limit of 1000 ticks keeps a run that never finishes from hanging the test.
  void RunOver(const std::string &start, const std::string &target) {
    ResetBatchList();
    BatchSteps[1].Values[0] = start;
    BatchSteps[1].Values[1] = target;
    BatchStepCount = 1;
    // parent_path drops the trailing separator, so it is put back.
    StartFolder = fs::path(start).parent_path().string() + "/";
    NormalizeTargetFolder(target, TargetFolder);
    CurrentInputName = start;
    BatchEngine().PrepareRun();
    StartBatchRun();
    for (int i = 0; i < 1000 && BatchRunning && BatchTimerEnabled(); ++i)
      BatchEngine().Tick();
  }
  testing_support::TempDir dir{"batch_engine_avi_"};
  std::vector<std::string> messages;
  int opened = 0;
};

TEST_F(BatchEngineAviTest, EveryFrameIsConvertedLikeFfmpegDecodesIt) {
  const int w = 24, h = 16, frames = 6;
  const std::string video = (dir.path / "clip (1).avi").string();
  const std::string raw = (dir.path / "frames.raw").string();
  ASSERT_EQ(testing_support::RunProgram({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc=size=24x16:rate=5", "-frames:v",
                                         std::to_string(frames), "-c:v", "rawvideo", "-pix_fmt", "gray", "-vtag",
                                         "Y800", video}),
            0)
      << "ffmpeg (Debian package ffmpeg) makes the video";
  ASSERT_EQ(testing_support::RunProgram({"ffmpeg", "-y", "-i", video, "-f", "rawvideo", "-pix_fmt", "gray", raw}), 0);
  std::ifstream in(raw, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 24 * 16 * 6 = 2304 bytes, one per gray pixel.
  ASSERT_EQ(bytes.size(), static_cast<size_t>(w * h * frames));

  RunOver(video, (dir.path / "f.fit").string());
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(BatchEngine().BatchFileCounter, frames);
  EXPECT_FALSE(BatchAviInput) << "the reader is released at the end";
  for (int k = 0; k < frames; ++k) {
    SCOPED_TRACE(k);
    char name[32];
    // Frames count from 0 but result files from 1: k = 0 is f_0001.fit, k = 5 is f_0006.fit.
    std::snprintf(name, sizeof name, "f_%04d.fit", k + 1);
    ASSERT_TRUE(LoadImageFile(41, (dir.path / name).string()));
    const FIT &img = SlotImage[41];
    ASSERT_EQ(img.Width, w);
    ASSERT_EQ(img.Height, h);
    int differing = 0;
    for (int i = 0; i < w * h; ++i)
      differing += img.Planes[1][static_cast<size_t>(i)] != bytes[static_cast<size_t>(k * w * h + i)];
    EXPECT_EQ(differing, 0);
    FreeSlot(41);
  }
  EXPECT_FALSE(fs::exists(dir.path / "f_0007.fit"));
}

TEST_F(BatchEngineAviTest, VideoThatDoesNotOpenEndsTheRun) {
  // The literal is split after \x00 because the A of AVI is a hex digit and would otherwise be
  // read as part of the escape.
  testing_support::WriteBytes(dir.path / "bad.avi", "RIFF\x10\x00\x00\x00"
                                                    "AVI LIST");
  RunOver((dir.path / "bad.avi").string(), (dir.path / "f.fit").string());
  EXPECT_FALSE(BatchRunning);
  EXPECT_EQ(BatchStatus.StatusLine, "Abbruch!");
  EXPECT_FALSE(fs::exists(dir.path / "f_0001.fit"));
  EXPECT_EQ(CountImages(), 0);
}

} // namespace
