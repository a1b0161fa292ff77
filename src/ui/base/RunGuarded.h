#pragma once
// Every command, timer and mouse handler runs inside RunGuarded: an exception never
// crosses the Qt event loop; it is shown in an error box and the program goes on.
#include <functional>

namespace quenlith {

// Runs work; returns false when it threw (after the message was shown).
bool RunGuarded(const std::function<void()> &work);

} // namespace quenlith
