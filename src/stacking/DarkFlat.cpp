/*
 * Answers a dark scale request with 1 and leaves the images untouched.
 */
#include "stacking/DarkFlat.h"

namespace quenlith {

double FindDarkScale(int, int, bool) { return 1.0; }

void SubtractImage(int, int, bool, bool) {}

} // namespace quenlith
