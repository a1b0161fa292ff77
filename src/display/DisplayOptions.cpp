/*
 * Holds the table of option bytes; a lambda runs once to fill it, leaving unlisted entries at 0.
 */
#include "display/DisplayOptions.h"

namespace quenlith {

// Start values: 1 at 0, 1, 17, 18, 25, 32, 34, 40, 41, 42, 44; 2 at 16.
std::array<std::uint8_t, 48> OptionFlags = [] {
  std::array<std::uint8_t, 48> flags{};
  for (int i : {0, 1, 17, 18, 25, 32, 34, 40, 41, 42, 44})
    flags[static_cast<std::size_t>(i)] = 1;
  flags[16] = 2;
  return flags;
}();

} // namespace quenlith
