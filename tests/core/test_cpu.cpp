// Processor detection, the vector switches, memory figures and the address-space map.
#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/Slots.h"
#include "core/Statistics.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

// The tests overwrite process-wide processor flags and switches. TearDown first detects the real
// bits again, then lifts the force, and applies the option last, because the Use flags are worked
// out from the other two.
class CpuTest : public ::testing::Test {
protected:
  void TearDown() override {
    DetectCpuFeatures();
    ForcePlainPaths(false);
    ApplyVectorOption(true);
    ResetAllSlots();
  }
};

TEST_F(CpuTest, DetectionReadsLeafOneOfTheIdentification) {
  ASSERT_TRUE(CpuidSupported());
  std::uint32_t regs[4] = {1, 1, 1, 1};
  GetCpuid(1, regs);
  DetectCpuFeatures();
  // regs holds EAX, EBX, ECX and EDX in this order, so regs[3] is EDX, where leaf 1 keeps the MMX,
  // SSE and SSE2 bits.
  EXPECT_EQ(CpuHasMMX, ((regs[3] >> 23) & 1u) != 0);
  EXPECT_EQ(CpuHasSSE, ((regs[3] >> 25) & 1u) != 0);
  EXPECT_EQ(CpuHasSSE2, ((regs[3] >> 26) & 1u) != 0);
  // Every x86-64 processor has SSE2; the compiler's own detection agrees.
  EXPECT_TRUE(CpuHasSSE2);
  EXPECT_EQ(CpuHasSSE, __builtin_cpu_supports("sse") != 0);
  // Leaf 0 names the vendor in EBX, EDX, ECX.
  GetCpuid(0, regs);
  // EAX of leaf 0 is the highest basic leaf. At least 1 means that the leaf 1 read above exists.
  EXPECT_GE(regs[0], 1u);
  // A leaf beyond the highest one gives zeros instead of undefined data.
  GetCpuid(0x7fffffff, regs);
  EXPECT_EQ(regs[0] | regs[1] | regs[2] | regs[3], 0u);
}

TEST_F(CpuTest, SwitchesAreTheProcessorBitAndTheOption) {
  // The first five fields are the inputs, the last three the switches expected from them.
  struct Case {
    bool option, force, hasMmx, hasSse, hasSse2;
    bool mmx, sse, sse2;
  };
  // A switch is on when its processor bit is set, the option is on and nothing forces the plain
  // paths. Each bit counts by itself: in the fourth row SSE is missing, yet MMX and SSE2 stay on.
  const Case cases[] = {
      {true, false, true, true, true, true, true, true},     {false, false, true, true, true, false, false, false},
      {true, true, true, true, true, false, false, false},   {true, false, true, false, true, true, false, true},
      {true, false, false, true, false, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.option) + std::to_string(c.force) + std::to_string(c.hasMmx) +
                 std::to_string(c.hasSse) + std::to_string(c.hasSse2));
    // The detected bits are replaced before ApplyVectorOption, which derives the switches from
    // them.
    CpuHasMMX = c.hasMmx;
    CpuHasSSE = c.hasSse;
    CpuHasSSE2 = c.hasSse2;
    ForcePlainPaths(c.force);
    ApplyVectorOption(c.option);
    EXPECT_EQ(UseMMX, c.mmx);
    EXPECT_EQ(UseSSE, c.sse);
    EXPECT_EQ(UseSSE2, c.sse2);
  }
}

TEST_F(CpuTest, WithTheOptionOffTheRoutinesTakeTheirPlainRules) {
  // The two noise rules differ on a value exactly at the no-data limit, the histogram
  // rules on a value just above the middle of a bin: both show which path ran.
  std::vector<float> row(40);
  for (int i = 0; i < 40; ++i)
    row[static_cast<size_t>(i)] = static_cast<float>((i * 7919) % 23);
  row[5] = -1e9f;
  ApplyVectorOption(false);
  EXPECT_FALSE(UseSSE);
  const float off = EstimateNoise(row.data(), 40, UseSSE);
  EXPECT_EQ(off, EstimateNoiseRule(row.data(), 40, 1, TPairRule::Plain, false));
  ApplyVectorOption(true);
  ASSERT_TRUE(UseSSE);
  EXPECT_EQ(EstimateNoise(row.data(), 40, UseSSE), EstimateNoiseRule(row.data(), 40, 1, TPairRule::Vector, false));
  // Without this check the two comparisons above could pass on a row where both rules agree and
  // would not show which one ran.
  EXPECT_NE(EstimateNoise(row.data(), 40, UseSSE), off);

  // Values 0, 0.6 and 1: with range 1 the scale is 65000, so 0.6 lands in bin 39000 by
  // either rule; a 2-value plane 0 and 1 with 0.7 / 65000 above a bin edge tells trunc
  // from nearest.
  FIT &img = SlotImage[1];
  img.Width = 3;
  img.Height = 1;
  img.PlaneCount = 1;
  // With extremes 0 and 1, x times 65000 is about 30000.7: cutting gives bin 30000, rounding
  // 30001.
  const float x = static_cast<float>(30000.7 / 65000.0);
  img.Planes[1] = {0.0f, x, 1.0f};
  SlotUsed[1] = true;
  TQuantileLevels levels;
  ApplyVectorOption(false);
  // Half of the three values is reached at the middle one, x, so the low level reveals the bin x
  // was counted in.
  RegionQuantiles(1, 1, 0, 2, 0, 0, 50, 50, levels);
  // Kept aside, because the second call writes into the same levels.
  const double plainLevel = levels.LowLevel;
  ApplyVectorOption(true);
  RegionQuantiles(1, 1, 0, 2, 0, 0, 50, 50, levels);
  EXPECT_NEAR(plainLevel, 30000.0 / 65000.0, 1e-6);      // truncated to bin 30000
  EXPECT_NEAR(levels.LowLevel, 30001.0 / 65000.0, 1e-6); // rounded to bin 30001
}

TEST_F(CpuTest, ProcessorsAndMemory) {
  // sysconf returns -1 when it cannot tell, and the count must still be at least 1.
  EXPECT_EQ(ProcessorCount(), static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))));
  ApplyMultiCoreOption(false);
  EXPECT_FALSE(UseMultiCore);
  ApplyMultiCoreOption(true);
  // On a machine with a single processor the switch stays off even with the option on.
  EXPECT_EQ(UseMultiCore, ProcessorCount() > 1);
  const std::uint64_t total = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  EXPECT_GT(AvailableMemory(), 0u);
  EXPECT_LE(AvailableMemory(), total);
}

TEST_F(CpuTest, MemoryStatusText) {
  struct Case {
    std::uint64_t bytes;
    int images;
    const char *expected;
  };
  // The size is shown in tenths of a MByte, and a zero tenth is left out: 1234, not 1234.0. In the
  // last row 943718 bytes are just under 0.9 MByte and round to it. That row needs the ull suffix,
  // since 40000 MByte does not fit into 32 bits.
  const Case cases[] = {
      {0, 0, " Freier Speicher: 0 MByte, 0 Bilder"},
      {1048576u * 3 / 2, 1, " Freier Speicher: 1.5 MByte, 1 Bild"},
      {1048576u * 1234, 2, " Freier Speicher: 1234 MByte, 2 Bilder"},
      {1048576u / 4, 49, " Freier Speicher: 0.2 MByte, 49 Bilder"}, // 2.5 tenths: ties to even
      {1048576ull * 40000 + 943718, 3, " Freier Speicher: 40000.9 MByte, 3 Bilder"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(MemoryStatusText(c.bytes, c.images), c.expected);
  }
  // The caller's words replace the German defaults, and the count chooses between the singular and
  // the plural.
  EXPECT_EQ(MemoryStatusText(1048576u, 1, "Free memory:", "image", "images"), " Free memory: 1 MByte, 1 image");
  // The limit of 10 MByte itself is not low; one byte less is.
  EXPECT_TRUE(MemoryStatusLow(10u * 1048576u - 1));
  EXPECT_FALSE(MemoryStatusLow(10u * 1048576u));
}

// ---- Address-space map ----

TEST_F(CpuTest, ParseProcessMaps) {
  // The addresses are hexadecimal and the end is exclusive: 0x452000 - 0x400000 gives the size
  // 0x52000. A mapping without any access right, ---p, counts as reserved, the others as
  // committed.
  const char *text = "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/prog\n"
                     "00452000-00500000 ---p 00000000 00:00 0\n"
                     "00600000-00601000 rw-p 00000000 00:00 0 [heap]\n"
                     "garbage line\n"
                     "00600800-00700000 rw-p 00000000 00:00 0\n" // overlaps: skipped
                     "00800000-00800000 rw-p 00000000 00:00 0\n" // empty: skipped
                     "7ffd0000-7ffd2000 rw-p 00000000 00:00 0 [stack]";
  // Gaps between mappings become free regions, including the one from address 0 to the first
  // mapping. Skipped lines leave no trace, so the last gap runs from 0x601000 straight to the
  // stack. Nothing is added behind the last mapping.
  const std::vector<TMemoryRegion> expected = {
      {0x0, 0x400000, TMemoryKind::Free},           {0x400000, 0x52000, TMemoryKind::Committed},
      {0x452000, 0xae000, TMemoryKind::Reserved},   {0x500000, 0x100000, TMemoryKind::Free},
      {0x600000, 0x1000, TMemoryKind::Committed},   {0x601000, 0x7ffd0000 - 0x601000, TMemoryKind::Free},
      {0x7ffd0000, 0x2000, TMemoryKind::Committed},
  };
  EXPECT_EQ(ParseProcessMaps(text), expected);
  EXPECT_TRUE(ParseProcessMaps("").empty());
  // An end below its start is no valid region, and without a valid one not even a leading free
  // region is made.
  EXPECT_TRUE(ParseProcessMaps("ffff-1000 r--p").empty());
}

TEST_F(CpuTest, OwnMapShowsHeapAndReservedRegions) {
  const long page = sysconf(_SC_PAGESIZE);
  // PROT_NONE takes address space without any access, which the kernel lists as ---p. This mapping
  // and the heap block have to exist before the map is read, since regions is a snapshot.
  void *reserved = mmap(nullptr, static_cast<size_t>(page) * 16, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  auto heap = std::make_unique<std::vector<int>>(100000, 1);
  std::vector<TMemoryRegion> regions;
  ASSERT_TRUE(ReadAddressSpaceMap(regions));
  const auto kindAt = [&](const void *p) {
    const auto a = reinterpret_cast<std::uint64_t>(p);
    // Comparing the offset with the size avoids computing Address + Size, which could overflow at
    // the top of the range.
    for (const TMemoryRegion &r : regions)
      if (a >= r.Address && a - r.Address < r.Size)
        return r.Kind;
    // An address behind the last region is in no entry and counts as free.
    return TMemoryKind::Free;
  };
  EXPECT_EQ(kindAt(reserved), TMemoryKind::Reserved);
  EXPECT_EQ(kindAt(heap->data()), TMemoryKind::Committed);
  EXPECT_EQ(kindAt(&regions), TMemoryKind::Committed); // the stack
  // Regions follow each other without gap or overlap from address 0.
  std::uint64_t next = 0;
  for (const TMemoryRegion &r : regions) {
    EXPECT_EQ(r.Address, next);
    next = r.Address + r.Size;
  }
  munmap(reserved, static_cast<size_t>(page) * 16);

  // Compacted addresses are positions on a shortened scale, not real addresses: each entry begins
  // where the one before it ends.
  const std::vector<TMemoryRegion> compacted = CompactAddressSpaceMap(regions);
  std::uint64_t position = 0;
  for (size_t i = 0; i < compacted.size(); ++i) {
    EXPECT_EQ(compacted[i].Address, position);
    if (compacted[i].Kind == TMemoryKind::Free) {
      EXPECT_LE(compacted[i].Size, MapMaxFreeGap);
    }
    if (i > 0) {
      EXPECT_NE(compacted[i].Kind, compacted[i - 1].Kind);
    }
    position += compacted[i].Size;
  }
  const TAddressSpaceMapLayout layout = LayoutAddressSpaceMap(compacted, 600, false, 0);
  EXPECT_FALSE(layout.Spans.empty());
  EXPECT_GE(layout.Range, position);
}

TEST_F(CpuTest, CompactShortensGapsAndMergesNeighbours) {
  // With a limit of 64 the gaps of 1000 and 900 shrink to 64, while the gap of 5 stays. The
  // committed 10 and 20 join to 30. The empty free region vanishes, so the reserved 100 and 7
  // around it become one region of 107 at 64 + 30 + 5 = 99.
  const std::vector<TMemoryRegion> regions = {
      {0, 1000, TMemoryKind::Free},     {1000, 10, TMemoryKind::Committed}, {1010, 20, TMemoryKind::Committed},
      {1030, 5, TMemoryKind::Free},     {1035, 100, TMemoryKind::Reserved}, {1135, 0, TMemoryKind::Free},
      {1135, 7, TMemoryKind::Reserved}, {1142, 900, TMemoryKind::Free},
  };
  const std::vector<TMemoryRegion> expected = {
      {0, 64, TMemoryKind::Free},       {64, 30, TMemoryKind::Committed}, {94, 5, TMemoryKind::Free},
      {99, 107, TMemoryKind::Reserved}, {206, 64, TMemoryKind::Free},
  };
  EXPECT_EQ(CompactAddressSpaceMap(regions, 64), expected);
}

TEST_F(CpuTest, LayoutOfATwoGigabyteSpace) {
  // 2 GB in 16384 units of 131072 bytes over 512 columns: one column per 4 MB.
  constexpr std::uint64_t MB = 1048576;
  const std::vector<TMemoryRegion> map = {
      {0, 64 * MB, TMemoryKind::Free},           // columns 0..16
      {64 * MB, 4096, TMemoryKind::Committed},   // ends in column 16: drawn one column wide
      {64 * MB + 4096, 4096, TMemoryKind::Free}, // ends in column 16 too: not drawn
      {64 * MB + 8192, 40 * MB, TMemoryKind::Reserved},
      {104 * MB + 8192, 1944 * MB - 8192, TMemoryKind::Free},
  };
  const TAddressSpaceMapLayout layout = LayoutAddressSpaceMap(map, 512, false, 2048 * MB);
  EXPECT_EQ(layout.Range, 2048 * MB);
  EXPECT_EQ(layout.Unit, 131072u);
  // The end of a span is exclusive. The small committed block would start and end in column 16, so
  // its start moves back to 15 and it shares that column with the free span before it.
  const std::vector<TMapSpan> spans = {
      {0, 16, TMemoryKind::Free},
      {15, 16, TMemoryKind::Committed},
      {16, 26, TMemoryKind::Reserved},
      {26, 512, TMemoryKind::Free},
  };
  EXPECT_EQ(layout.Spans, spans);
  // The "  2G" label sits at the right end of the map.
  const std::vector<TMapLabel> labels = {{112, "500M"}, {240, "1G"}, {368, "1.5G"}, {496, "  2G"}};
  // Labels stand 16 columns left of the point they name. The one for 500M belongs to 512 MB, which
  // is column 128, and so starts at 112.
  EXPECT_EQ(layout.Labels, labels);

  // Zoomed: 400 MB over the width; the walk ends once the map is full.
  const TAddressSpaceMapLayout zoomed = LayoutAddressSpaceMap(map, 400, true, 2048 * MB);
  // 25600 bytes times 16384 units are 400 MB, so one column stands for 1 MB. The last free region
  // starts at column 104 and is cut at 400, although it runs on to 2 GB.
  EXPECT_EQ(zoomed.Unit, 25600u);
  ASSERT_FALSE(zoomed.Spans.empty());
  EXPECT_EQ(zoomed.Spans.back(), (TMapSpan{104, 400, TMemoryKind::Free}));
  const std::vector<TMapLabel> zoomLabels = {{84, "100M"}, {184, "200M"}, {284, "300M"}, {384, "400M"}};
  EXPECT_EQ(zoomed.Labels, zoomLabels);

  // Too narrow: nothing is drawn.
  EXPECT_TRUE(LayoutAddressSpaceMap(map, 8, false, 0).Spans.empty());
  // A small range still spans 2 GB.
  EXPECT_EQ(LayoutAddressSpaceMap(map, 100, false, 5).Range, 2048 * MB);
}

TEST_F(CpuTest, SwitchingTheZoomClearsTheToolBar) {
  // The caller keeps this value between calls and must pass the same variable each time. It
  // reflects both width and zoom: repeating a call asks for no clearing, while a change of either
  // one does.
  int last = 0;
  EXPECT_TRUE(AddressSpaceMapNeedsClear(last, 300, false));
  EXPECT_FALSE(AddressSpaceMapNeedsClear(last, 300, false));
  EXPECT_TRUE(AddressSpaceMapNeedsClear(last, 300, true));
  EXPECT_FALSE(AddressSpaceMapNeedsClear(last, 300, true));
  EXPECT_TRUE(AddressSpaceMapNeedsClear(last, 310, true));
}

} // namespace

// Needs no fixture, because the text depends on the arguments alone. Each feature present adds its
// name and a blank, and one more blank precedes the count. This gives two blanks after sse2 but a
// single leading one when no feature is present.
TEST(MainWindowTexts, ProcessorLine) {
  EXPECT_EQ(ProcessorStatusText(true, true, true, 2), "mmx sse sse2  2cores detected");
  EXPECT_EQ(ProcessorStatusText(false, false, false, 1), " 1core detected");
  EXPECT_EQ(ProcessorStatusText(true, false, true, 8), "mmx sse2  8cores detected");
}
