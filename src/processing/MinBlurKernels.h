#pragma once
// A span of one minimum-blur row, as a plain and an SSE twin with the same order of float
// operations, so both give the same bits. A span is given only the neighbours that lie
// inside the image for all of its columns (no edge test per pixel).
#include "core/NoData.h"

namespace quenlith {

struct TMinBlurSpan {
  const float *Cur = nullptr; // the current row
  const float *Ref = nullptr; // the reference row
  float *Out = nullptr;
  // The neighbours that lie inside the image, in the order of the step: current and
  // reference rows, column offsets and weights.
  int Count = 0;
  const float *Rows[8] = {};
  const float *RefRows[8] = {};
  int Dx[8] = {};
  float W[8] = {};
  // For the SSE twin: the neighbours' rows of counted values (NaN where a pixel does not
  // count), as MinBlurCountedRow writes them.
  const float *CountedRows[8] = {};
  float Wc = 0;    // centre weight
  float AbsWc = 0; // |Wc|, the centre's share of the weight
};

// Which pixels of a row count as neighbours: counted := the value where it does, else NaN
// (a counted value is valid, so never NaN). One plane to read per neighbour and no reference.
void MinBlurCountedRow(const float *cur, const float *ref, float *counted, int n, bool minimum);
void MinBlurCountedRowSse(const float *cur, const float *ref, float *counted, int n, bool minimum);

// Columns [x0, x1) of out (every x + Dx[k] inside the row). Minimum mode: a pixel below its
// reference keeps its value alone, and only neighbours at or above their reference count.
void MinBlurSpanPlain(const TMinBlurSpan &s, bool minimum, int x0, int x1);
void MinBlurSpanSse(const TMinBlurSpan &s, bool minimum, int x0, int x1);

} // namespace quenlith
