#pragma once
// Iterative sharpening in the generic filter dialog: function 9 "PSF schärfen" sharpens with
// the image's own star profile (the star box StarBox, measured from a marked star), function
// 10 "Iteratives Gauss schärfen" with a Gaussian. Both change nothing below a black level
// derived from the noise, limit each step softly and never push a pixel above the bright
// threshold T below it.
//
// Also here: the star-box smoothing and support, the direct separable Gaussian that skips
// NoData (with a vector twin giving the same bits), and the pick-up of the marked star.
#include "core/Slots.h"
#include "display/StarBox.h"

#include <array>
#include <functional>
#include <string>

namespace quenlith {

class TFilterContext;

// ---- Star box helpers ----

// Blends percent % (clamped to 0..100) of a Gaussian smoothing of the given width into
// every plane of the box: weights exp(-(d / width)^2), reach R the first d with a weight
// below 0.01 (255 when none); a vertical pass over the valid cells of each column within
// +-R rows, then a horizontal one over the valid results of each row. NoData cells stay
// NoData. Then the box's extremes are recomputed. A width that is not above 0 does nothing.
void SmoothStarBox(TLockedpart &box, float width, float percent);

// The support of a star profile in box coordinates 0..31: from (15, 15, 15, 15) each edge
// moves out to the outermost column (row) whose valid pixels reach 2 % of the larger of
// |box minimum| and |box maximum|, scanned over 0..31 (display size 32) or 8..22.
// An empty (all 0 or all NoData) box gives the centre alone.
TImageRect PsfExtent(const TLockedpart &box);

// ---- Direct separable Gaussian ----

// Weights w(i) = exp(-(i / radius)^2) for i = 0..255 (0 when i / radius > 100) and the
// reach R, the first i with w(i) < 0.01; 255 when no weight is that small.
struct TSeparableGaussKernel {
  std::array<float, 256> Weights{};
  int Reach = 0;
};
TSeparableGaussKernel SeparableGaussKernel(float radius);

// One plane of Width x Height values: the rectangle X0..X1 x Y0..Y1 (inclusive) of Src is
// blurred into Dst through Temp (a plane of the same size; Dst may be Src). The vertical
// pass averages the valid values of rows y-R..y+R of a column (clipped to the image) into
// Temp, the source value itself where none is valid; it runs over the columns of the
// rectangle widened by R (clipped), which the horizontal pass reads. The horizontal pass
// averages the valid Temp values of columns x-R..x+R and writes them where Temp(x, y) is
// valid, else copies Temp. Dst outside the rectangle is left alone.
struct TSeparableGaussPlane {
  const float *Src = nullptr;
  float *Temp = nullptr;
  int TempTop = 0; // the row of the plane Temp's first row holds (0: Temp is a whole plane)
  float *Dst = nullptr;
  int Width = 0, Height = 0;
  int X0 = 0, X1 = -1, Y0 = 0, Y1 = -1;
  const TSeparableGaussKernel *Kernel = nullptr;
};
// The columns the vertical pass writes: the rectangle widened by R, clipped to the image.
int SeparableGaussFirstColumn(const TSeparableGaussPlane &p);
int SeparableGaussLastColumn(const TSeparableGaussPlane &p);
// The passes over rows [first, end) of the rectangle, plain and with SSE (four columns at a
// time, the rest plain); both give the same bits.
void SeparableGaussVerticalPlain(const TSeparableGaussPlane &p, int first, int end);
void SeparableGaussHorizontalPlain(const TSeparableGaussPlane &p, int first, int end);
void SeparableGaussVerticalSse(const TSeparableGaussPlane &p, int first, int end);
void SeparableGaussHorizontalSse(const TSeparableGaussPlane &p, int first, int end);

// Progress of a pass: percent 0..100; false stops the blur.
using TGaussProgress = std::function<bool(int percent)>;
// Both passes on every core (rows in bands; the same bits on any number of workers), with
// the SSE path when useSse. progress (may be empty) comes between bands, 0..50 % for the
// vertical and 50..100 % for the horizontal pass; AbortRequested or a false progress ends
// the blur after the band under way. False when stopped or the rectangle is empty.
bool SeparableGaussOnPlane(const TSeparableGaussPlane &p, bool useSse, const TGaussProgress &progress);

// The slot form: channel 0 blurs planes 1..plane count of the source, 1..3 only that
// plane, into the target (given the source plane's length when they differ; it may be the
// source). With showProgress the progress slot's window shows "Gauss" + text. The SSE path
// runs when the option allows it (UseSSE). False for unusable slots, an empty rectangle or
// an interruption.
bool ApplySeparableGauss(int srcSlot, int dstSlot, int channel, int left, int right, int top, int bottom, float radius,
                         bool showProgress, int progressSlot, const std::string &text);

// ---- The PSF ----

// The dialog's PSF box: StarBox when the command started, smoothed and raised to the
// fourth power (the sharpened profile of the back-projection).
extern TLockedpart PsfSharpenBox;

// How the pick-up asks for the image that holds the PSF star: (slot, caption) -> the chosen
// slot, or -1 when cancelled. The shell passes ChooseSecondImage.
using TPsfImageChooser = std::function<int(int slot, const std::string &caption)>;

// Measures the marked star of the slot's window into StarBox: the point mark's pixel, or the
// star located inside the selection frame. Without a mark the chooser is asked for another
// image (the same rule there; an image offered twice ends the question). With option byte
// 18 ("PSF skalieren") the border background of each box plane is subtracted. False, with
// the message "Die PSF konnte nicht bestimmt werden. Bitte die PSF markieren!", when no
// star was found.
bool TakePsfFromMarkedStar(int slot, const TPsfImageChooser &choose);

// The sharpened profile of step 4 of the start: each plane scaled by 1 / its maximum (10000
// for a maximum up to 1e-5) and raised to the fourth power keeping the sign; NoData stays.
void SharpenPsfBox(TLockedpart &box);

// What the start of function 9 did.
enum class TPsfStart {
  NoImage, // no active image or no free slot: nothing happened
  NoPsf,   // no PSF star: the work image was freed again
  DialogShown
};
// The menu command "Iteratives &PSF-schärfen": the work image, the PSF pick-up from the
// source, the dialog's PSF box, tool mode 2 and the dialog.
TPsfStart StartPsfSharpen(const std::string &menuCaption, const TPsfImageChooser &choose);

// ---- The dialog's bodies ----

// Thresholds of both functions from the source (see the functions below).
struct TSharpenLevels {
  double Strength = 1.0; // s (function 9) or f (function 10) after its limits
  double Noise = 0.0;    // n
  double G = 0.001, H = 0.001;
  double Black = 0.0;  // l
  double Bright = 0.0; // T
  double K = 0.0;      // k
};
TSharpenLevels PsfSharpenLevels(int sourceSlot, float strength, bool blackThreshold);
TSharpenLevels GaussSharpenLevels(int sourceSlot, float strength, bool blackThreshold);

// The row kernels of both functions: -1 (the default) follows UseSSE, 0 takes the plain
// and 1 the SSE kernels (tests compare the two on whole images).
extern int SharpenKernelPath;

void ComputePsfSharpen(TFilterContext &ctx);
void ComputeIterativeGaussSharpen(TFilterContext &ctx);

// Registers functions 9 and 10 with the dialog's run frame.
void InstallPsfSharpenBodies();

} // namespace quenlith
