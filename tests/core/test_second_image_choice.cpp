// The rule of the image choice: when it answers at once, which images it lists (each
// entry keeping its slot), the list's layout, and the check of an answer after the wait.
#include "core/SecondImageChoice.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quenlith;

namespace {
// Open image windows: slot and colour.
void OpenImages(const std::vector<std::pair<int, bool>> &images) {
  // The slots are global, so images of the previous case would otherwise show up in the next plan.
  ResetAllSlots();
  for (const auto &[slot, colour] : images) {
    // An image counts as open here with both marks set, and the plane count is kept in step with
    // the colour flag.
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotHasWindow[static_cast<size_t>(slot)] = true;
    SlotImage[static_cast<size_t>(slot)].IsColor = colour;
    SlotImage[static_cast<size_t>(slot)].PlaneCount = colour ? 3 : 1;
  }
}

struct Case {
  const char *Name;
  std::vector<std::pair<int, bool>> Images;
  int Slot;
  int Other;
  bool ColourOnly;
  // The slot taken without asking, or -1 when there is none; Entries then tells whether there is
  // anything to ask.
  int Direct;
  std::vector<int> Entries;
};
} // namespace

TEST(SecondImageChoice, Plans) {
  // Both Slot and Other are left out of the candidates. With images 1, 2 and 3, slot 2 and other
  // 3, only 1 remains and is listed. With just two images open and both left out, there is neither
  // a direct answer nor a list.
  const Case cases[] = {
      {"two images: the other without asking", {{1, false}, {4, false}}, 4, 4, false, 1, {}},
      {"two images, colour wanted, other grey", {{1, false}, {4, true}}, 4, 4, true, -1, {}},
      {"two images, colour wanted, other colour", {{1, true}, {4, false}}, 4, 4, true, 1, {}},
      {"three images: two entries", {{1, false}, {2, true}, {3, false}}, 2, 2, false, -1, {1, 3}},
      {"three images, colour only", {{1, false}, {2, true}, {3, true}}, 1, 1, true, -1, {2, 3}},
      {"an other slot is left out too", {{1, false}, {2, false}, {3, false}}, 2, 3, false, -1, {1}},
      {"two images with another slot taken", {{1, false}, {2, false}}, 1, 2, false, -1, {}},
      {"one image", {{5, false}}, 5, 5, false, -1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    OpenImages(c.Images);
    const TSecondImagePlan plan = PlanSecondImageChoice(c.Slot, c.Other, c.ColourOnly);
    EXPECT_EQ(plan.Direct, c.Direct);
    EXPECT_EQ(plan.Entries, c.Entries);
    EXPECT_EQ(plan.Ask, !c.Entries.empty());
  }
  ResetAllSlots();
}

TEST(SecondImageChoice, EqualFileNamesStayDistinctEntries) {
  OpenImages({{1, false}, {2, false}, {3, false}});
  SlotFileName[1] = "/nacht1/dark.fit";
  SlotFileName[2] = "/nacht2/dark.fit";
  const TSecondImagePlan plan = PlanSecondImageChoice(3, 3, false);
  // Entries are slot numbers, so two files called dark.fit in different folders can still be told
  // apart.
  EXPECT_EQ(plan.Entries, (std::vector<int>{1, 2}));
  ResetAllSlots();
}

TEST(SecondImageChoice, ListLayout) {
  // The heights fit 16 per entry plus 4: 20 for one entry, 244 for fifteen. More entries no longer
  // enlarge the list, and the client area is 40 higher than the list.
  const TImageChoiceLayout one = ImageChoiceLayout(1);
  EXPECT_EQ(one.ListHeight, 20);
  EXPECT_EQ(one.ClientHeight, 60);
  EXPECT_EQ(one.ButtonTop, 31);
  EXPECT_EQ(ImageChoiceLayout(15).ListHeight, 244);
  EXPECT_EQ(ImageChoiceLayout(48).ListHeight, 244);
  EXPECT_EQ(ImageChoiceLayout(48).ClientHeight, 284);
}

TEST(SecondImageChoice, AnswerIsCheckedAgainAfterTheWait) {
  OpenImages({{1, true}, {2, false}, {3, false}});
  EXPECT_EQ(CheckedSecondImage(1, true), 1);
  EXPECT_EQ(CheckedSecondImage(2, true), -1);
  EXPECT_EQ(CheckedSecondImage(2, false), 2);
  // Stands for an image closed while the question was open: the same answer that was accepted
  // above must now be refused.
  SlotHasWindow[2] = false;
  SlotUsed[2] = false;
  EXPECT_EQ(CheckedSecondImage(2, false), -1);
  EXPECT_EQ(CheckedSecondImage(0, false), -1);
  EXPECT_EQ(CheckedSecondImage(50, false), -1);
  ResetAllSlots();
}
