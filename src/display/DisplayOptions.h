#pragma once
// The option bytes of the settings dialog that the display routines read.
// TODO(lead): these belong to the settings module; move the definition there when it lands.
#include <array>
#include <cstdint>

namespace quenlith {

// Indexes = Tag mod 10 + (Tag div 10) x 8 of the settings dialog's controls.
extern std::array<std::uint8_t, 48> OptionFlags;

// "Schwarz immer auf 0 setzen": the display black point is always 0.
inline constexpr int OptionBlackAlwaysZero = 24;
// "Gamma bei Bildern mit mehr als 8 Bit skalieren": AutoLevels sets an automatic gamma.
inline constexpr int OptionAutoGamma = 25;

inline bool OptionSet(int index) {
  return index >= 0 && index < static_cast<int>(OptionFlags.size()) &&
         OptionFlags[static_cast<std::size_t>(index)] != 0;
}

} // namespace quenlith
