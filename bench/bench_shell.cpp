// The shell's per-event work: the menu and button rule with 49 image windows open (it
// runs on every change of the active window), and one tick of the memory tool bar's map
// (reading this process's address space, compacting and laying it out).
#include "core/Cpu.h"
#include "core/MenuState.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace quenlith;

namespace {

void BM_EnableMenuItems49Windows(benchmark::State &state) {
  ResetAllSlots();
  for (int slot = 1; slot <= SlotLimit; ++slot) {
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotHasWindow[static_cast<size_t>(slot)] = true;
    SlotImage[static_cast<size_t>(slot)].IsColor = slot % 2 == 0;
  }
  SlotMarks[17].Shape1Visible = true;
  Hooks().activeWindowSlot = [] { return 17; };
  for (auto _ : state) {
    const TMenuState menus = EnableMenuItems(CurrentMenuStateInput(false, false));
    benchmark::DoNotOptimize(menus.Items.data());
  }
  ResetShellHooks();
  ResetAllSlots();
}
BENCHMARK(BM_EnableMenuItems49Windows)->Unit(benchmark::kMicrosecond);

// Argument: map width in pixels; 0 the whole range, 1 zoomed.
void BM_AddressSpaceMapTick(benchmark::State &state) {
  const int width = static_cast<int>(state.range(0));
  const bool zoom = state.range(1) != 0;
  std::vector<TMemoryRegion> regions;
  for (auto _ : state) {
    ReadAddressSpaceMap(regions);
    const TAddressSpaceMapLayout layout = LayoutAddressSpaceMap(CompactAddressSpaceMap(regions), width, zoom, 0);
    benchmark::DoNotOptimize(layout.Spans.data());
  }
  state.counters["regions"] = static_cast<double>(regions.size());
}
BENCHMARK(BM_AddressSpaceMapTick)->Args({1100, 0})->Args({1100, 1})->Args({3800, 0})->Unit(benchmark::kMicrosecond);

} // namespace
