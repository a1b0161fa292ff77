#include "formats/PlaneAllocation.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"

#include <algorithm>

namespace quenlith {

bool FitsInMemory(std::uint64_t bytes) {
  const std::uint64_t available = AvailableMemory();
  return available == 0 || bytes < available;
}

void AllocatePlane(Plane &plane, std::size_t n) {
  // The old block goes first, so that both are never held at once.
  Plane().swap(plane);
  plane.reserve(n);
  const std::size_t bytes = n * sizeof(float);
  AdviseHugePages(plane.data(), bytes);
  // The first write of each page faults it in (the system clears it): done by every core,
  // so that the clearing below runs over memory that is already there.
  constexpr std::size_t chunkBytes = std::size_t{2} << 20;
  if (bytes >= 4 * chunkBytes) {
    float *data = plane.data();
    const int chunks = static_cast<int>((bytes + chunkBytes - 1) / chunkBytes);
    ParallelRows(0, chunks, [data, n](int first, int last) {
      constexpr std::size_t perChunk = chunkBytes / sizeof(float);
      constexpr std::size_t perPage = 4096 / sizeof(float);
      const std::size_t stop = std::min(n, static_cast<std::size_t>(last) * perChunk);
      for (std::size_t i = static_cast<std::size_t>(first) * perChunk; i < stop; i += perPage)
        data[i] = 0.0f;
    });
  }
  plane.resize(n);
}

} // namespace quenlith
