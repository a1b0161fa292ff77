#pragma once
// The poison of new plane floats (core/Plane.h) and its switch.
//
// The tests' poison is finite and huge (PlanePoisonFinite): it shows in sums and in
// comparisons alike, and neither data nor the no-data mark can hold it. The NaN
// (PlanePoisonBits, a payload of its own) can be chosen, but it is the program's own
// no-data, so a read of it often passes for a missing sample.
#include "core/Plane.h"

#include <cstdint>
#include <vector>

namespace quenlith {

inline constexpr float PlanePoisonFinite = 3.0e30f;

// A plane whose block is used again as new output that its writer fills whole: under the
// tests its floats become the poison too, so that a sample left unwritten shows there as
// in a fresh plane (in the program they keep an earlier image's values). Nothing otherwise.
void PoisonReusedPlane(Plane &plane) noexcept;
// The same for a working buffer of plane samples.
void PoisonReusedPlane(std::vector<float> &buffer) noexcept;

// The poison's bits (the finite one until another is chosen), used while PoisonNewPlanes().
std::uint32_t PlanePoisonValueBits() noexcept;
// On, with the float of these bits as the poison.
void SetPlanePoison(std::uint32_t bits) noexcept;
// The switch as text (the environment's QUENLITH_POISON_PLANES, read at the start): empty
// or "0" off; "nan" the NaN; "1" or "finite" the finite poison; else a finite number, the
// poison itself. False (and the switch unchanged) for anything else.
bool SetPlanePoisonFromText(const char *text) noexcept;

} // namespace quenlith
