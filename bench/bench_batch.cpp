// Batch lists and batch input: the step script of 256 steps written and read back, the
// walk over a numbered series with gaps, and the listing of a folder, each beside the
// plain loop that does the least of the same work (one core: these are sequential).
#include "BenchSupport.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "batch/BatchText.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quenlith::bench {
namespace {

// 256 steps cycling through kinds with one, three and four numeric parameters.
void MakeStepList() {
  ResetBatchList();
  GrowStepList(MaxBatchSteps);
  constexpr int codes[] = {4, 17, 1, 39, 9, 40};
  BatchSteps[1].Values = {"/daten/serie/m31_0001.fit", "summe.fit", "", ""};
  for (int n = 2; n <= MaxBatchSteps; ++n) {
    const int code = codes[n % 6];
    bmenuitem s = CatalogueEntry(code);
    for (std::size_t k = 0; k < 4; ++k)
      if (!s.Captions[k].empty())
        s.Values[k] = std::to_string(n) + "." + std::to_string(k + 1) + "25";
    BatchSteps[static_cast<std::size_t>(n)] = s;
    BatchStepCodes[static_cast<std::size_t>(n)] = code;
  }
  BatchStepCount = MaxBatchSteps;
}

// The peer: the same lines formatted with snprintf, their numbers read back with strtod.
struct TPlainScript {
  std::vector<std::string> Lines;
  double Sum = 0;
  void Run() {
    Lines.clear();
    char buf[512];
    const std::vector<std::string> upper = [] {
      std::vector<std::string> u;
      for (int c = 0; c <= StepCodeCount; ++c)
        u.push_back(AsciiUpper(CatalogueEntry(c).Name));
      return u;
    }();
    for (int n = 1; n <= BatchStepCount; ++n) {
      const bmenuitem &s = BatchSteps[static_cast<std::size_t>(n)];
      const int code = n == 1 ? 0 : BatchStepCodes[static_cast<std::size_t>(n)];
      std::snprintf(buf, sizeof buf, "%d. %s", n, upper[static_cast<std::size_t>(code)].c_str());
      Lines.emplace_back(buf);
      for (std::size_t k = 0; k < 4; ++k)
        if (!s.Captions[k].empty()) {
          std::snprintf(buf, sizeof buf, "%s   %s", s.Captions[k].c_str(), s.Values[k].c_str());
          Lines.emplace_back(buf);
        }
      if (!s.Option.empty())
        Lines.push_back(s.Option);
      Lines.emplace_back();
    }
    Sum = 0;
    for (const std::string &line : Lines) {
      const std::size_t gap = line.find("   ");
      if (gap != std::string::npos)
        Sum += std::strtod(line.c_str() + gap + 3, nullptr);
    }
  }
};

void BM_StepScriptWriteAndRead(benchmark::State &state) {
  MakeStepList();
  TPlainScript plain;
  plain.Run();
  WriteStepScript();
  if (StepScript != plain.Lines) {
    state.SkipWithError("the plain loop writes other lines");
    return;
  }
  RunBesidePeer(
      state,
      [] {
        WriteStepScript();
        ParseStepScript();
        return BatchStepCount == MaxBatchSteps;
      },
      [&plain] {
        plain.Run();
        benchmark::DoNotOptimize(plain.Sum);
        return !plain.Lines.empty();
      });
}
BENCHMARK(BM_StepScriptWriteAndRead)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 1,000 files among 10,000 numbers (every tenth exists), the missing ones skipped.
constexpr int SeriesNumbers = 10000;
constexpr int SeriesStep = 10;

std::string SeriesName(const std::string &folder, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "img_%05d.fit", i);
  return folder + buf;
}

const std::string &SeriesFolder() {
  static const std::string folder = [] {
    const std::string f = BenchFile("series") + "/";
    std::filesystem::create_directories(f);
    for (int i = 0; i < SeriesNumbers; i += SeriesStep)
      std::ofstream(SeriesName(f, i)) << "x";
    return f;
  }();
  return folder;
}

void BM_SeriesWalk(benchmark::State &state) {
  const std::string &folder = SeriesFolder();
  ResetBatchList(); // step 1 skips missing files
  BatchAviInput = false;
  ShiftListLoaded = false;
  int lastTried = 0;
  auto ours = [&] {
    CurrentInputName = SeriesName(folder, 0);
    int found = 0, pos = 1, shift = 0;
    for (;;) {
      std::string next;
      NextInputFile(pos, shift, next);
      if (next.empty())
        break;
      CurrentInputName = next;
      ++found;
    }
    return found;
  };
  // The walk tries every number after the last file until its tries are used up.
  lastTried = (SeriesNumbers - SeriesStep) + SeriesTries;
  int peerFound = 0;
  auto peer = [&] {
    peerFound = 0;
    struct stat st;
    for (int i = 1; i <= lastTried; ++i)
      if (::stat(SeriesName(folder, i).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        ++peerFound;
    return peerFound;
  };
  if (ours() != peer() || peerFound != SeriesNumbers / SeriesStep - 1) {
    state.SkipWithError("the walks find different files");
    return;
  }
  RunBesidePeer(
      state, [&] { return ours() > 0; }, [&] { return peer() > 0; });
}
BENCHMARK(BM_SeriesWalk)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int FolderFiles = 20000;

const std::string &ListingFolder() {
  static const std::string folder = [] {
    const std::string f = BenchFile("listing") + "/";
    std::filesystem::create_directories(f);
    // Made in a scrambled order, so that the directory's own order is no sorted one.
    for (int i = 0; i < FolderFiles; ++i)
      std::ofstream(SeriesName(f, static_cast<int>((i * 7919L) % FolderFiles)));
    return f;
  }();
  return folder;
}

void BM_FolderListing(benchmark::State &state) {
  const std::string &folder = ListingFolder();
  std::vector<std::string> ourNames, peerNames;
  auto ours = [&] {
    ourNames = ListFolderImageFiles(folder, "", "", 100000);
    return ourNames.size() == FolderFiles;
  };
  auto peer = [&] {
    peerNames.clear();
    for (const auto &e : std::filesystem::directory_iterator(folder))
      if (e.is_regular_file())
        peerNames.push_back(e.path().filename().string());
    std::sort(peerNames.begin(), peerNames.end());
    return peerNames.size() == FolderFiles;
  };
  if (!ours() || !peer() || ourNames != peerNames) {
    state.SkipWithError("the listings differ");
    return;
  }
  RunBesidePeer(state, ours, peer);
}
BENCHMARK(BM_FolderListing)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quenlith::bench
