#pragma once
// Planes of the readers: checked against the memory still available before they are
// made, and made so that filling them costs as few page faults as it can.
#include "core/Slots.h"

#include <cstddef>
#include <cstdint>

namespace quenlith {

// True when bytes more can be allocated (or the system does not say how much can).
bool FitsInMemory(std::uint64_t bytes);

// plane becomes n elements in a fresh block, unfilled: the reader writes every one (its
// loop on every core is the first to touch the pages); large planes are advised to use huge
// pages, which save most of the page faults of the first writes (dear on virtual machines).
void AllocatePlane(Plane &plane, std::size_t n);

} // namespace quenlith
