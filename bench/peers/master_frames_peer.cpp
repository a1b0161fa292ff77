// Master-frame creation: the counted mean ("Mitteln") of 10 16-bit FITS darks of 4656 x 3520,
// loading included, beside a plain peer doing the same work: cfitsio reads each file as
// floats and OpenCV adds the valid samples (cv::add with a mask) and counts them, then
// divides. One core and all cores. The outputs are compared pixel for pixel before timing.
// A second row times the whole run behind "&Erstellen" (dark noise, mean, CCD-TEMP, save)
// alone. QUENLITH_BENCH_MASTER_SIZE=WxH takes smaller frames for a quick run.
#include "../BenchSupport.h"

#include "batch/MasterFrames.h"
#include "core/BatchGlobals.h"
#include "core/FitsHeader.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "formats/Fits.h"

#include <fitsio.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int Frames = 10;
constexpr int Result = 1;

struct TSize {
  int W = 4656, H = 3520;
};

TSize FrameSize() {
  TSize s;
  if (const char *e = std::getenv("QUENLITH_BENCH_MASTER_SIZE"))
    std::sscanf(e, "%dx%d", &s.W, &s.H);
  return s;
}

std::filesystem::path Folder() {
  return std::filesystem::temp_directory_path() / "quenlith_bench_masters";
}

// Ten darks on disk, written once: bias, a gradient, noise and hot pixels, CCD-TEMP.
const std::vector<std::string> &DarkFiles() {
  static const std::vector<std::string> files = [] {
    const TSize s = FrameSize();
    std::filesystem::create_directories(Folder());
    std::vector<std::string> names;
    ResetAllSlots();
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0, 12);
    std::uniform_int_distribution<int> hot(0, s.W * s.H - 1);
    for (int f = 0; f < Frames; ++f) {
      FIT &img = SlotImage[2];
      img = FIT{};
      img.Width = s.W;
      img.Height = s.H;
      img.PlaneCount = 1;
      Plane &p = img.Planes[1];
      p.resize(static_cast<std::size_t>(s.W) * s.H);
      for (int y = 0; y < s.H; ++y)
        for (int x = 0; x < s.W; ++x)
          p[static_cast<std::size_t>(y) * s.W + x] = std::nearbyint(1000.0f + 0.01f * x + noise(rng));
      for (int k = 0; k < 2000; ++k)
        p[static_cast<std::size_t>(hot(rng))] = 60000.0f;
      SlotUsed[2] = true;
      CreateBasicHeader(2);
      SetHeaderValue(2, "CCD-TEMP", "", -10.0 - 0.1 * f, true, false, false);
      const std::string name = (Folder() / ("dark_" + std::to_string(f) + ".fit")).string();
      if (!SaveFits(2, 16, name, false, false))
        std::fprintf(stderr, "could not write %s\n", name.c_str());
      names.push_back(name);
      FreeSlot(2);
    }
    return names;
  }();
  return files;
}

// The peer: cfitsio reads, OpenCV sums the valid samples and counts them.
bool PeerMean(const std::vector<std::string> &files, cv::Mat &out) {
  cv::Mat sum, count, frame, valid;
  for (const std::string &name : files) {
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {0, 0};
    int naxis = 0;
    if (fits_open_file(&f, name.c_str(), READONLY, &status) != 0)
      return false;
    fits_get_img_dim(f, &naxis, &status);
    fits_get_img_size(f, 2, naxes, &status);
    frame.create(static_cast<int>(naxes[1]), static_cast<int>(naxes[0]), CV_32F);
    float nulval = -1e11f;
    int anynul = 0;
    fits_read_img(f, TFLOAT, 1, naxes[0] * naxes[1], &nulval, frame.ptr<float>(), &anynul, &status);
    fits_close_file(f, &status);
    if (status != 0)
      return false;
    cv::compare(frame, -1e9, valid, cv::CMP_GT);
    if (sum.empty()) {
      sum = cv::Mat::zeros(frame.size(), CV_32F);
      count = cv::Mat::zeros(frame.size(), CV_32F);
    }
    cv::add(sum, frame, sum, valid);
    cv::add(count, cv::Scalar(1), count, valid);
  }
  cv::divide(sum, cv::max(count, 1.0f), out);
  return true;
}

// FITS rows run bottom-up unless "Fits umdrehen" says the first is the top; the peer reads
// file order, so ours is compared in file order.
double LargestDifference(const cv::Mat &peer) {
  const FIT &img = SlotImage[Result];
  const bool topDown = OptionFlags[OptionFitsFlipRows] != 0;
  double worst = 0;
  for (int y = 0; y < img.Height; ++y) {
    const int row = topDown ? y : img.Height - 1 - y;
    const float *a = img.Planes[1].data() + static_cast<std::size_t>(row) * img.Width;
    const float *b = peer.ptr<float>(y);
    for (int x = 0; x < img.Width; ++x)
      worst = std::max(worst, static_cast<double>(std::fabs(a[x] - b[x])));
  }
  return worst;
}

void BM_MasterCountedMean(benchmark::State &state) {
  const std::vector<std::string> &files = DarkFiles();
  Workers workers(state.range(0));
  cv::setNumThreads(state.range(0) == 1 ? 1 : -1);
  cv::Mat peer;
  const auto ours = [&] {
    FreeSlot(Result);
    return CountedMeanOfFiles(files, Result, true, -1) == Frames;
  };
  const auto runPeer = [&] { return PeerMean(files, peer); };
  if (!ours() || !runPeer()) {
    state.SkipWithError("a task failed");
    return;
  }
  const double diff = LargestDifference(peer);
  if (diff > 0) {
    state.SkipWithError(("outputs differ by " + std::to_string(diff)).c_str());
    return;
  }
  RunBesidePeer(state, ours, runPeer);
  const TSize s = FrameSize();
  state.SetBytesProcessed(state.iterations() * Frames * static_cast<std::int64_t>(s.W) * s.H * 2);
}

// The whole run of "&Erstellen" for the ten darks: noise of the first pair, counted mean,
// CCD-TEMP, MasterDarkRms and the 32-bit float save.
void BM_MasterDarkRun(benchmark::State &state) {
  const std::vector<std::string> &files = DarkFiles();
  Workers workers(state.range(0));
  FitsSaveFormat = -32;
  TMasterLists lists;
  lists.Darks = files;
  const std::filesystem::path target = Folder() / "Masterdark.fit";
  for (auto _ : state) {
    std::filesystem::remove(target);
    MasterFileName[0] = target.string();
    if (!CreateMasterFrames(lists) || BatchStop || !std::filesystem::exists(target)) {
      state.SkipWithError("the run failed");
      return;
    }
  }
}

} // namespace

BENCHMARK(BM_MasterCountedMean)->ArgName("cores")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MasterDarkRun)->ArgName("cores")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
