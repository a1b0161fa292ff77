#pragma once
// Processor capabilities, the switches derived from them, and memory queries.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

// What the processor reports (written by DetectCpuFeatures only).
extern bool CpuHasMMX;
extern bool CpuHasSSE;
extern bool CpuHasSSE2;
// AVX2 with the operating system saving the 256-bit registers.
extern bool CpuHasAVX2;

// Capability AND the option "MMXundSSE"; every vector path tests one of these.
extern bool UseMMX;
extern bool UseSSE;
extern bool UseSSE2;
// AVX2 twins of compute-bound kernels (the processor bit AND the option, as the others).
extern bool UseAVX2;
// The option "Multicores" AND more than one processor.
extern bool UseMultiCore;

// True when the processor identification instruction exists (always on x86-64).
bool CpuidSupported();
// Runs the identification instruction for leaf: regs = EAX, EBX, ECX, EDX (zeros when
// it is not supported).
void GetCpuid(std::uint32_t leaf, std::uint32_t regs[4]);
// Clears the Cpu* flags, then sets them from what the processor reports.
void DetectCpuFeatures();
int ProcessorCount();

// Sets the Use* switches from the processor flags and the "MMXundSSE" option.
void ApplyVectorOption(bool mmxAndSse);
// Sets UseMultiCore from the "Multicores" option and the processor count.
void ApplyMultiCoreOption(bool multicores);

// Process-wide override that forces every plain path (tests and benchmarks compare twins).
void ForcePlainPaths(bool force);
bool PlainPathsForced();

// Bytes this process can still allocate: MemAvailable of /proc/meminfo, limited by the
// process's own address-space and data limits; 0 when the query fails.
std::uint64_t AvailableMemory();

// ---- Status bar: free memory and image count ----

// " Freier Speicher: 1234.5 MByte, 3 Bilder": free MB with one decimal (left out when it
// is 0), then the number of images with the word for one or for several. The labels are
// passed so that the shell can hand in translated ones.
std::string MemoryStatusText(std::uint64_t freeBytes, int imageCount,
                             std::string_view freeLabel = "Freier Speicher:", std::string_view oneImage = "Bild",
                             std::string_view severalImages = "Bilder");
// Below 10 MB the status panel is drawn in red.
inline bool MemoryStatusLow(std::uint64_t freeBytes) {
  return freeBytes < 10u * 1048576u;
}

// ---- Map of the process's address space ----

enum class TMemoryKind : std::uint8_t {
  Free,      // no mapping (drawn lime)
  Reserved,  // mapped without any access, "---p" (drawn yellow)
  Committed, // mapped with some access (drawn red)
};

struct TMemoryRegion {
  std::uint64_t Address = 0;
  std::uint64_t Size = 0;
  TMemoryKind Kind = TMemoryKind::Free;
  bool operator==(const TMemoryRegion &) const = default;
};

// The regions of a /proc/<pid>/maps text in address order from 0, the gaps between
// mappings as free regions (none after the last mapping). Lines that do not parse, run
// backwards or overlap the previous one are skipped.
std::vector<TMemoryRegion> ParseProcessMaps(std::string_view text);
// The same for this process; false (and no regions) when /proc/self/maps cannot be read.
bool ReadAddressSpaceMap(std::vector<TMemoryRegion> &regions);

// Default longest free gap of the compacted map: a 64-bit address space is almost all
// gap, and drawn to scale the used parts would vanish.
inline constexpr std::uint64_t MapMaxFreeGap = std::uint64_t{64} << 20;
// The map as it is drawn: free gaps shortened to maxFreeGap, neighbours of one kind
// merged, and the regions placed end to end from 0 (Address = position on the map's axis).
std::vector<TMemoryRegion> CompactAddressSpaceMap(const std::vector<TMemoryRegion> &regions,
                                                  std::uint64_t maxFreeGap = MapMaxFreeGap);

// One filled rectangle of the map, columns Left (inclusive) to Right (exclusive) relative
// to the map's left edge, and one scale label (text drawn from column X).
struct TMapSpan {
  int Left = 0;
  int Right = 0;
  TMemoryKind Kind = TMemoryKind::Free;
  bool operator==(const TMapSpan &) const = default;
};
struct TMapLabel {
  int X = 0;
  std::string Text;
  bool operator==(const TMapLabel &) const = default;
};
struct TAddressSpaceMapLayout {
  std::uint64_t Range = 0; // bytes the whole map stands for
  std::uint64_t Unit = 0;  // bytes per 16384 map units
  std::vector<TMapSpan> Spans;
  std::vector<TMapLabel> Labels;
};
// Lays the compacted regions out over width columns. range: the address space the map
// stands for (0: the compacted map's total), raised to 2 GB; zoomed, the map spans the first 400 MB. Regions are
// accumulated and each fills from the previous column to its end column; one that ends in
// the same column is drawn one column wide when it is not free. Nothing is laid out when
// width <= 8.
TAddressSpaceMapLayout LayoutAddressSpaceMap(const std::vector<TMemoryRegion> &compacted, int width, bool zoom,
                                             std::uint64_t range);
// The map keeps the width it last drew with, negated when not zoomed; a change means the
// tool bar must be cleared before the new map is drawn. Updates lastKey.
bool AddressSpaceMapNeedsClear(int &lastKey, int width, bool zoom);

// The first status-bar line: "mmx sse sse2  2cores detected" (the flags the processor has,
// a blank, the processor count, "core" and " detected" or "s detected").
std::string ProcessorStatusText(bool mmx, bool sse, bool sse2, int processorCount);

} // namespace quenlith
