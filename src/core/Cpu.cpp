/*
 * Finds out what the processor can do, combines that with the user's option into the Use switches,
 * and answers questions about memory. A static object runs the detection at program start, and
 * later changes of the option or the override recompute the switches from the stored flags. The
 * address-space part turns a process's mapping list into a drawing: the text is parsed into
 * regions, long gaps are shortened, and the result is laid out as column spans and labels. These
 * map steps hand vectors along and share no state.
 */
#include "core/Cpu.h"

#include "core/NumberText.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quenlith {

bool CpuHasMMX = false;
bool CpuHasSSE = false;
bool CpuHasSSE2 = false;
bool CpuHasAVX2 = false;
bool UseMMX = false;
bool UseSSE = false;
bool UseSSE2 = false;
bool UseAVX2 = false;
bool UseMultiCore = false;

namespace {
bool g_forcePlain = false;
bool g_vectorOption = true;

void UpdateSwitches() {
  // A switched-off option or the forced plain mode turns all four switches off. Neither touches
  // the Cpu flags, so releasing the override brings the earlier choice back.
  const bool allowed = g_vectorOption && !g_forcePlain;
  UseMMX = allowed && CpuHasMMX;
  UseSSE = allowed && CpuHasSSE;
  UseSSE2 = allowed && CpuHasSSE2;
  UseAVX2 = allowed && CpuHasSSE2 && CpuHasAVX2;
}

struct StartUp {
  StartUp() {
    // Detection must come first, since UpdateSwitches reads the flags it writes. Dynamic
    // initialisers in other source files have no fixed order relative to this one and may still
    // see the switches as false.
    DetectCpuFeatures();
    UpdateSwitches();
  }
} g_startUp;
} // namespace

bool CpuidSupported() {
#if defined(__x86_64__)
  return true;
#elif defined(__i386__)
  return __get_cpuid_max(0, nullptr) != 0;
#else
  return false;
#endif
}

void GetCpuid(std::uint32_t leaf, std::uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#if defined(__x86_64__) || defined(__i386__)
  // The top bit of leaf selects the basic or the extended range, each with its own highest leaf; a
  // leaf beyond it returns the zeros set above.
  if (!CpuidSupported() || leaf > static_cast<std::uint32_t>(__get_cpuid_max(leaf & 0x80000000u, nullptr)))
    return;
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, 0, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
#else
  (void)leaf;
#endif
}

void DetectCpuFeatures() {
  CpuHasMMX = CpuHasSSE = CpuHasSSE2 = CpuHasAVX2 = false;
  if (!CpuidSupported())
    return;
  std::uint32_t regs[4];
  GetCpuid(1, regs);
  CpuHasMMX = (regs[3] >> 23) & 1u;
  CpuHasSSE = (regs[3] >> 25) & 1u;
  CpuHasSSE2 = (regs[3] >> 26) & 1u;
#if defined(__x86_64__) || defined(__i386__)
  // The compiler's check includes the operating system's support of the 256-bit state.
  __builtin_cpu_init();
  CpuHasAVX2 = __builtin_cpu_supports("avx2") != 0;
#endif
}

int ProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, which counts as one processor here; the result is therefore 1 to
  // 1024.
  return n < 1 ? 1 : static_cast<int>(std::min<long>(n, 1024));
}

void ApplyVectorOption(bool mmxAndSse) {
  g_vectorOption = mmxAndSse;
  UpdateSwitches();
}

void ApplyMultiCoreOption(bool multicores) {
  UseMultiCore = multicores && ProcessorCount() > 1;
}

void ForcePlainPaths(bool force) {
  g_forcePlain = force;
  UpdateSwitches();
}

bool PlainPathsForced() {
  return g_forcePlain;
}

std::uint64_t AvailableMemory() {
  std::uint64_t available = 0;
  if (FILE *f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned long long kb = 0;
      // The label must match before the number is converted, so lines with other labels do not
      // give 1. A value of 2048 kB becomes 2097152 bytes.
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
        available = static_cast<std::uint64_t>(kb) * 1024u;
        break;
      }
    }
    std::fclose(f);
  }
  // Freed plane memory is kept in the process for the next plane (KeepFreedPlaneMemory):
  // it is as available to a new image as the system's own free memory.
  available += static_cast<std::uint64_t>(mallinfo2().fordblks);
  // A limit set on the process (ulimit -v / -d) caps what it can still allocate; the
  // part already in use is not subtracted, which errs on the generous side.
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit lim{};
    if (getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      available = std::min<std::uint64_t>(available, lim.rlim_cur);
  }
  return available;
}

// ---- Status bar ----

std::string MemoryStatusText(std::uint64_t freeBytes, int imageCount, std::string_view freeLabel,
                             std::string_view oneImage, std::string_view severalImages) {
  // Tenths of a MB, rounded to nearest; a zero integer part is still written as "0".
  const double tenths = RoundHalfEven(static_cast<double>(freeBytes) / 1048576.0 * 10.0);
  // t counts tenths of a MB: 12345 prints as "1234.5", while 1000000 bytes are about 0.95 MB,
  // round to 10 tenths and print as "1".
  const auto t = static_cast<std::uint64_t>(tenths);
  std::string text = " ";
  text += freeLabel;
  text += ' ';
  text += std::to_string(t / 10);
  if (t % 10 != 0) {
    text += '.';
    text += static_cast<char>('0' + t % 10);
  }
  text += " MByte, ";
  text += std::to_string(imageCount);
  text += ' ';
  text += imageCount == 1 ? oneImage : severalImages;
  return text;
}

// ---- Address-space map ----

std::vector<TMemoryRegion> ParseProcessMaps(std::string_view text) {
  std::vector<TMemoryRegion> regions;
  std::uint64_t next = 0; // end of the previous mapping
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    // The line is cut off before it is checked, so the continue statements below still move on and
    // the loop ends.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // "start-end perms offset dev inode [path]", addresses in hexadecimal.
    std::uint64_t start = 0, end = 0;
    const char *p = line.data();
    const char *last = line.data() + line.size();
    auto r = std::from_chars(p, last, start, 16);
    if (r.ec != std::errc() || r.ptr == last || *r.ptr != '-')
      continue;
    r = std::from_chars(r.ptr + 1, last, end, 16);
    // Asks for a blank and four permission characters, which keeps the perms view below inside the
    // line.
    if (r.ec != std::errc() || last - r.ptr < 5 || r.ptr[0] != ' ')
      continue;
    const std::string_view perms(r.ptr + 1, 4);
    if (end <= start || start < next)
      continue;
    // For "1000-3000 r--p" as the first line this adds a free region of 0x1000 bytes at 0, and the
    // next push a committed one of 0x2000 bytes.
    if (start > next)
      regions.push_back({next, start - next, TMemoryKind::Free});
    const bool noAccess = perms[0] == '-' && perms[1] == '-' && perms[2] == '-';
    regions.push_back({start, end - start, noAccess ? TMemoryKind::Reserved : TMemoryKind::Committed});
    next = end;
  }
  return regions;
}

bool ReadAddressSpaceMap(std::vector<TMemoryRegion> &regions) {
  regions.clear();
  FILE *f = std::fopen("/proc/self/maps", "r");
  if (!f)
    return false;
  std::string text;
  char buffer[65536];
  size_t n = 0;
  // Files under /proc report no usable size, so the text is read in blocks until fread gives 0;
  // ferror then tells a failure from the end.
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    text.append(buffer, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  if (!ok)
    return false;
  regions = ParseProcessMaps(text);
  return !regions.empty();
}

std::vector<TMemoryRegion> CompactAddressSpaceMap(const std::vector<TMemoryRegion> &regions, std::uint64_t maxFreeGap) {
  std::vector<TMemoryRegion> out;
  std::uint64_t position = 0;
  for (const TMemoryRegion &r : regions) {
    // With a 64 MB limit, 1 MB used, a 1 TB gap and 2 MB used land at positions 0, 1 MB and 65 MB.
    // A limit of 0 drops the gaps, and used neighbours of one kind then merge.
    const std::uint64_t size = r.Kind == TMemoryKind::Free ? std::min(r.Size, maxFreeGap) : r.Size;
    if (size == 0)
      continue;
    if (!out.empty() && out.back().Kind == r.Kind)
      out.back().Size += size;
    else
      out.push_back({position, size, r.Kind});
    position += size;
  }
  return out;
}

TAddressSpaceMapLayout LayoutAddressSpaceMap(const std::vector<TMemoryRegion> &compacted, int width, bool zoom,
                                             std::uint64_t range) {
  TAddressSpaceMapLayout layout;
  constexpr std::uint64_t TwoGB = std::uint64_t{1} << 31;
  if (range == 0)
    for (const TMemoryRegion &r : compacted)
      range += r.Size;
  layout.Range = std::max(range, TwoGB);
  // At 2 GB the unit is 2147483648 / 16384 = 131072; the zoomed 25600 times 16384 bytes is 400 MB.
  layout.Unit = zoom ? 25600u : std::max<std::uint64_t>(layout.Range / 16384u, 64u);
  if (width <= 8)
    return layout;
  const auto column = [&](std::uint64_t bytes) {
    // Multiplying before dividing keeps the fractions of a column, and 128 bits hold the product
    // for any 64-bit size. The cap at width + 1 marks a position past the right edge.
    const unsigned __int128 x =
        static_cast<unsigned __int128>(bytes / 16384u) * static_cast<unsigned>(width) / layout.Unit;
    return static_cast<std::int64_t>(std::min<unsigned __int128>(x, static_cast<unsigned>(width) + 1u));
  };
  const auto addSpan = [&](std::int64_t left, std::int64_t right, TMemoryKind kind) {
    right = std::min<std::int64_t>(right, width);
    if (left < right)
      layout.Spans.push_back({static_cast<int>(left), static_cast<int>(right), kind});
  };
  std::uint64_t total = 0;
  std::int64_t previous = 0;
  bool first = true;
  for (const TMemoryRegion &r : compacted) {
    if (r.Kind == TMemoryKind::Reserved && r.Address >= layout.Range && r.Size > std::uint64_t{1047552} * 1024u)
      break;
    if (!first && (r.Address >= layout.Range || previous > width))
      break;
    first = false;
    total += r.Size;
    // The column comes from the running total and not from each size alone, so rounding does not
    // add up over many small regions.
    const std::int64_t x = column(total);
    if (x != previous)
      addSpan(previous, x, r.Kind);
    else if (r.Kind != TMemoryKind::Free)
      // Small committed or reserved regions stay visible as one column.
      addSpan(x - 1, x, r.Kind);
    previous = x;
  }
  if (zoom) {
    static const char *const texts[] = {"100M", "200M", "300M", "400M"};
    for (int i = 1; i <= 4; ++i)
      layout.Labels.push_back({static_cast<int>(static_cast<std::int64_t>(width) * i / 4) - 16, texts[i - 1]});
  } else {
    static const char *const texts[] = {"500M", "1G", "1.5G", "  2G"};
    for (int i = 1; i <= 4; ++i) {
      // 32768 blocks of 16384 bytes are 512 MB, so a 2 GB range puts the marks at quarters of the
      // width: at width 400 the first is 100 and its text starts at 84.
      const std::uint64_t x = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(i) * 32768u / layout.Unit;
      layout.Labels.push_back({static_cast<int>(std::min<std::uint64_t>(x, INT32_MAX / 2)) - 16, texts[i - 1]});
    }
  }
  return layout;
}

bool AddressSpaceMapNeedsClear(int &lastKey, int width, bool zoom) {
  // The sign carries the zoom state: width 200 gives 200 zoomed and -200 otherwise, so one number
  // shows a change of either.
  const int key = zoom ? width : -width;
  const bool changed = key != lastKey;
  lastKey = key;
  return changed;
}

std::string ProcessorStatusText(bool mmx, bool sse, bool sse2, int processorCount) {
  std::string text;
  if (mmx)
    text += "mmx ";
  if (sse)
    text += "sse ";
  if (sse2)
    text += "sse2 ";
  text += ' ';
  text += std::to_string(processorCount);
  text += processorCount == 1 ? "core detected" : "cores detected";
  return text;
}

} // namespace quenlith
