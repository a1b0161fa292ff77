#pragma once
// The option bytes of the settings dialog that the display routines read.
#include "core/Settings.h"

namespace quenlith {

// "Schwarz immer auf 0 setzen": the display black point is always 0.
inline constexpr int OptionBlackAlwaysZero = 24;
// "Gamma bei Bildern mit mehr als 8 Bit skalieren": AutoLevels sets an automatic gamma.
inline constexpr int OptionAutoGamma = 25;

inline bool OptionSet(int index) {
  return index >= 0 && index < static_cast<int>(OptionFlags.size()) &&
         OptionFlags[static_cast<std::size_t>(index)] != 0;
}

} // namespace quenlith
