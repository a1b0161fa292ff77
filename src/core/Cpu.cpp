#include "core/Cpu.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quenlith {

bool CpuHasMMX = false;
bool CpuHasSSE = false;
bool CpuHasSSE2 = false;
bool UseMMX = false;
bool UseSSE = false;
bool UseSSE2 = false;
bool UseMultiCore = false;

namespace {
bool g_forcePlain = false;
bool g_vectorOption = true;

void UpdateSwitches() {
  const bool allowed = g_vectorOption && !g_forcePlain;
  UseMMX = allowed && CpuHasMMX;
  UseSSE = allowed && CpuHasSSE;
  UseSSE2 = allowed && CpuHasSSE2;
}

struct StartUp {
  StartUp() {
    DetectCpuFeatures();
    UpdateSwitches();
  }
} g_startUp;
} // namespace

void DetectCpuFeatures() {
  CpuHasMMX = CpuHasSSE = CpuHasSSE2 = false;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  CpuHasMMX = __builtin_cpu_supports("mmx");
  CpuHasSSE = __builtin_cpu_supports("sse");
  CpuHasSSE2 = __builtin_cpu_supports("sse2");
#endif
}

int ProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(std::min<long>(n, 1024));
}

void ApplyVectorOption(bool mmxAndSse) {
  g_vectorOption = mmxAndSse;
  UpdateSwitches();
}

void ForcePlainPaths(bool force) {
  g_forcePlain = force;
  UpdateSwitches();
}

bool PlainPathsForced() { return g_forcePlain; }

std::uint64_t AvailableMemory() {
  std::uint64_t available = 0;
  if (FILE *f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned long long kb = 0;
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
        available = static_cast<std::uint64_t>(kb) * 1024u;
        break;
      }
    }
    std::fclose(f);
  }
  // A limit set on the process (ulimit -v / -d) caps what it can still allocate; the
  // part already in use is not subtracted, which errs on the generous side.
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit lim{};
    if (getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      available = std::min<std::uint64_t>(available, lim.rlim_cur);
  }
  return available;
}

} // namespace quenlith
