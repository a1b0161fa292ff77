#pragma once
// Speckle interferometry, first half: the offset vectors in the frequency plane, the memory
// estimate of a run, and the accumulation of a series of short exposures.
//
// For every offset vector v and every frequency u of a frame's half spectrum the run adds
// S(u) conj(S(u + v)) into one accumulator per vector and colour plane; in TC mode ("KT"
// off) each product is also turned by the unit phasor of the frame's own S(v). The frames
// come from a list of files, a numbered series or a video; each is cut to the crop, brought
// to the chosen channel and transformed with FFT2DForward. SpeckleReconstruct.h turns the
// accumulators into an image.
//
// Spectrum layout (FFT.h): width W = N + 2, height H, halfW = W / 2; row r holds vertical
// frequency r - H/2, its columns 0..halfW-1 the real parts and halfW..W-1 the imaginary
// parts of horizontal frequencies 0..halfW-1. Every accumulator has the same layout.
//
// Threads. Each accumulator is written by one thread only and the frames are added in order,
// so the sums have the same bits whether the vectors of a frame run on the calling thread
// alone, with the one extra thread (vectors 3, 5, 7, ... when "Multicores" is on and there
// are at least six vectors) or spread over the row pool (more than two workers); other
// threads are used only for frames of some million products. The
// zero-frequency sample and the sums of the first three vectors are changed by the calling
// thread before any product is taken. The packed path (UseSSE) and the plain path give the
// same bits.
#include "display/Raster.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenlith {

// Capacity of every per-vector array.
inline constexpr int OffsetVectorLimit = 250;
// A run is offered while the accumulators stay below this many MB.
inline constexpr std::int64_t SpeckleMemoryLimitMB = 1900;
// The first spectrum plane of the channel choices "RGB", "Y,s/w", "R", "G", "B".
inline constexpr std::array<int, 5> ChannelPlane = {1, 1, 1, 2, 3};
inline constexpr int ChannelRGB = 0;
inline constexpr int ChannelGrey = 1;

// Parameters of the extra accumulation thread: vectors First, First + 2, ... <= Last of one
// spectrum plane into accumulator plane AccPlane.
struct SpeckleWorkerBlock {
  int SpectrumSlot = -1;
  int AccPlane = 1;
  int First = 3;
  int Last = 0;
  const float *Samples = nullptr;
  int Width = 0; // of the spectrum plane
  int Height = 0;
  const std::int16_t *XList = nullptr; // vector n at position n
  const std::int16_t *YList = nullptr;
  const float *PhasorRe = nullptr; // the run's phasor of vector n at position n
  const float *PhasorIm = nullptr;
  bool UnitPhasor = true; // "KT": every phasor is 1 + 0i
};

// What the speckle window keeps while it is open (it mirrors these fields).
struct SpeckleState {
  int FrameWidth = 0; // first frame of the chosen input; 0 = no input yet
  int FrameHeight = 0;
  int ChannelPlanes = 1;
  int ResultSpectrumSlot = -1;
  int ResultImageSlot = -1;
  int RawSpectrumSlot = -1;
  int EllipseVectorCount = 0;
  int VectorCount = 0;
  std::int64_t UsedMB = 0;
  std::int64_t NeededMB = 0;
  int AccumulatedPlanes = 0;
  bool SeriesMode = false;
  bool AviMode = false;
  bool SpectraReady = false;
  bool Running = false; // an accumulation or reconstruction is under way
  float HalfAxisX = 0;
  float HalfAxisY = 0;
  std::array<double, 4> DcNorm{-1, -1, -1, -1}; // planes 1..3; -1 = not yet set
  std::array<int, 4> DcNormCount{};
  std::array<double, 4> MinNoise{};
  std::array<std::array<double, 4>, 4> VectorSumRe{}; // [plane][vector 1..3]
  std::array<std::array<double, 4>, 4> VectorSumIm{};
  std::string SeriesFolder;
  std::array<std::array<double, OffsetVectorLimit + 1>, 4> VectorNoise{}; // [plane][vector]
  // The accumulators [vector 1..250][plane 1..3].
  std::array<std::array<std::vector<float>, 4>, OffsetVectorLimit + 1> VectorSpectra;
  std::array<std::int16_t, OffsetVectorLimit + 1> VectorX{}; // >= 0
  std::array<std::int16_t, OffsetVectorLimit + 1> VectorY{};
  bool KTMode = false;
  bool CropDragging = false; // crop-frame drag on the preview
  int DragStartX = 0;
  int DragStartY = 0;
  std::atomic<bool> WorkerBusy{false};
  int WorkerStarts = 0; // extra threads started (tests look at it)
  SpeckleWorkerBlock WorkerBlock;
  std::thread Worker;

  SpeckleState() = default;
  ~SpeckleState();
  SpeckleState(const SpeckleState &) = delete;
  SpeckleState &operator=(const SpeckleState &) = delete;
};

// Per-vector level factors of the last reconstruction (entries 1..250).
extern std::array<double, OffsetVectorLimit + 1> VectorLevelFactor;

// Fills VectorX/VectorY, EllipseVectorCount and VectorCount from the half-axes (which it
// may shrink so that at most 250 vectors result). Nothing while FrameWidth is 0.
void BuildOffsetVectors(SpeckleState &s);

// What the window shows after an estimate.
struct TSpeckleEstimate {
  bool Done = false; // false: no input yet, nothing changed
  int TcCount = 0;   // "TC Anzahl"
  std::int64_t FreeMB = 0;
  std::int64_t UsedMB = 0;
  std::int64_t NeededMB = 0;
  bool NeededRed = false;       // free memory < 6/5 of the need
  bool RegisterEnabled = false; // "Bilder registrieren"
};
// The crop as the window has it: the frame's extent in image pixels when shown.
struct TSpeckleCrop {
  bool Shown = false;
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};
// Half-axes from the crop and "Maximale Luftunruhe", the vectors, the memory need in 64-bit
// arithmetic. Sets AbortRequested (a change stops a running accumulation) and clears
// SpectraReady. freeBytes: the memory the caller found available.
TSpeckleEstimate UpdateMemoryEstimate(SpeckleState &s, const TSpeckleCrop &crop, int channelChoice, int turbulence,
                                      std::uint64_t freeBytes);

// The rectangle a run cuts (x0, y0, x1, y1, inclusive): the crop frame clamped to the first
// frame, or the whole first frame.
struct TCropRect {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};
TCropRect SpeckleCropRect(const SpeckleState &s, const TSpeckleCrop &crop);

// ---- Characters 1-13 of the "Fparam3" string ----
struct TSpeckleFieldTexts {
  std::string Border = "10";         // "Rand anpassen"
  std::string Turbulence = "50";     // "Maximale Luftunruhe"
  std::string MaxSteps = "1";        // "Max Schrittanzahl (0=Autokorr.)"
  std::string MaxRadius = "4.5";     // "Max Radius"
  std::string MaxResolution = "1.1"; // "Max Auflösung (Pixel)"
  std::string DR0 = "2.0";           // "D/r0"
};
// The fields from the string: characters 1-8 when it is longer than 7, 9-13 when longer
// than 12; a field whose characters are not digits of its kind keeps its default text.
void ReadSpeckleSettings(std::string_view text, TSpeckleFieldTexts &fields);
// The fields into characters 1-13 (replaced in place when the string is longer than 12,
// else the string becomes the 13 characters). Values are rounded to tenths before the
// integer part is clamped (9.96 is stored as 10.0); a text that is no number counts as 0.
void WriteSpeckleSettings(std::string &text, const TSpeckleFieldTexts &fields);

// ---- The accumulation run ----
enum class TSpeckleInputMode { List, Series, Video };
struct TSpeckleInput {
  TSpeckleInputMode Mode = TSpeckleInputMode::List;
  std::vector<std::string> Files; // list mode
  std::string FirstFile;          // series: first file; video: the video's file name
  int FromFrame = 1;              // "Frames:"
  int ToFrame = 9999;             // "bis:"
  int Step = 1;                   // "Step:"
  // Video: decodes frame index (0-based) and hands out its picture; false ends the run.
  std::function<bool(int index, const Raster *&picture)> ReadVideoFrame;
};
struct TSpeckleRunParams {
  TSpeckleInput Input;
  TSpeckleCrop Crop;
  int ChannelChoice = ChannelRGB;
  bool KTMode = false;
  int InnerBlend = 10; // "Rand anpassen"
  // "Image n" and the like (the status line).
  std::function<void(const std::string &text)> Status;
  // A frame was loaded into slot (the preview shows it); video frames are shown by the caller.
  std::function<void(int slot)> ShowFrame;
};
// Runs the accumulation; returns the number of frames counted (0 when fewer than two list
// entries, no frame or an abort before the first). A missing free slot ends the run with
// "Es sind zu viele Bilder geöffnet" and frees what it took. Sets SpectraReady at the end.
int RunSpeckleAccumulation(SpeckleState &s, const TSpeckleRunParams &params);

// Frees every accumulator and the spectrum slots (joins a running extra thread first).
void FreeSpeckleData(SpeckleState &s);

// The extra thread's body: the vectors First, First + 2, ... of the block, then WorkerBusy
// is cleared (its last action).
void AccumulateVectorSpectra(SpeckleState &s, const SpeckleWorkerBlock &block);

// One vector (dx, dy) of one spectrum plane into its accumulator: for every row r with
// 0 <= r + dy < H and column c < halfW - dx, acc(r, c) += S(r, c) conj(S(r + dy, c + dx)) w.
// Sums in float; the packed path follows the plain one's operations exactly.
void AccumulateVector(const float *spectrum, float *acc, int width, int height, int dx, int dy, float wRe, float wIm,
                      bool unitPhasor, bool useSse);

// Row kernels: n columns, a = S(r, c..), b = S(r + dy, c + dx..).
void AccumulateRowPlain(const float *aRe, const float *aIm, const float *bRe, const float *bIm, float *accRe,
                        float *accIm, int n, float wRe, float wIm, bool unitPhasor);
void AccumulateRowSse(const float *aRe, const float *aIm, const float *bRe, const float *bIm, float *accRe,
                      float *accIm, int n, float wRe, float wIm, bool unitPhasor);

} // namespace quenlith
