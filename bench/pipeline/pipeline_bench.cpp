// The whole pipeline beside Siril 1.0.6: masters from bias, dark and flat frames, the lights
// calibrated (dark with hot-pixel repair, flat), registered on stars and combined by sigma
// clipping. Both run headless on the same generated frames (PipelineRun.h); each phase is
// timed with its peak memory, and both stacks are measured with our star fit (median FWHM of
// known stars) and noise estimate (central half).
//
// Siril runs one script per phase (siril-cli -s), its start included in its time; its peak
// memory is the phase process's, read by a small process of its own between us and Siril (a
// child started straight from this process would report our own peak: Linux hands the
// parent's high-water mark to the child at its exec). Ours runs in this process: the phase's
// peak resident size (VmHWM, reset before each phase).
//
// The night (--night): "dither" (sub-pixel dithers, no rotation) or "rotated" (a field
// rotation growing to 2 degrees), both with cosmic-ray hits (some beside the marked stars),
// hot pixels, flats of levels 1 % apart, a satellite trail and noise; "clean" is the night
// without them; "fixed-accidents" is the dither night with thin cloud, a trail beside a
// marked star, a re-pointing, a light cut off and a meridian flip at fixed places
// (AccidentNight), which our run registers with two marks and once more with multipoint
// marks; "accidents" draws its accidents from the seed (RandomAccidentNight: meridian flips
// of 178-180 degrees, re-pointings, thin cloud, trails across marks, hits and hot pixels
// beside marks, a faint or saturated mark, focus drift on a flat or curved field, a vertical
// scale change) and, after the phases of its first seed, runs every night of --seeds over
// every road of the registration (PipelineRoads.h: one mark, two marks, multipoint with 4 and
// 8 marks, centroid and "Kreuzkorrelation", one and two registering steps, "Add" and
// "Sigma"; ours only): per light its placement against the truth or the lines that name it
// and its verdict, per run a line ROADRUN, and at the end per road a line ROAD with the
// counts over the seeds (stacked off without a line, named in the stack, good light lost,
// reason false). Besides the times it prints
// each stack's flatness (background minus a fitted plane, central 80 %, rms in % of the sky)
// and for each light its registration error against the known motions (largest over the
// central 80 % of the field) or the status line that left it out: ours from the transform the
// run used for the light, Siril's from the stars of its registered light. The line LIGHTS
// says of each run of ours whether every light lies within 0.1 px of the truth or was left
// out with a line naming its file. Our step-10 run registers while it loads the files and
// combines at the end; the combining time is its own row, the rest of the run is
// "registration". Siril writes resampled files in its registration instead. Each phase of
// Siril's runs right beside ours (the order alternating from round to round), so that both
// meet about the same load of the machine; with several rounds the medians are printed.
//
//   pipeline_bench --folder DIR [--size WxH] [--lights N] [--frames N] [--cores all|N]
//                  [--night dither|rotated|clean|accidents|fixed-accidents|KIND] [--seeds LIST]
//                  [--roads all|none|TEXT] [--describe] [--repeat N] [--no-siril] [--keep]
//                  [--breakdown]
// KIND: a night drawn from the seed as "accidents" with what real optics and cameras add
// (RealNight: distortion, rotator, mosaic, hot-pixels, block-hits, sparse, and the real frames
// ccd-frame and hubble, whose own size is the night's); its roads are swept as those of
// "accidents", and judged by the strict rules too (PipelineRoads.h).
// --seeds (or --seed): the nights' seeds, "7", "1-5" or "3,8,11"; without it, or "random" or
// "random:N", one or N fresh seeds drawn and printed (nights other than "accidents" and the
// kinds take the first); --roads: the roads whose name holds TEXT ("2 marks", "xcorr",
// "14+10", "Add"...; several separated by "|"), "none" none; --describe: what befalls each
// light of each seed's night, nothing run.
// --cores N: this process and Siril are pinned to N processors (Siril with "setcpu N", we
// with N workers). The frames are written once into DIR/raw-NIGHT and kept for the next run of
// the same shape; the results go into DIR/ours and DIR/siril, removed at the end unless --keep.
// --breakdown: where the time of our calibration of one light goes, piece by piece.
// --vouch-cost: what the vouching of one multipoint light costs on one core at --size (no
// folder, no night; VouchCost.h), e.g. --size 9504x6336 for 60 MP.
#include "PipelineRoads.h"
#include "VouchCost.h"

#include "core/Histogram.h"
#include "measure/DarkFlat.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <numeric>
#include <sstream>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

struct TPhase {
  std::string Name;
  double OursSeconds = -1, SirilSeconds = -1;
  double OursPeakMb = -1, SirilPeakMb = -1;
};

double Seconds(const std::function<void()> &work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The peak resident size of this process since the last reset, in MB.
void ResetPeakMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double PeakMemoryMb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

// Siril on a script in folder; false when it did not end with status 0. seconds and peakMb
// of the process.
bool RunSiril(const fs::path &folder, const std::string &phase, const std::string &commands, int cpus, double &seconds,
              double &peakMb) {
  const fs::path script = folder / (phase + ".ssf");
  std::ofstream(script) << "requires 1.0.0\ncd \"" << folder.string() << "\"\n"
                        << (cpus > 0 ? "setcpu " + std::to_string(cpus) + "\n" : "") << commands << "\n";
  // This program again as the small parent that waits for Siril (main's --child-rusage).
  const std::string rusageFile = (folder / (phase + ".rusage")).string();
  std::vector<std::string> args = {"pipeline_bench", "--child-rusage", rusageFile, "siril-cli", "-s", script.string()};
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = (folder / (phase + ".log")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int status = 0;
  rusage usage{};
  bool ok = false;
  seconds = Seconds([&] {
    ok = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), ::environ) == 0 &&
         wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
  posix_spawn_file_actions_destroy(&actions);
  peakMb = -1;
  long maxKb = -1;
  if (std::ifstream(rusageFile) >> maxKb && maxKb > 0)
    peakMb = static_cast<double>(maxKb) / 1024.0;
  // Siril 1.0 ends a failed script with status 0: its log says so.
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().find("Script execution failed") != std::string::npos)
    ok = false;
  if (!ok)
    std::fprintf(stderr, "Siril's %s phase failed, see %s\n", phase.c_str(), log.c_str());
  return ok;
}

// Siril's folder: links to the frames, where its scripts write their files.
void PrepareSirilFolder(const fs::path &raw, const fs::path &folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto &e : fs::directory_iterator(raw))
    fs::create_symlink(e.path(), folder / e.path().filename());
}

// Siril's phase i (0 masters, 1 calibration, 2 registration, 3 stacking).
bool SirilPhase(const fs::path &folder, int i, int cpus, TPhase &phase) {
  static const char *const scripts[4] = {
      "stack bias_ rej s 3 3 -nonorm -out=master_bias\n"
      "preprocess flat_ -bias=master_bias\n"
      "stack pp_flat_ rej s 3 3 -norm=mul -out=master_flat\n"
      "stack dark_ rej s 3 3 -nonorm -out=master_dark",
      "preprocess light_ -dark=master_dark -flat=master_flat -cc=dark 3 3",
      "register pp_light_",
      "stack r_pp_light_ rej s 3 3 -norm=addscale -out=siril_stack",
  };
  return RunSiril(folder, "phase" + std::to_string(i + 1), scripts[i], cpus, phase.SirilSeconds, phase.SirilPeakMb);
}

// Seconds per step of our two batch runs (RunStepSeconds).
std::vector<double> calibrationSteps, stackSteps;

// Our phase group g: 0 masters, 1 calibration, 2 the step-10 run (registration and stacking).
bool OurPhases(int g, const TPipelineTruth &t, const fs::path &raw, const fs::path &folder, std::vector<TPhase> &phases,
               int &stackSlot) {
  bool ok = true;
  ResetPeakMemory();
  if (g == 0) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    phases[0].OursSeconds = Seconds([&] { ok = OurMasters(t, raw, folder); });
    phases[0].OursPeakMb = PeakMemoryMb();
  } else if (g == 1) {
    phases[1].OursSeconds = Seconds([&] { ok = OurCalibration(t, raw, folder); });
    phases[1].OursPeakMb = PeakMemoryMb();
    calibrationSteps = RunStepSeconds;
  } else {
    if (stackSlot > 0)
      FreeSlot(stackSlot);
    const double run = Seconds([&] { stackSlot = OurStack(t, folder); });
    stackSteps = RunStepSeconds;
    const double peak = PeakMemoryMb();
    phases[2].OursSeconds = run - CombineTimes.Total;
    phases[3].OursSeconds = CombineTimes.Total;
    phases[2].OursPeakMb = phases[3].OursPeakMb = peak;
    // On a night with accidents a run that stacks no more than its reference is a finding
    // (the lights' lines say why), not a failure of the benchmark.
    ok = stackSlot > 0 || t.Shape.RandomAccidents;
    if (stackSlot <= 0 && t.Shape.RandomAccidents)
      std::printf("note: our two-mark run made no stack (fewer than two lights registered)\n");
  }
  return ok;
}

// One round: each phase of Siril's and ours back to back (who goes first given), so that
// both meet about the same load of the machine.
void RunRound(bool sirilFirst, const TPipelineTruth &t, const fs::path &raw, const fs::path &folder, int sirilCpus,
              std::vector<TPhase> &phases, bool &sirilOk, bool &oursOk, int &stackSlot) {
  const fs::path sirilFolder = folder / "siril", ourFolder = folder / "ours";
  if (sirilOk)
    PrepareSirilFolder(raw, sirilFolder);
  const std::vector<std::vector<int>> groups = {{0}, {1}, {2, 3}};
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto siril = [&] {
      for (int i : groups[g])
        sirilOk = sirilOk && SirilPhase(sirilFolder, i, sirilCpus, phases[static_cast<std::size_t>(i)]);
    };
    const auto ours = [&] { oursOk = oursOk && OurPhases(static_cast<int>(g), t, raw, ourFolder, phases, stackSlot); };
    if (sirilFirst) {
      siril();
      ours();
    } else {
      ours();
      siril();
    }
  }
}

std::string Cell(double v, const char *format) {
  if (v < 0)
    return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

double Median(std::vector<double> v) {
  if (v.empty())
    return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// The phases of every round: medians of the times, ratios and peaks (one round: its figures).
void PrintPhases(const std::vector<std::vector<TPhase>> &rounds, const std::string &cores) {
  std::vector<std::vector<TPhase>> rows = rounds;
  for (std::vector<TPhase> &round : rows) {
    TPhase total{"total", 0, 0, 0, 0};
    for (const TPhase &p : round) {
      total.OursSeconds = p.OursSeconds < 0 || total.OursSeconds < 0 ? -1 : total.OursSeconds + p.OursSeconds;
      total.SirilSeconds = p.SirilSeconds < 0 || total.SirilSeconds < 0 ? -1 : total.SirilSeconds + p.SirilSeconds;
      total.OursPeakMb = std::max(total.OursPeakMb, p.OursPeakMb);
      total.SirilPeakMb = std::max(total.SirilPeakMb, p.SirilPeakMb);
    }
    round.push_back(total);
  }
  std::printf("\nPhases on %s (seconds; peak resident MB; medians over rounds: %zu):\n", cores.c_str(), rows.size());
  std::printf("  %-14s %9s %9s %10s %10s %10s\n", "phase", "ours", "siril", "ours/siril", "ours MB", "siril MB");
  double totalRatio = -1, oursTotal = -1, sirilTotal = -1;
  for (std::size_t i = 0; i < rows[0].size(); ++i) {
    std::vector<double> ours, siril, ratio, oursMb, sirilMb;
    for (const std::vector<TPhase> &round : rows) {
      const TPhase &p = round[i];
      if (p.OursSeconds >= 0)
        ours.push_back(p.OursSeconds);
      if (p.SirilSeconds >= 0)
        siril.push_back(p.SirilSeconds);
      if (p.OursSeconds >= 0 && p.SirilSeconds > 0)
        ratio.push_back(p.OursSeconds / p.SirilSeconds);
      oursMb.push_back(p.OursPeakMb);
      sirilMb.push_back(p.SirilPeakMb);
    }
    std::printf("  %-14s %9s %9s %10s %10s %10s\n", rows[0][i].Name.c_str(), Cell(Median(ours), "%.2f").c_str(),
                Cell(Median(siril), "%.2f").c_str(), Cell(Median(ratio), "%.3f").c_str(),
                Cell(Median(oursMb), "%.0f").c_str(), Cell(Median(sirilMb), "%.0f").c_str());
    if (i + 1 == rows[0].size()) {
      totalRatio = Median(ratio);
      oursTotal = Median(ours);
      sirilTotal = Median(siril);
    }
  }
  if (totalRatio > 0)
    std::printf("PIPELINE cores=%s ours/siril=%.3f ours_s=%.2f siril_s=%.2f\n", cores.c_str(), totalRatio, oursTotal,
                sirilTotal);
}

// Where a calibrated light's time goes: every piece of the calibration run alone on light 1
// (best of three), in milliseconds.
void PrintCalibrationBreakdown(const fs::path &raw, const fs::path &out, int lights) {
  const int dark = FindFreeSlot();
  const int flat = dark + 1, light = dark + 2, work = dark + 3;
  if (dark < 1 || !LoadImageFile(dark, (out / "Masterdark.fit").string()) ||
      !LoadImageFile(flat, (out / "Masterflat.fit").string()))
    return;
  const bool scale = CatalogueEntry(11).Flags > 0;
  const auto best = [](const std::function<void()> &prepare, const std::function<void()> &work) {
    double t = 1e30;
    for (int i = 0; i < 3; ++i) {
      prepare();
      t = std::min(t, Seconds(work));
    }
    return 1e3 * t;
  };
  const auto fresh = [&] {
    FreeSlot(work);
    CopySlot(light, work);
  };
  const double load = best([&] { FreeSlot(light); }, [&] { LoadImageFile(light, FrameFile(raw, "light", 1)); });
  const double subtract = best(fresh, [&] { SubtractImage(work, dark, scale, false); });
  const double repair = best(fresh, [&] { SubtractImage(work, dark, scale, true); }) - subtract;
  const double flatten = best(fresh, [&] { DivideByFlat(work, work, flat, true, false); });
  const double levels = best([] {},
                             [&] {
                               ComputeHistogram(work, true, true);
                               AutoLevels(work, false);
                             });
  const double noise = best([] {}, [&] { EstimatePlaneNoise(work, 1); });
  const std::string file = (out / "breakdown.fit").string();
  const double save = best([] {}, [&] { SaveFits(work, -32, file, false, false); });
  fs::remove(file);
  const auto perLight = [lights](const std::vector<double> &steps, std::size_t i) {
    return i < steps.size() ? 1e3 * steps[i] / lights : 0.0;
  };
  std::printf("\nOur batch runs per light (ms): calibration: load %.0f, dark %.0f, flat and save %.0f; "
              "stack: load %.0f, registration %.0f (with the combination at the end: %.0f)\n",
              perLight(calibrationSteps, 1), perLight(calibrationSteps, 2), perLight(calibrationSteps, 3),
              perLight(stackSteps, 1), perLight(stackSteps, 2) - 1e3 * CombineTimes.Total / lights,
              1e3 * CombineTimes.Total / lights);
  std::printf("Calibration of one light (ms, best of 3): load %.0f, dark %.0f%s, hot-pixel repair %.0f, flat %.0f, "
              "levels %.0f, save %.0f; sum x %d lights = %.2f s\n",
              load, subtract, scale ? " (scaled)" : "", repair, flatten, levels, save, lights,
              lights * (load + subtract + repair + flatten + levels + save) / 1e3);
  std::printf("Noise estimate of a whole light (the star search of a file runs it): %.0f ms\n", noise);
  for (int s : {dark, flat, light, work})
    FreeSlot(s);
}

// Pins this process (and what it starts) to the first count processors it may use.
void PinToProcessors(int count) {
  cpu_set_t allowed, set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &set);
      ++taken;
    }
  if (taken > 0)
    sched_setaffinity(0, sizeof set, &set);
}

// --child-rusage FILE COMMAND...: runs the command, writes its peak resident size (KB) into
// FILE and ends with its status. Started fresh, this process hands the command a small
// high-water mark, so that the figure is the command's own.
int RunChildForRusage(int argc, char **argv) {
  if (argc < 4)
    return 2;
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[3], nullptr, nullptr, argv + 3, ::environ) != 0)
    return 127;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid)
    return 127;
  std::ofstream(argv[2]) << usage.ru_maxrss << "\n";
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Siril's registration error of every light, from the stars of its registered lights
// (r_pp_light_NNNNN.fit), which lie in the geometry of its reference light (found from the
// first registered light); -1 where a light has no registered file or too few stars.
std::vector<double> SirilRegistrationErrors(const TPipelineTruth &t, const fs::path &folder, int &reference) {
  std::vector<double> errors(static_cast<std::size_t>(t.Shape.Lights), -1);
  const int slot = FindFreeSlot();
  reference = -1;
  const auto file = [&](int light) {
    char name[40];
    std::snprintf(name, sizeof name, "r_pp_light_%05d.fit", light + 1);
    return (folder / name).string();
  };
  const auto worst = [&](const TSimilarity &fit) {
    double e = 0;
    for (const std::complex<double> p : JudgedPoints(t.Shape))
      e = std::max(e, std::abs(fit(p) - p));
    return e;
  };
  if (slot < 1)
    return errors;
  for (int light = 0; light < t.Shape.Lights; ++light) {
    if (!fs::exists(file(light)) || !LoadImageFile(slot, file(light)))
      continue;
    if (reference < 0) {
      double best = 1e30;
      for (int r = 0; r < t.Shape.Lights; ++r) {
        TSimilarity fit;
        if (FitResampledStars(slot, t, r, fit) && worst(fit) < best) {
          best = worst(fit);
          reference = r;
        }
      }
    }
    TSimilarity fit;
    if (reference >= 0 && FitResampledStars(slot, t, reference, fit))
      errors[static_cast<std::size_t>(light)] = worst(fit);
    FreeSlot(slot);
  }
  return errors;
}

// The lights Siril's registration left out, with its words (its log's lines "... Image N
// skipped"; N counts from 1 in the sequence of all lights); empty for the lights it kept.
std::vector<std::string> SirilSkippedLights(const fs::path &folder, int lights) {
  std::vector<std::string> skipped(static_cast<std::size_t>(lights));
  std::ifstream log(folder / "phase3.log");
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("Image ");
    if (at == std::string::npos || line.find(" skipped", at) == std::string::npos)
      continue;
    const int n = std::atoi(line.c_str() + at + 6);
    if (n >= 1 && n <= lights)
      skipped[static_cast<std::size_t>(n - 1)] = line.rfind("log: ", 0) == 0 ? line.substr(5) : line;
  }
  return skipped;
}

// One of our stack runs for the report: its name and what it did with each light.
struct TOurRun {
  std::string Name;
  std::vector<TLightOutcome> Lights;
};

// Each light: what befell it, our runs' registration errors or the status line that left it
// out, Siril's error or that it has no registered light; then per run of ours the line
// REGISTRATION (the figures) and LIGHTS (every light within 0.1 px or left out with a line
// naming its file?), and Siril's line.
void PrintRegistration(const TPipelineTruth &t, const std::vector<TOurRun> &runs, const std::vector<double> &siril,
                       const std::vector<std::string> &sirilSkipped, int sirilReference) {
  std::printf("\nRegistration error per light (px, largest over the central 80 %% of the field; ours from the "
              "transform the run used, Siril's from the stars of its registered light%s; \"left out\": the status "
              "line that names the file):\n",
              sirilReference >= 0 ? (", its reference light " + std::to_string(sirilReference + 1)).c_str() : "");
  std::printf("  %5s  %-48s", "light", "what befell it");
  for (const TOurRun &r : runs)
    std::printf(" %-10s", r.Name.c_str());
  std::printf(" %9s\n", "siril");
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < t.Lights.size(); ++i) {
    std::printf("  %5zu  %-48s", i + 1, t.Lights[i].What.c_str());
    for (const TOurRun &r : runs) {
      const TLightOutcome &o = r.Lights[i];
      std::printf(" %-10s", o.Stacked ? Cell(o.Error, "%.3f").c_str() : "left out");
      if (!o.Stacked)
        lines.push_back("  light " + std::to_string(i + 1) + ", " + r.Name + ": " +
                        (o.Line.empty() ? std::string("no line names the file") : o.Line));
    }
    std::printf(" %9s\n", i < siril.size() ? (siril[i] < 0 ? "left out" : Cell(siril[i], "%.3f").c_str()) : "-");
    if (i < sirilSkipped.size() && !sirilSkipped[i].empty())
      lines.push_back("  light " + std::to_string(i + 1) + ", Siril: " + sirilSkipped[i]);
  }
  for (const std::string &line : lines)
    std::printf("%s\n", line.c_str());
  const auto figures = [](const std::vector<double> &e, double &median, double &worst, int &over, int &missing) {
    std::vector<double> v;
    for (double x : e)
      if (x >= 0)
        v.push_back(x);
    missing = static_cast<int>(e.size() - v.size());
    median = Median(v);
    worst = v.empty() ? -1 : *std::max_element(v.begin(), v.end());
    over = static_cast<int>(std::count_if(v.begin(), v.end(), [](double x) { return x >= 0.1; }));
  };
  for (const TOurRun &r : runs) {
    std::vector<double> errors;
    for (const TLightOutcome &o : r.Lights)
      errors.push_back(o.Stacked ? o.Error : -1);
    double m = -1, w = -1;
    int over = 0, out = 0;
    figures(errors, m, w, over, out);
    std::printf("REGISTRATION ours %s median=%.3f max=%.3f over_0.1px=%d left_out=%d\n", r.Name.c_str(), m, w, over,
                out);
    const TRunVerdict v = Verdict(r.Lights);
    std::printf("LIGHTS ours %s: %s - stacked %d (within 0.1 px %d, largest %.3f px), left out %d (with a line naming "
                "the file %d)\n",
                r.Name.c_str(),
                v.Ok() ? "every light within 0.1 px or left out with a reason"
                       : "NOT every light within 0.1 px or left out with a reason",
                v.Stacked, v.Within, v.Worst, v.LeftOut, v.WithLine);
  }
  if (siril.empty())
    return; // Siril did not run
  double m = -1, w = -1;
  int over = 0, missing = 0;
  figures(siril, m, w, over, missing);
  std::string left;
  for (std::size_t i = 0; i < siril.size(); ++i)
    if (siril[i] < 0)
      left += (left.empty() ? "" : ",") + std::to_string(i + 1);
  std::printf("REGISTRATION siril median=%.3f max=%.3f over_0.1px=%d left_out=%d%s\n", m, w, over, missing,
              left.empty() ? "" : (" (lights " + left + ")").c_str());
}

// ---- The roads over the nights with accidents drawn from seeds ----

// Whether the road is one of filter's: "all", "none", or parts of road names separated by
// "|" ("1 mark, centroid, 10, Sigma|xcorr").
bool RoadWanted(const TRoad &road, const std::string &filter) {
  if (filter == "none")
    return false;
  if (filter.empty() || filter == "all")
    return true;
  std::stringstream in(filter);
  for (std::string part; std::getline(in, part, '|');)
    if (!part.empty() && road.Name().find(part) != std::string::npos)
      return true;
  return false;
}

// Every road whose name holds filter (empty: all) over the calibrated lights in out: the
// good-light run of each road's marks and method once, then each road; per light its
// placement against the truth or the lines that name it, and its verdict; per road one line
// ROADRUN. totals gathers the counts per road over the seeds.
void SweepRoads(const TPipelineTruth &t, const fs::path &out, const std::string &filter,
                std::map<TRoad, TRoadCounts> &totals) {
  std::printf("\nNight of seed %u (%d lights of %d x %d): what befell each light\n", t.Shape.Seed, t.Shape.Lights,
              t.Shape.Width, t.Shape.Height);
  for (int i = 0; i < t.Shape.Lights; ++i)
    std::printf("  %3d  %s\n", i + 1, t.Lights[static_cast<std::size_t>(i)].What.c_str());
  std::map<std::pair<int, bool>, std::vector<double>> good;
  for (const TRoad &road : AllRoads()) {
    if (!RoadWanted(road, filter))
      continue;
    if (road.Multipoint() && t.Points.size() < static_cast<std::size_t>(road.Marks)) {
      std::printf("\nRoad %s, seed %u: left out, the field has only %zu stars to mark\n", road.Name().c_str(),
                  t.Shape.Seed, t.Points.size());
      continue;
    }
    const std::pair<int, bool> key{road.Marks, road.Cross};
    if (!good.count(key)) {
      std::vector<double> accepted;
      const TRoadRun g = RunRoad(t, out, GoodLightRoad(road), &accepted);
      good[key] = accepted;
      std::string figures;
      for (std::size_t i = 1; i < accepted.size(); ++i) {
        char cell[24];
        std::snprintf(cell, sizeof cell, accepted[i] < 0 ? " -" : " %.3f", accepted[i]);
        figures += cell;
      }
      std::printf("good-light run of %d mark(s), %s: %.1f s; lights 2-%d accepted as found, px:%s\n", road.Marks,
                  road.Cross ? "xcorr" : "centroid", g.Seconds, t.Shape.Lights, figures.c_str());
      for (const std::string &m : g.Messages)
        std::printf("  message: %s\n", m.c_str());
      for (int i = 0; i < t.Shape.Lights; ++i)
        for (const std::string &line : g.Lights[static_cast<std::size_t>(i)].Lines)
          std::printf("  light %d: %s\n", i + 1, line.c_str());
    }
    TRoadRun run = RunRoad(t, out, road);
    JudgeRoadRun(t, run, good[key]);
    std::printf("\nRoad %s, seed %u: %.1f s%s%s\n", road.Name().c_str(), t.Shape.Seed, run.Seconds,
                run.EndLine.empty() ? "" : ", end line: ", run.EndLine.c_str());
    for (const std::string &m : run.Messages)
      std::printf("  message: %s\n", m.c_str());
    for (int i = 0; i < t.Shape.Lights; ++i)
      std::printf("%s\n", LightText(t, run, i).c_str());
    std::printf("ROADRUN seed=%u %-38s %s; %s%s%s\n", t.Shape.Seed, road.Name().c_str(), CountsText(run.Counts).c_str(),
                StrictText(run.Counts).c_str(), run.Ran ? "" : " (the run did not start)",
                run.Counts.StrictOk() ? "" : "  FAILS");
    totals[road] += run.Counts;
  }
}

void PrintRoadTotals(const std::map<TRoad, TRoadCounts> &totals, const std::string &seeds) {
  std::printf("\nRoads over the seeds %s (off without a line: stacked > 0.1 px off, no line; named in the stack: "
              "a line left it out, yet it is stacked; good lost: accepted as found it lies within 0.1 px, yet it is "
              "not stacked; reason false: the line's reason is not what befell the light; the strict rules, over "
              "the central 90 %%: unexc: off > 0.1 px without a line giving its miss within 25 %% or 0.03 px; "
              "fig: a line's figure not the true miss; note: \"Übernommen\" on a light within 0.1 px; untrue: a "
              "reason not true of that light and its marks; lossy: nights that lost more than one good light in "
              "20):\n",
              seeds.c_str());
  std::printf("  %-38s %7s %7s %5s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s\n", "road", "stacked", "worst", "good", "off",
              "named", "lost", "reason", "silent", "unexc", "fig", "note", "untrue", "lossy");
  TRoadCounts all;
  for (const auto &[road, c] : totals) {
    std::printf("ROAD %-38s %3d/%-3d %7.3f %5d %6d %6d %6d %6d %6d %6d %6d %6d %6d %3d/%-2d%s\n", road.Name().c_str(),
                c.Stacked, c.Lights, c.Worst, c.Good, c.OffWithoutLine, c.NamedInStack, c.GoodLost, c.ReasonFalse,
                c.SilentOut, c.OffUnexcused, c.FigureWrong, c.NoteFalse, c.ReasonUntrue, c.NightsTooLossy, c.Nights,
                c.StrictOk() ? "" : "  FAILS");
    all += c;
  }
  std::printf("ROADS all: %s; %s\n", CountsText(all).c_str(), StrictText(all).c_str());
}

// The seeds of --seeds: a list "7,11,20", ranges "1-5" among them; a single number is that seed.
std::vector<unsigned> ParseSeeds(const std::string &text) {
  std::vector<unsigned> seeds;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (part.empty())
      continue;
    const auto dash = part.find('-');
    const unsigned a = static_cast<unsigned>(std::strtoul(part.c_str(), nullptr, 10));
    const unsigned b =
        dash == std::string::npos ? a : static_cast<unsigned>(std::strtoul(part.c_str() + dash + 1, nullptr, 10));
    for (unsigned s = a; s <= b && s - a < 1000; ++s)
      seeds.push_back(s);
  }
  return seeds;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int Usage() {
  std::fprintf(stderr, "usage: pipeline_bench --folder DIR [--size WxH] [--lights N] [--frames N] [--cores all|N] "
                       "[--night dither|rotated|clean|accidents|fixed-accidents|distortion|rotator|mosaic|hot-pixels|"
                       "block-hits|sparse|ccd-frame|hubble] [--seed N] [--seeds N|A,B,...|random[:N]] "
                       "[--roads all|TEXT] [--describe] [--repeat N] [--no-siril] [--keep] [--breakdown] [--vouch-cost]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child-rusage") == 0)
    return RunChildForRusage(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0); // lines show as they come, also into a file
  TPipelineShape shape;
  fs::path folder;
  bool withSiril = true, keep = false, breakdown = false;
  int repeat = 1, coreCount = 0; // 0: all
  std::string night = "dither", seedsText, roadFilter = "all";
  bool describe = false, vouchCost = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--folder")
      folder = next();
    else if (a == "--size") {
      if (std::sscanf(next().c_str(), "%dx%d", &shape.Width, &shape.Height) != 2)
        return Usage();
    } else if (a == "--lights")
      shape.Lights = std::atoi(next().c_str());
    else if (a == "--frames")
      shape.Calibration = std::atoi(next().c_str());
    else if (a == "--cores") {
      const std::string c = next();
      coreCount = c == "all" ? 0 : std::atoi(c.c_str());
      if (c != "all" && coreCount < 1)
        return Usage();
    } else if (a == "--night") {
      night = next();
      TPipelineShape probe;
      if (night != "dither" && night != "rotated" && night != "clean" && night != "accidents" &&
          night != "fixed-accidents" && !RealNight(probe, night))
        return Usage();
    } else if (a == "--seed" || a == "--seeds") {
      seedsText = next();
    } else if (a == "--roads") {
      roadFilter = next();
    } else if (a == "--describe") {
      describe = true;
    } else if (a == "--no-siril")
      withSiril = false;
    else if (a == "--keep")
      keep = true;
    else if (a == "--breakdown")
      breakdown = true;
    else if (a == "--repeat")
      repeat = std::max(1, std::atoi(next().c_str()));
    else if (a == "--vouch-cost")
      vouchCost = true;
    else
      return Usage();
  }
  if (vouchCost)
    return RunVouchCost(shape.Width, shape.Height, std::max(3, shape.Lights));
  if (folder.empty() || shape.Width < 64 || shape.Height < 48 || shape.Lights < 3 || shape.Calibration < 3)
    return Usage();
  if ((night == "fixed-accidents" && shape.Lights < 12) || (night == "accidents" && shape.Lights < 6) ||
      (RealNight(shape, night) && shape.Lights < 6)) {
    std::fprintf(stderr, "the night with accidents needs at least 12 lights (drawn from a seed: 6)\n");
    return Usage();
  }
  if (night == "fixed-accidents")
    AccidentNight(shape);
  else if (night == "accidents")
    RandomAccidentNight(shape);
  else if (RealNight(shape, night))
    ; // the night drawn from the seed with what real optics and cameras add
  else if (night != "clean")
    RealisticNight(shape, night == "rotated");
  coreCount = std::min(coreCount, UsableProcessorCount());
  const std::string cores = coreCount == 1  ? "1 core"
                            : coreCount > 1 ? std::to_string(coreCount) + " cores"
                                            : "all cores (" + std::to_string(UsableProcessorCount()) + ")";
  SetParallelWorkerCount(UsableProcessorCount());
  // The nights with accidents drawn from seeds: the first as the other nights run (beside
  // Siril), every one over every road.
  // Without --seeds (or with "random" or "random:N") fresh seeds are drawn and printed: a
  // fault found on one is seen again with --seeds and that number.
  std::vector<unsigned> seeds;
  if (seedsText.empty() || seedsText.rfind("random", 0) == 0) {
    const int count = seedsText.size() > 7 ? std::max(1, std::atoi(seedsText.c_str() + 7)) : 1;
    std::random_device device;
    for (int k = 0; k < count; ++k)
      seeds.push_back(device() % 1000000u);
    std::string list;
    for (const unsigned seed : seeds)
      list += (list.empty() ? "" : ",") + std::to_string(seed);
    std::printf("seeds drawn: %s (--seeds %s makes the same nights again)\n", list.c_str(), list.c_str());
  } else {
    seeds = ParseSeeds(seedsText);
  }
  if (seeds.empty())
    return Usage();
  shape.Seed = seeds.front();
  if (describe) {
    for (const unsigned seed : seeds) {
      TPipelineShape s = shape;
      s.Seed = seed;
      const TPipelineTruth t = MakeTruth(s);
      std::printf("seed %u:\n", seed);
      for (int i = 0; i < s.Lights; ++i)
        std::printf("  %3d  %s\n", i + 1, t.Lights[static_cast<std::size_t>(i)].What.c_str());
    }
    return 0;
  }

  TPipelineTruth truth = MakeTruth(shape);
  shape.Width = truth.Shape.Width; // a real frame's size is the night's
  shape.Height = truth.Shape.Height;
  TPipelineHost &host = InstallPipelineHost(truth);
  const fs::path raw = folder / ("raw-" + night);
  const std::string stampText = std::to_string(shape.Width) + "x" + std::to_string(shape.Height) + " " +
                                std::to_string(shape.Lights) + " " + std::to_string(shape.Calibration) + " " +
                                std::to_string(shape.Seed) + " " + night;
  std::string stamp;
  std::getline(std::ifstream(raw / "frames.txt"), stamp);
  if (stamp != stampText) {
    fs::remove_all(raw);
    const double s = Seconds([&] {
      if (!WriteFrames(truth, raw, 1)) {
        std::fprintf(stderr, "could not write the frames into %s\n", raw.c_str());
        std::exit(1);
      }
    });
    std::ofstream(raw / "frames.txt") << stampText << "\n";
    std::printf("generated %d lights and %d bias, dark and flat frames of %d x %d in %.1f s\n", shape.Lights,
                shape.Calibration, shape.Width, shape.Height, s);
  }
  std::size_t hits = 0;
  for (const std::vector<THit> &h : truth.Hits)
    hits += h.size();
  std::printf("night \"%s\": %zu cosmic-ray hits (%zu beside a marked star), rotation up to %.2f degrees, flat "
              "levels +-%.1f %%%s\n",
              night.c_str(), hits, truth.MarkHits.size(),
              std::accumulate(truth.Motions.begin(), truth.Motions.end(), 0.0,
                              [](double a, const TMotion &m) { return std::max(a, std::fabs(m.Angle)); }) *
                  180 / std::numbers::pi,
              100 * shape.FlatSpread, shape.Trail ? ", a satellite trail" : "");
  if (shape.Accidents)
    std::printf("accidents: thin cloud, a satellite trail beside a mark, a re-pointing, a light cut off, the "
                "meridian flip from light %d on (the table below names each light's)\n",
                shape.Lights / 2 + 1);
  // The fixed patterns are not needed any more: they would count in our peak memory.
  truth.Bias = {};
  truth.Dark = {};
  truth.Vignetting = {};

  // The frames are written on all cores; the runs then on the cores asked for.
  if (coreCount > 0) {
    PinToProcessors(coreCount);
    SetParallelWorkerCount(coreCount);
  }
  std::vector<std::vector<TPhase>> rounds;
  bool sirilOk = withSiril, oursOk = true;
  int stack = -1;
  for (int r = 0; r < repeat && oursOk && (sirilOk || !withSiril); ++r) {
    std::vector<TPhase> phases = {{"masters"}, {"calibration"}, {"registration"}, {"stacking"}};
    std::printf("round %d: load before %s\n", r + 1, LoadAverage().c_str());
    host.StarChecks = 0;
    RunRound(r % 2 == 0, truth, raw, folder, coreCount, phases, sirilOk, oursOk, stack);
    std::printf("round %d: load after %s\n", r + 1, LoadAverage().c_str());
    if (host.StarChecks != 1)
      std::printf("note: %d star checks (1 expected)\n", host.StarChecks);
    for (const std::string &file : host.LaterChecks)
      std::printf("note: a star check showed %s; left out\n", file.c_str());
    rounds.push_back(phases);
  }
  // What the (last) two-mark run did with each light; the night with accidents is run with
  // multipoint marks too.
  std::vector<TOurRun> ourRuns;
  if (oursOk)
    ourRuns.push_back({"two marks", LightOutcomes(truth, host.StatusLines, false)});
  std::string multipointLine;
  if (oursOk && shape.Accidents) {
    host.StarChecks = 0;
    int multipoint = -1;
    const double seconds = Seconds([&] { multipoint = OurStack(truth, folder / "ours", 3, "stack_multipoint.fit"); });
    if (host.StarChecks != 1)
      std::printf("note: %d star checks in the multipoint run (1 expected)\n", host.StarChecks);
    for (const std::string &file : host.LaterChecks)
      std::printf("note: a star check of the multipoint run showed %s; left out\n", file.c_str());
    ourRuns.push_back({"multipoint", LightOutcomes(truth, host.StatusLines, true)});
    char text[160];
    std::snprintf(text, sizeof text, "  ours multipoint (%zu marks): %.2f s, flatness %s %%", truth.Points.size(),
                  seconds, multipoint > 0 ? Cell(StackFlatness(multipoint, &truth, 0), "%.4f").c_str() : "-");
    multipointLine = text;
    if (multipoint > 0)
      FreeSlot(multipoint);
  }
  const fs::path sirilFolder = folder / "siril";
  for (const std::string &m : host.Messages)
    std::printf("message: %s\n", m.c_str());
  PrintPhases(rounds, cores);

  std::printf("\nStacks (FWHM of known stars by our fit, true %.2f px; noise of the central half, ADU):\n",
              truth.Fwhm());
  TStackFigures ours, siril;
  double oursFlatness = -1, sirilFlatness = -1;
  std::vector<double> sirilErrors;
  std::vector<std::string> sirilSkipped;
  int sirilReference = -1;
  if (oursOk && stack > 0) {
    ours = MeasureStack(stack, truth, 1);
    oursFlatness = StackFlatness(stack, &truth, 0);
    std::printf("  ours   FWHM %.3f  noise %.3f  background %.1f\n", ours.Fwhm, ours.Noise, ours.Background);
  }
  if (sirilOk) {
    sirilErrors = SirilRegistrationErrors(truth, sirilFolder, sirilReference);
    sirilSkipped = SirilSkippedLights(sirilFolder, shape.Lights);
  }
  const int peerSlot = FindFreeSlot();
  if (sirilOk && peerSlot > 0 && LoadImageFile(peerSlot, (sirilFolder / "siril_stack.fit").string())) {
    // Siril writes 32-bit floats of 0..1 for 16-bit input.
    const FIT &img = SlotImage[static_cast<std::size_t>(peerSlot)];
    const float top = *std::max_element(img.Planes[1].begin(), img.Planes[1].end());
    siril = MeasureStack(peerSlot, truth, top <= 2 ? 65535.0 : 1.0, std::max(0, sirilReference));
    sirilFlatness = StackFlatness(peerSlot, &truth, std::max(0, sirilReference));
    std::printf("  siril  FWHM %.3f  noise %.3f  background %.1f\n", siril.Fwhm, siril.Noise, siril.Background);
    // The levels differ by the flat's normalisation: the noise over the background compares too.
    if (oursOk && siril.Fwhm > 0 && siril.Noise > 0 && ours.Background > 0 && siril.Background > 0)
      std::printf("STACKS fwhm ours/siril=%.3f noise ours/siril=%.3f noise/background ours/siril=%.3f\n",
                  ours.Fwhm / siril.Fwhm, ours.Noise / siril.Noise,
                  (ours.Noise / ours.Background) / (siril.Noise / siril.Background));
  }
  std::printf(
      "FLATNESS ours=%s%% siril=%s%% (background away from the stars minus a fitted plane, central 80 %%, rms in %% "
      "of the sky; aim < 0.03 %%)\n",
      Cell(oursFlatness, "%.4f").c_str(), Cell(sirilFlatness, "%.4f").c_str());
  if (!multipointLine.empty())
    std::printf("%s\n", multipointLine.c_str());
  if (oursOk) {
    PrintRegistration(truth, ourRuns, sirilErrors, sirilSkipped, sirilReference);
  }
  if (oursOk && breakdown)
    PrintCalibrationBreakdown(raw, folder / "ours", shape.Lights);
  UninstallPipelineHost();
  if (oursOk && shape.RandomAccidents && roadFilter != "none") {
    std::map<TRoad, TRoadCounts> totals;
    std::string seedList;
    for (std::size_t k = 0; k < seeds.size() && oursOk; ++k) {
      seedList += (seedList.empty() ? "" : ",") + std::to_string(seeds[k]);
      if (k > 0) {
        // A further night: its frames, masters and calibrated lights, then the roads.
        shape.Seed = seeds[k];
        truth = MakeTruth(shape);
        const fs::path nightRaw = folder / ("raw-" + night + "-" + std::to_string(seeds[k]));
        fs::remove_all(nightRaw);
        InstallPipelineHost(truth);
        oursOk = WriteFrames(truth, nightRaw, 1);
        truth.Bias = {};
        truth.Dark = {};
        truth.Vignetting = {};
        fs::remove_all(folder / "ours");
        fs::create_directories(folder / "ours");
        oursOk = oursOk && OurMasters(truth, nightRaw, folder / "ours") &&
                 OurCalibration(truth, nightRaw, folder / "ours");
        UninstallPipelineHost();
        if (!keep)
          fs::remove_all(nightRaw);
        if (!oursOk) {
          std::fprintf(stderr, "the night of seed %u could not be made\n", seeds[k]);
          break;
        }
      }
      SweepRoads(truth, folder / "ours", roadFilter, totals);
    }
    PrintRoadTotals(totals, seedList);
  }
  if (!keep) {
    fs::remove_all(folder / "ours");
    fs::remove_all(sirilFolder);
  }
  return oursOk && (sirilOk || !withSiril) ? 0 : 1;
}
