#pragma once
// The windows created at start-up, right after the main window and in this order. They
// live until the program ends and are only shown and hidden. Windows whose modules do not
// exist yet are empty hidden shells under their number.
#include <array>

namespace quenlith {

class TMainForm;

inline constexpr std::array<int, 13> StartupFormNumbers = {1, 2, 3, 4, 8, 13, 14, 18, 19, 29, 30, 31, 33};

// Registers and creates each start-up window as a child window of the main window.
void CreateStartupForms(TMainForm *mainForm);

} // namespace quenlith
