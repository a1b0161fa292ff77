#include "core/TanhTable.h"

#include <cmath>

namespace quenlith {

std::array<float, TanhTableLast + 1> TanhTable{};
std::array<std::int16_t, TanhTableLast + 1> TanhTable16{};

void BuildTanhTable() {
  for (int i = 0; i <= TanhTableLast; ++i) {
    const double t = std::tanh(i / 1000.0);
    TanhTable[static_cast<size_t>(i)] = static_cast<float>(t);
    // |t| < 1, so the product stays below 16384 and fits the 16-bit entry.
    TanhTable16[static_cast<size_t>(i)] = static_cast<std::int16_t>(std::nearbyint(t * TanhFixedOne));
  }
}

namespace {
// Samplers may run before the main window exists (tests, batch runs); the table must
// never be read empty.
struct StartUp {
  StartUp() { BuildTanhTable(); }
} g_startUp;
} // namespace

} // namespace quenlith
