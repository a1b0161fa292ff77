// Shift lists: writing and reading a multipoint list of 1,000 files with 256 points each
// (about 22 MB) beside a plain snprintf / strtod loop over the same numbers and file. One
// core; both sides are checked to give the same text and values first.
#include "BenchSupport.h"

#include "batch/ShiftLists.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// Every file gets the same number of points: 1,000 x 256 points x 4 coordinates plus 1,000 quality
// values make 1,025,000 numbers.
constexpr int Files = 1000, Points = 256;

// Fills the global list that both benchmarks and the peer functions read. The file count alone
// decides whether it is already there.
void MakeList() {
  if (ShiftListCount == Files)
    return;
  // The fixed seed repeats the same numbers in each run, so a list file kept from an earlier run
  // can still match.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-4000.0f, 4000.0f);
  ShiftListCount = StackFileCount = Files;
  ShiftListMarkCount = 3;
  StackFileList.clear();
  ImageQuality.clear();
  ShiftPoints.assign(Files, {});
  for (int i = 0; i < Files; ++i) {
    StackFileList.push_back("/daten/serie/bild" + std::to_string(1000 + i) + ".fit");
    ImageQuality.push_back(u(rng));
    for (int k = 0; k < Points; ++k)
      ShiftPoints[static_cast<std::size_t>(i)].push_back({u(rng), u(rng), u(rng), u(rng)});
  }
}

// The same text with snprintf alone.
std::string PeerText() {
  std::string out;
  char buf[64];
  const auto line = [&](const char *s) {
    out += s;
    out += "\r\n";
  };
  std::snprintf(buf, sizeof buf, "%d", Files);
  line(buf);
  // The same number that MakeList puts into ShiftListMarkCount.
  line("3");
  for (int i = 0; i < Files; ++i) {
    line(StackFileList[static_cast<std::size_t>(i)].c_str());
    std::snprintf(buf, sizeof buf, "%d", Points);
    line(buf);
    for (const TShiftPoint &p : ShiftPoints[static_cast<std::size_t>(i)]) {
      // A value such as -1.2345678901234E+03 takes 20 characters; padding to 22 puts the second
      // number at offset 22, where PeerRead's fixed columns expect it.
      std::snprintf(buf, sizeof buf, "%-22.13E%.13E", double(p.RefX), double(p.ImageX));
      line(buf);
      std::snprintf(buf, sizeof buf, "%-22.13E%.13E", double(p.RefY), double(p.ImageY));
      line(buf);
    }
    std::snprintf(buf, sizeof buf, "%.13E", double(ImageQuality[static_cast<std::size_t>(i)]));
    line(buf);
  }
  return out;
}

bool PeerWrite(const std::string &name) {
  const std::string text = PeerText();
  std::FILE *f = std::fopen(name.c_str(), "wb");
  if (!f)
    return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closing comes first in the condition, so the file is closed even after a short write, and a
  // failed final flush also counts as failure.
  return std::fclose(f) == 0 && ok;
}

// Reads the file with fgets and strtod by the same columns; the sum of all values.
bool PeerRead(const std::string &name, double &sum) {
  std::FILE *f = std::fopen(name.c_str(), "rb");
  if (!f)
    return false;
  char line[4300];
  sum = 0;
  const auto next = [&] { return std::fgets(line, sizeof line, f) != nullptr; };
  bool ok = next();
  const int n = std::atoi(line);
  ok = ok && next();
  for (int i = 0; ok && i < n; ++i) {
    // Skips the file name and stops at the line with the point count.
    ok = next() && next();
    const int k = std::atoi(line);
    // Each point takes two lines, X then Y, so 256 points mean 512 lines.
    for (int j = 0; ok && j < 2 * k; ++j) {
      ok = next();
      char field[22];
      std::memcpy(field, line, 21);
      field[21] = 0;
      // Narrowing to float brings back the stored value, since 14 significant digits are more than
      // a float needs.
      sum += static_cast<float>(std::strtod(field, nullptr));
      sum += static_cast<float>(std::strtod(line + 21, nullptr));
    }
    ok = ok && next();
    sum += static_cast<float>(std::strtod(line, nullptr));
  }
  std::fclose(f);
  return ok;
}

// Adds in double because BM_ReadShiftList compares this total with PeerRead's for exact equality,
// although the two group their additions differently.
double OurSum() {
  double sum = 0;
  for (int i = 0; i < ShiftListCount; ++i) {
    for (const TShiftPoint &p : ShiftPoints[static_cast<std::size_t>(i)])
      sum += double(p.RefX) + double(p.ImageX) + double(p.RefY) + double(p.ImageY);
    sum += ImageQuality[static_cast<std::size_t>(i)];
  }
  return sum;
}

void BM_WriteShiftList(benchmark::State &state) {
  MakeList();
  const std::string ours = BenchFile("ours.qvl"), peer = BenchFile("peer.qvl");
  std::string text;
  if (!ShiftListText("", text) || text != PeerText()) {
    state.SkipWithError("the texts differ");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        std::string used;
        // A list reported under another name than the requested one counts as a failed run.
        return WriteShiftList(ours, "", &used) && used == ours;
      },
      [&] { return PeerWrite(peer); },
      [&] {
        std::error_code ec;
        std::filesystem::remove(ours, ec);
      });
}
BENCHMARK(BM_WriteShiftList)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReadShiftList(benchmark::State &state) {
  MakeList();
  const std::string name = BenchFile("read.qvl");
  // An existing file is reused; the sums below would expose different values.
  if (!std::filesystem::exists(name) && !WriteShiftList(name, "")) {
    state.SkipWithError("no list");
    return;
  }
  double peerSum = 0;
  // The order matters: OurSum runs last and adds up the global list as it stands after
  // ReadShiftList.
  if (!ReadShiftList(name).Loaded || !PeerRead(name, peerSum) || peerSum != OurSum()) {
    state.SkipWithError("the values differ");
    return;
  }
  RunBesidePeer(
      state, [&] { return ReadShiftList(name).Loaded; }, [&] { return PeerRead(name, peerSum); });
}
BENCHMARK(BM_ReadShiftList)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
