#pragma once
// A plane: the float samples of one colour layer, row after row.
//
// New storage is handed to its writer unfilled: Plane(n) and resize(n) leave the new
// floats as the memory had them, so that the first touch of every page and the writes run
// in the writer's own loop, on every core (a zero fill on one thread first cost 5-6 ms per
// 65 MB, and up to 85 ms on a loaded machine). Code that needs zeros, or any other value,
// says so: Plane(n, v), resize(n, v) and assign(n, v) fill on the calling thread (small
// planes), MakeFilledPlane fills on every core (large ones).
//
// Under the tests (core/PlanePoison.h: a finite poison unless QUENLITH_POISON_PLANES
// chooses the NaN PlanePoisonBits or a value) the new floats of Plane(n) and resize(n) are
// a poison no data holds, so that a command that reads a sample it never wrote shows in
// its results.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace quenlith {

// An allocator that leaves a value-initialised float as the memory had it (a default
// construction); everything else as std::allocator.
template <class T> struct UnfilledAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  UnfilledAllocator() noexcept = default;
  template <class U> UnfilledAllocator(const UnfilledAllocator<U> &) noexcept {}
  template <class U> struct rebind {
    using other = UnfilledAllocator<U>;
  };
  template <class U> void construct(U *p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args> void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T, class U> bool operator==(const UnfilledAllocator<T> &, const UnfilledAllocator<U> &) noexcept {
  return true;
}

inline constexpr std::uint32_t PlanePoisonBits = 0x7FC0DEADu;

// True while new plane floats are filled with the poison.
bool PoisonNewPlanes() noexcept;
void SetPoisonNewPlanes(bool on) noexcept;
namespace detail {
void PoisonFloats(float *first, std::size_t count) noexcept;
}

class Plane : public std::vector<float, UnfilledAllocator<float>> {
public:
  using Base = std::vector<float, UnfilledAllocator<float>>;
  using Base::Base;
  using Base::operator=;

  Plane() noexcept = default;
  // n floats, unfilled: the caller writes every one.
  explicit Plane(size_type n) : Base(n) { Poison(0); }
  Plane(const Plane &) = default;
  Plane(Plane &&) noexcept = default;
  Plane &operator=(const Plane &) = default;
  Plane &operator=(Plane &&) noexcept = default;

  // Copies to and from float buffers of std::allocator, so that code written for planes of
  // that type keeps working (each is a copy, as it was).
  explicit Plane(const std::vector<float> &values) : Base(values.begin(), values.end()) {}
  Plane &operator=(const std::vector<float> &values) {
    Base::assign(values.begin(), values.end());
    return *this;
  }
  operator std::vector<float>() const { return std::vector<float>(begin(), end()); }
  using Base::swap;
  void swap(std::vector<float> &values) {
    Plane mine(values);
    values.assign(begin(), end());
    Base::swap(mine);
  }

  // The floats added by a growth are unfilled: the caller writes every one.
  void resize(size_type n) {
    const size_type old = size();
    Base::resize(n);
    Poison(old);
  }
  void resize(size_type n, const float &value) { Base::resize(n, value); }

private:
  void Poison(size_type from) noexcept {
    if (from < size() && PoisonNewPlanes())
      detail::PoisonFloats(data() + from, size() - from);
  }
};

// plane becomes n floats in a fresh block (the old one is freed first, so that both are
// never held at once), unfilled; a large block is advised to use huge pages.
void MakePlane(Plane &plane, std::size_t n);
// The same, every float set to value, the fill running on every core.
void MakeFilledPlane(Plane &plane, std::size_t n, float value);
// Every float of plane set to value on every core.
void FillPlaneValues(Plane &plane, float value);
// to becomes a copy of from, copied on every core; to's block is kept when it is large
// enough, else freed before the new one is made.
void CopyPlaneValues(const Plane &from, Plane &to);
// count floats from one buffer to another on every core (the two do not overlap).
void CopyFloatsParallel(const float *from, float *to, std::size_t count);

} // namespace quenlith
