#pragma once
// The activation tables of the neural networks and of the neural interpolation kernel:
// tanh(i/1000) for i = 0..2000 as 32-bit floats and as 16-bit fixed point (x 16384).
// Built once at start-up (and again by the network code when it rebuilds its tables);
// read-only afterwards, so worker threads may read them freely.
#include <array>
#include <cstdint>

namespace quenlith {

inline constexpr int TanhTableLast = 2000;
inline constexpr int TanhFixedOne = 16384; // 1.0 in the 16-bit table

extern std::array<float, TanhTableLast + 1> TanhTable;
extern std::array<std::int16_t, TanhTableLast + 1> TanhTable16;

// Fills both tables; cheap, idempotent.
void BuildTanhTable();

} // namespace quenlith
