#pragma once
// The colour-correction matrix: nine values in percent, row i gives output channel i
// (red, green, blue), column j multiplies input channel j. The dialog "Farbkorrektur"
// mirrors ColourMatrixSettings; the batch step loads a .qnf file into it and applies it.
//
// A .qnf file is plain text: the nine values as the dialog shows them, one per line, row by
// row, lines ended by CR LF, "." as decimal separator, nothing else.
#include "colour/ColourMatrix.h"

#include <array>
#include <string>

namespace quenlith {

inline constexpr int ColourMatrixFileMaxBytes = 4096; // a .qnf file is nine short lines
// The dialog's fields hold -1e6 .. 1e6 percent; a value beyond (1e40 would overflow the
// float factor) is no matrix the program made.
inline constexpr double ColourMatrixPercentLimit = 1e6;

struct TColourMatrixSettings {
  // The texts of the nine fields, row by row (the identity: 100 on the diagonal).
  std::array<std::string, 9> Texts{"100", "0", "0", "0", "100", "0", "0", "0", "100"};
  // The nine values in percent; false when a text is not a finite number within
  // +-ColourMatrixPercentLimit ("," is taken as decimal separator too).
  bool Values(std::array<double, 9> &percent) const;
};

extern TColourMatrixSettings ColourMatrixSettings;

// The matrix as float factors (percent x 0.01).
TColourMatrix ColourCorrectionFactors(const std::array<double, 9> &percent);

// Every pixel of src whose three values are valid: dst plane i := (m[i][1] R + m[i][2] G +
// m[i][3] B) x 0.01; other pixels of dst keep their values. src and dst are colour slots of
// equal size (the same slot works in place). False, dst unchanged, otherwise or when a
// text of ColourMatrixSettings is no number.
bool ApplyColorCorrection(int src, int dst);
bool ApplyColorCorrection(int src, int dst, const std::array<double, 9> &percent);

// Reads a .qnf file into ColourMatrixSettings. False without a message when the file does
// not exist; false with a message naming the file, settings unchanged, when it cannot be
// read, is too large, has fewer than nine lines or a line that is no number within
// +-ColourMatrixPercentLimit.
bool LoadColorCorrection(const std::string &fileName);
// Writes ColourMatrixSettings' texts (through a temporary file renamed over the target);
// false with a message naming the file when that fails.
bool SaveColorCorrection(const std::string &fileName);
// The file's bytes for a set of texts, and the texts of a file's bytes (false when the
// bytes are no .qnf matrix).
std::string ColourMatrixFileText(const TColourMatrixSettings &settings);
bool ParseColourMatrixFile(std::string_view bytes, TColourMatrixSettings &settings);

// The three history texts of "&Ok": "Rot: 100 0 0" and so on, with the program's colour
// names and six significant digits.
std::array<std::string, 3> ColourCorrectionHistoryRows(const std::array<double, 9> &percent);

} // namespace quenlith
