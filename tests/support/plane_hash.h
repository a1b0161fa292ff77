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
#include <functional>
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

// The hashes of one case: with the vector paths on, and with the plain paths forced.
struct TPinned {
  std::uint64_t Vector, Plain;
  TPinned(std::uint64_t both) : Vector(both), Plain(both) {} // NOLINT: one hash for both paths
  TPinned(std::uint64_t vector, std::uint64_t plain) : Vector(vector), Plain(plain) {}
};

// Runs body for every path and worker count; each run's hash must equal the pinned one.
inline void ForEveryPath(const std::function<std::uint64_t()> &body, const TPinned &pinned) {
  for (const bool plain : {false, true})
    for (const int workers : {1, 2, 8}) {
      SCOPED_TRACE(::testing::Message() << "plain " << plain << ", workers " << workers);
      ForcePlainPaths(plain);
      SetParallelWorkerCount(workers);
      const std::uint64_t hash = body();
      ForcePlainPaths(false);
      EXPECT_EQ(hash, plain ? pinned.Plain : pinned.Vector) << std::hex << "0x" << hash;
    }
}

} // namespace quenlith::testing_support
