#pragma once
// Synthetic noise added to a copy of an image: Gaussian or uniform values of a given rms,
// optionally low-passed, optionally scaled with the pixel brightness.
//
// AddNoise writes target := source + noise over the target's region (its window's first
// mark, else the whole image) on the worked-on layers; other planes of the region get the
// source values, no-data source pixels leave the target pixel as it is. The noise comes in
// blocks of 4096 values, each drawn from a generator seeded by the call's seed, the plane
// and the block number: the same seed gives the same image on any number of threads.
// Between blocks of rows it processes pending events and stops when AbortRequested is set
// or when the source or target changed under it (then it returns false).
#include <array>
#include <cstdint>
#include <vector>

namespace quenlith {

inline constexpr int GaussTableSize = 2000;
// Normally distributed numbers (mean 0, standard deviation 1).
extern std::array<float, GaussTableSize> GaussTable;
// Refills GaussTable from the program's noise generator.
void FillGaussTable();
// Seeds the program's noise generator (tests, reproducible runs). Each AddNoise takes its
// seed from this generator.
void SeedNoiseGenerator(std::uint64_t seed);

inline constexpr int NoiseGauss = 0;
inline constexpr int NoiseUniform = 1;
inline constexpr int NoiseConstant = 0;
inline constexpr int NoiseLowPass = 1;

// Settings of the last computation that was not stopped (for the rest of the run).
struct TNoiseSettings {
  double Strength = 10.0;
  int Distribution = NoiseGauss;
  int Frequency = NoiseConstant;
  bool AdaptToBrightness = false;
  bool Valid = false;
};
extern TNoiseSettings RememberedNoise;
// True while AddNoise runs (a dialog requests a stop instead of starting another).
extern bool NoiseComputing;

// The buffer AddNoise keeps between calls of the same size; the dialog lets it go on closing.
void ReleaseNoiseScratch();

// distribution: NoiseGauss or NoiseUniform; frequency: NoiseConstant or NoiseLowPass.
// Source and target must be images of the same size and plane count.
bool AddNoise(int source, int target, int distribution, bool adaptToBrightness, double strength, int frequency);

// Gaussian noise is drawn from a table of NoiseTableSize normal numbers made for each
// plane from the seed (mean 0 and rms 1 exactly); uniform noise comes straight from the
// generator. Drawing from a table keeps the cost per pixel to a fraction of one random number.
inline constexpr int NoiseTableSize = 65536;
void FillNoiseTable(std::uint64_t seed, std::vector<float> &table);
// The noise of one block of values (count <= 4096): the generator is seeded from seed and
// block; table: FillNoiseTable's (unused for uniform noise).
void NoiseBlock(std::uint64_t seed, std::uint64_t block, int distribution, float strength, const float *table,
                float *out, int count);

} // namespace quenlith
