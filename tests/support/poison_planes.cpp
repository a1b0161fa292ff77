// Linked into every test program: new plane floats are the poison NaN (core/Plane.h), so
// that a command reading a sample it never wrote shows in the results the tests check.
#include "core/Plane.h"

namespace {
const bool PoisonOn = (quenlith::SetPoisonNewPlanes(true), true);
} // namespace
