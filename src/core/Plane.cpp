/*
 * Keeps the process-wide poison switch for new plane floats, and fills or copies large planes in
 * parallel blocks. The switch is one state of two atomics, built on first use; Plane's constructor
 * and resize query it, and building it reads the environment variable. MakePlane gives the fresh
 * storage: MakeFilledPlane fills its result, and CopyPlaneValues falls back on it when the
 * target's block is too small. Fills and copies of up to one block stay on the calling thread,
 * longer ones are split through ParallelRows.
 */
#include "core/Plane.h"
#include "core/PlanePoison.h"

#include "core/RowParallel.h"
#include "core/Slots.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quenlith {

namespace {
std::uint32_t BitsOf(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

struct PoisonState {
  std::atomic<bool> On{false};
  std::atomic<std::uint32_t> Bits{BitsOf(PlanePoisonFinite)};
  PoisonState() {
    if (const char *text = std::getenv("QUENLITH_POISON_PLANES"))
      SetFromText(text);
  }
  bool SetFromText(const char *text) noexcept {
    const std::string_view t(text);
    if (t.empty() || t == "0") {
      On.store(false, std::memory_order_relaxed);
      return true;
    }
    std::uint32_t bits = 0;
    if (t == "nan") {
      bits = PlanePoisonBits;
    } else if (t == "1" || t == "finite") {
      // "1" is taken here, before the number parser, so a poison of 1.0 has to be written "1.0";
      // likewise "0.0" is a poison, not off.
      bits = BitsOf(PlanePoisonFinite);
    } else {
      float value = 0.0f;
      const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
      // The whole text has to be one number: "3x" stops early, and "inf" parses but is not finite.
      // Both return before either store, so the old setting stands.
      if (error != std::errc() || end != t.data() + t.size() || !std::isfinite(value))
        return false;
      bits = BitsOf(value);
    }
    Bits.store(bits, std::memory_order_relaxed);
    On.store(true, std::memory_order_relaxed);
    return true;
  }
};
PoisonState &Poison() {
  static PoisonState state;
  return state;
}

// Rows of FillPlaneValues' loop: blocks of 64 K floats (256 KB).
constexpr std::size_t FillBlock = std::size_t{1} << 16;
} // namespace

bool PoisonNewPlanes() noexcept {
  return Poison().On.load(std::memory_order_relaxed);
}

std::uint32_t PlanePoisonValueBits() noexcept {
  return Poison().Bits.load(std::memory_order_relaxed);
}

void SetPoisonNewPlanes(bool on) noexcept {
  Poison().On.store(on, std::memory_order_relaxed);
}

void SetPlanePoison(std::uint32_t bits) noexcept {
  Poison().Bits.store(bits, std::memory_order_relaxed);
  Poison().On.store(true, std::memory_order_relaxed);
}

bool SetPlanePoisonFromText(const char *text) noexcept {
  return text && Poison().SetFromText(text);
}

void detail::PoisonFloats(float *first, std::size_t count) noexcept {
  float poison = 0.0f;
  const std::uint32_t bits = PlanePoisonValueBits();
  std::memcpy(&poison, &bits, sizeof poison);
  std::fill(first, first + count, poison);
}

void PoisonReusedPlane(Plane &plane) noexcept {
  if (PoisonNewPlanes())
    detail::PoisonFloats(plane.data(), plane.size());
}

void PoisonReusedPlane(std::vector<float> &buffer) noexcept {
  if (PoisonNewPlanes())
    detail::PoisonFloats(buffer.data(), buffer.size());
}

void MakePlane(Plane &plane, std::size_t n) {
  // The temporary takes the old block and frees it at the end of this statement; resize then
  // starts from size 0, so with the switch on it poisons all n floats.
  Plane().swap(plane);
  ReservePlane(plane, n);
  plane.resize(n);
}

void FillPlaneValues(Plane &plane, float value) {
  const std::size_t n = plane.size();
  float *data = plane.data();
  if (n <= FillBlock) {
    std::fill(data, data + n, value);
    return;
  }
  // Rounded up: 150,000 floats make 3 blocks, and the min below ends the last one at 150,000
  // instead of 196,608.
  const int blocks = static_cast<int>((n + FillBlock - 1) / FillBlock);
  ParallelRows(0, blocks, [data, n, value](int first, int last) {
    const std::size_t begin = static_cast<std::size_t>(first) * FillBlock;
    const std::size_t end = std::min(n, static_cast<std::size_t>(last) * FillBlock);
    std::fill(data + begin, data + end, value);
  });
}

void CopyFloatsParallel(const float *from, float *to, std::size_t n) {
  if (n <= FillBlock) {
    std::copy(from, from + n, to);
    return;
  }
  const int blocks = static_cast<int>((n + FillBlock - 1) / FillBlock);
  ParallelRows(0, blocks, [from, to, n](int first, int last) {
    const std::size_t begin = static_cast<std::size_t>(first) * FillBlock;
    const std::size_t end = std::min(n, static_cast<std::size_t>(last) * FillBlock);
    std::copy(from + begin, from + end, to + begin);
  });
}

void CopyPlaneValues(const Plane &from, Plane &to) {
  if (&from == &to)
    return;
  const std::size_t n = from.size();
  // Base::resize bypasses the poisoning in Plane::resize, which the copy would overwrite at once.
  if (to.capacity() >= n)
    to.Base::resize(n); // every float is written below
  else
    MakePlane(to, n);
  CopyFloatsParallel(from.data(), to.data(), n);
}

void MakeFilledPlane(Plane &plane, std::size_t n, float value) {
  MakePlane(plane, n);
  FillPlaneValues(plane, value);
}

} // namespace quenlith
