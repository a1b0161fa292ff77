#include "formats/PlaneAllocation.h"

#include "core/Cpu.h"

namespace quenlith {

bool FitsInMemory(std::uint64_t bytes) {
  const std::uint64_t available = AvailableMemory();
  return available == 0 || bytes < available;
}

void AllocatePlane(Plane &plane, std::size_t n) {
  // Unfilled: the reader's loop, on every core, is the first to touch each page.
  MakePlane(plane, n);
}

} // namespace quenlith
