#pragma once
// The experimental filters and measurement tests of the hidden test menu (visible once the
// test menu is unlocked): shift sharpening, the text anti-aliasing filter, "Tiefpass2",
// "CFilter" and its coefficient search, the noise shares, the ring-score star map, the
// synthetic shift and brightness tests, "TranspTest" and the shift-sharpening search.
#include <string>

namespace quenlith {

class TMainForm;

// The remembered inputs of the synthetic tests (the last values entered in this run).
struct TTestMenuMemory {
  std::string StarRadius = "2.0";
  std::string Noise = "0.0";
  std::string Subpixel = "0.0";
  std::string Frequency = "0";
};
extern TTestMenuMemory TestMenuMemory;

void InstallTestMenuCommands(TMainForm &form);

} // namespace quenlith
