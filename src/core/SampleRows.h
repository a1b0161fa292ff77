#pragma once
// A row of samples of a decoded picture read as plane values, one sample every Step bytes.
// It is a random-access iterator, so that a plane with reserved room takes a whole row by
// one insert at its end: the row is written once, never cleared first.
#include "core/Slots.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace quenlith {

// Read(p) gives the plane value of the sample at p.
template <class Read> struct SampleRow {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = float;
  using difference_type = std::ptrdiff_t;
  using pointer = const float *;
  using reference = float;

  const std::uint8_t *At = nullptr;
  std::ptrdiff_t Step = 1; // bytes from one sample to the next
  Read Reader{};

  float operator*() const { return Reader(At); }
  float operator[](difference_type n) const { return Reader(At + n * Step); }
  SampleRow &operator++() {
    At += Step;
    return *this;
  }
  SampleRow operator++(int) {
    SampleRow old = *this;
    At += Step;
    return old;
  }
  SampleRow &operator--() {
    At -= Step;
    return *this;
  }
  SampleRow operator--(int) {
    SampleRow old = *this;
    At -= Step;
    return old;
  }
  SampleRow &operator+=(difference_type n) {
    At += n * Step;
    return *this;
  }
  SampleRow &operator-=(difference_type n) {
    At -= n * Step;
    return *this;
  }
  friend SampleRow operator+(SampleRow it, difference_type n) { return it += n; }
  friend SampleRow operator+(difference_type n, SampleRow it) { return it += n; }
  friend SampleRow operator-(SampleRow it, difference_type n) { return it -= n; }
  friend difference_type operator-(const SampleRow &a, const SampleRow &b) { return (a.At - b.At) / a.Step; }
  friend bool operator==(const SampleRow &a, const SampleRow &b) { return a.At == b.At; }
  friend auto operator<=>(const SampleRow &a, const SampleRow &b) { return a.At <=> b.At; }
};

// Samples [0, count) of the row starting at first, Step bytes apart.
template <class Read>
SampleRow<Read> RowEnd(const SampleRow<Read> &first, std::size_t count) {
  return first + static_cast<std::ptrdiff_t>(count);
}

// Puts count values into plane elements at..at + count - 1: appended when the plane ends at
// `at` (the plane must have room reserved to stay where it is), else written over.
template <class Read> void PutRow(Plane &plane, std::size_t at, const SampleRow<Read> &first, std::size_t count) {
  if (plane.size() == at)
    plane.insert(plane.end(), first, RowEnd(first, count));
  else
    std::copy(first, RowEnd(first, count), plane.begin() + static_cast<std::ptrdiff_t>(at));
}

} // namespace quenlith
