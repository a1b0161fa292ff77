#pragma once
// A fingerprint of a slot's pixels for tests that pin whole results bit for bit.
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace quenlith::testing_support {

// The fixture of tests that pin results: empty slots, and the plain-path switch, the worker
// count, the hooks and the stop flag restored after every case.
class PinnedOutputTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    AbortRequested = false;
  }
  void TearDown() override {
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    ResetShellHooks();
    ResetAllSlots();
    AbortRequested = false;
  }
};

// FNV-1a over the bytes of every plane, mixed with the size.
inline std::uint64_t SlotPixelHash(int slot) {
  std::uint64_t h = 1469598103934665603ull;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  for (int p = 1; p <= img.PlaneCount; ++p)
    for (float v : img.Planes[static_cast<std::size_t>(p)]) {
      std::uint32_t u = 0;
      std::memcpy(&u, &v, 4);
      for (int b = 0; b < 4; ++b) {
        h ^= (u >> (8 * b)) & 0xFFu;
        h *= 1099511628211ull;
      }
    }
  return h ^ (static_cast<std::uint64_t>(img.Width) << 32 | static_cast<std::uint64_t>(img.Height));
}

// FNV-1a over the bytes of one plane.
inline std::uint64_t PlaneHash(const std::vector<float> &plane) {
  std::uint64_t h = 1469598103934665603ull;
  for (float v : plane) {
    std::uint32_t u = 0;
    std::memcpy(&u, &v, 4);
    for (int b = 0; b < 4; ++b) {
      h ^= (u >> (8 * b)) & 0xFFu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

} // namespace quenlith::testing_support
