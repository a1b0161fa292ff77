// Linked into every test program: new plane floats are a poison (core/Plane.h), so that a
// command reading a sample it never wrote shows in the results the tests check. The finite
// poison unless QUENLITH_POISON_PLANES chooses another ("nan", a number; "0" none).
#include "core/Plane.h"
#include "core/PlanePoison.h"

#include <cstdio>
#include <cstdlib>

namespace {
bool SwitchOn() {
  const char *text = std::getenv("QUENLITH_POISON_PLANES");
  if (!text) {
    quenlith::SetPoisonNewPlanes(true);
    return true;
  }
  if (!quenlith::SetPlanePoisonFromText(text)) {
    std::fprintf(stderr, "QUENLITH_POISON_PLANES=%s: neither 0, nan, finite nor a finite number\n", text);
    std::abort();
  }
  return true;
}
const bool PoisonOn = SwitchOn();
} // namespace
