#include "core/Plane.h"

#include "core/RowParallel.h"
#include "core/Slots.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quenlith {

namespace {
bool PoisonFromEnvironment() {
  const char *text = std::getenv("QUENLITH_POISON_PLANES");
  return text && text[0] != '\0' && text[0] != '0';
}
std::atomic<bool> &PoisonSwitch() {
  static std::atomic<bool> on{PoisonFromEnvironment()};
  return on;
}

// Rows of FillPlaneValues' loop: blocks of 64 K floats (256 KB).
constexpr std::size_t FillBlock = std::size_t{1} << 16;
} // namespace

bool PoisonNewPlanes() noexcept {
  return PoisonSwitch().load(std::memory_order_relaxed);
}

void SetPoisonNewPlanes(bool on) noexcept {
  PoisonSwitch().store(on, std::memory_order_relaxed);
}

void detail::PoisonFloats(float *first, std::size_t count) noexcept {
  float poison = 0.0f;
  std::memcpy(&poison, &PlanePoisonBits, sizeof poison);
  std::fill(first, first + count, poison);
}

void MakePlane(Plane &plane, std::size_t n) {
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
