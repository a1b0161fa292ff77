#pragma once
// The rule of ChooseSecondImage, the program's way of asking for a second image: which
// image windows the choice lists, when it answers without asking, the list's layout, and
// the check of the answer after the wait.
//
// Each entry keeps its slot number, so that two images of the same file name (from two
// folders) are never confused.
#include <vector>

namespace quenlith {

struct TSecondImagePlan {
  // The answer without asking (-1 when the list decides or there is nothing to choose).
  int Direct = -1;
  // True when the list has entries and the user must choose.
  bool Ask = false;
  // The slots listed, in slot order.
  std::vector<int> Entries;
};

// slot: the image the command works on; other: a slot already taken (equal to slot when
// there is none). With exactly two image windows and slot = other, the other window's
// image is the answer (unless colourOnly and it is grey). Otherwise every slot with a
// window other than slot and other, and with colourOnly only colour images, is listed.
TSecondImagePlan PlanSecondImageChoice(int slot, int other, bool colourOnly);

// Number of image windows.
int CountImageWindows();

// The list's layout: at most 15 rows of itemHeight, plus 4; the window's client height
// 40 more; the buttons' top 11 below the list.
struct TImageChoiceLayout {
  int ListHeight = 0;
  int ClientHeight = 0;
  int ButtonTop = 0;
};
TImageChoiceLayout ImageChoiceLayout(int entries, int itemHeight = 16);

// The chosen slot checked again after the wait (during which windows may have closed):
// the slot when it is still in use, has a window and (with colourOnly) is colour, else -1.
int CheckedSecondImage(int chosen, bool colourOnly);

} // namespace quenlith
