#pragma once
// A fresh random seed for each run of a test that draws its frames, or the one the environment
// variable QUENLITH_SEED names, to replay a draw a failing run printed.
#include <cstdlib>
#include <random>
#include <string>

namespace quenlith::testing_support {

inline unsigned FreshSeed() {
  if (const char *given = std::getenv("QUENLITH_SEED"))
    return static_cast<unsigned>(std::stoul(given));
  return std::random_device{}();
}

} // namespace quenlith::testing_support
