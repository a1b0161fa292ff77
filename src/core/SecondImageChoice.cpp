/*
 * Decides which image can serve as a second image, working from the window and usage tables of the
 * slots. PlanSecondImageChoice either answers at once or lists the candidates, and
 * CheckedSecondImage repeats the same tests on the chosen slot after the wait.
 */
#include "core/SecondImageChoice.h"

#include "core/Slots.h"

#include <algorithm>

namespace quenlith {

namespace {
bool HasWindow(int slot) {
  return slot >= 1 && slot <= SlotLimit && SlotHasWindow[static_cast<size_t>(slot)] &&
         SlotUsed[static_cast<size_t>(slot)];
}
// The slot is not range-checked here, so callers test HasWindow first.
bool IsColourSlot(int slot) {
  return SlotImage[static_cast<size_t>(slot)].IsColor;
}
} // namespace

int CountImageWindows() {
  int n = 0;
  for (int s = 1; s <= SlotLimit; ++s)
    n += HasWindow(s) ? 1 : 0;
  return n;
}

TSecondImagePlan PlanSecondImageChoice(int slot, int other, bool colourOnly) {
  TSecondImagePlan plan;
  if (slot == other && CountImageWindows() == 2) {
    for (int s = 1; s <= SlotLimit; ++s)
      if (s != slot && HasWindow(s)) {
        if (!colourOnly || IsColourSlot(s)) {
          plan.Direct = s;
          return plan;
        }
        break;
      }
  }
  for (int s = 1; s <= SlotLimit; ++s)
    if (s != slot && s != other && HasWindow(s) && (!colourOnly || IsColourSlot(s)))
      plan.Entries.push_back(s);
  plan.Ask = !plan.Entries.empty();
  return plan;
}

TImageChoiceLayout ImageChoiceLayout(int entries, int itemHeight) {
  TImageChoiceLayout l;
  // 20 entries of 16 give 15 * 16 + 4 = 244, a client height of 284 and buttons at 255.
  l.ListHeight = std::clamp(entries, 0, 15) * itemHeight + 4;
  l.ClientHeight = l.ListHeight + 40;
  l.ButtonTop = l.ListHeight + 11;
  return l;
}

int CheckedSecondImage(int chosen, bool colourOnly) {
  if (!HasWindow(chosen) || (colourOnly && !IsColourSlot(chosen)))
    return -1;
  return chosen;
}

} // namespace quenlith
