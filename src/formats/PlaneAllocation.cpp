#include "formats/PlaneAllocation.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"

#include <algorithm>

#include <sys/mman.h>

namespace quenlith {

bool FitsInMemory(std::uint64_t bytes) {
  const std::uint64_t available = AvailableMemory();
  return available == 0 || bytes < available;
}

void AllocatePlane(Plane &plane, std::size_t n) {
  // The old block goes first, so that both are never held at once.
  Plane().swap(plane);
  plane.reserve(n);
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const std::size_t bytes = n * sizeof(float);
  if (bytes >= 4 * huge) {
    // Only whole 2 MB blocks are advised; it is a hint.
    const auto start = reinterpret_cast<std::uintptr_t>(plane.data());
    const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (start + bytes) & ~(huge - 1);
    if (end > begin)
      madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
    // The first write of each page faults it in (the system clears it): done by every
    // core, so that the clearing below runs over memory that is already there.
    float *data = plane.data();
    const int chunks = static_cast<int>((bytes + huge - 1) / huge);
    ParallelRows(0, chunks, [data, n](int first, int last) {
      constexpr std::size_t perChunk = huge / sizeof(float);
      constexpr std::size_t perPage = 4096 / sizeof(float);
      const std::size_t stop = std::min(n, static_cast<std::size_t>(last) * perChunk);
      for (std::size_t i = static_cast<std::size_t>(first) * perChunk; i < stop; i += perPage)
        data[i] = 0.0f;
    });
  }
  plane.resize(n);
}

} // namespace quenlith
