// "Timestamp laden": one line per identified file with a DATE-OBS card, each file in a
// free slot that is emptied again.
#include "core/FitsHeader.h"
#include "core/Slots.h"
#include "formats/TimestampList.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace quenlith;

namespace {
// Hour doubles as the mark for a date without a time: {2019, 12, 31} leaves it at -1, and the
// identifier then writes no time card.
struct Stamp {
  int Year, Month, Day;
  int Hour = -1, Minute = 0, Second = 0;
};

// An identifier that writes the cards of the files it knows, as the camera decoder does.
TFileIdentifier Identifier(const std::map<std::string, Stamp> &files, std::vector<int> *slotsUsed = nullptr) {
  // The map is captured by value, so the identifier stays valid after a temporary map passed to
  // Identifier is gone. slotsUsed is a bare pointer, and its vector must outlive the calls.
  return [files, slotsUsed](int slot, const std::string &name) {
    if (slotsUsed)
      slotsUsed->push_back(slot);
    // The header is created before the lookup, so an unknown file also leaves cards behind that
    // the caller has to clear.
    CreateBasicHeader(slot);
    const auto it = files.find(name);
    if (it == files.end())
      return false;
    InsertDateObsCard(slot, it->second.Year, it->second.Month, it->second.Day);
    if (it->second.Hour >= 0)
      InsertTimeObsCard(slot, it->second.Hour, it->second.Minute, it->second.Second);
    return true;
  };
}
} // namespace

TEST(TimestampList, LinesOfDateAndTime) {
  ResetAllSlots();
  const std::map<std::string, Stamp> files = {{"/fotos/Mond (1).CR2", {2021, 3, 4, 21, 5, 30}},
                                              {"/fotos/Jupiter ä.nef", {2019, 12, 31}}};
  std::vector<int> slots;
  const std::vector<std::string> lines =
      TimestampLines({"/fotos/Mond (1).CR2", "/fotos/leer.dng", "/fotos/Jupiter ä.nef"}, Identifier(files, &slots));
  // Three names give two lines because the identifier returns false for leer.dng.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "/fotos/Mond (1).CR2 2021-03-04 21:05:30");
  EXPECT_EQ(lines[1], "/fotos/Jupiter ä.nef 2019-12-31");
  // Each file used the first free slot, which was emptied again.
  EXPECT_EQ(slots, (std::vector<int>{1, 1, 1}));
  EXPECT_FALSE(SlotUsed[1]);
  EXPECT_TRUE(SlotHeader[1].empty());
  EXPECT_TRUE(SlotFileName[1].empty());
}

TEST(TimestampList, OpenImagesKeepTheirSlots) {
  ResetAllSlots();
  SlotUsed[1] = true;
  SlotFileName[1] = "offen.fit";
  CreateBasicHeader(1);
  const size_t cards = SlotHeader[1].size();
  std::vector<int> slots;
  // Slot 1 is occupied, so the file must go through slot 2 and leave the open image's name and
  // cards as they were.
  TimestampLines({"a.cr2"}, Identifier({{"a.cr2", {2020, 1, 2, 3, 4, 5}}}, &slots));
  EXPECT_EQ(slots, (std::vector<int>{2}));
  EXPECT_TRUE(SlotUsed[1]);
  EXPECT_EQ(SlotFileName[1], "offen.fit");
  EXPECT_EQ(SlotHeader[1].size(), cards);
  ResetAllSlots();
}

TEST(TimestampList, NoIdentifierNoFreeSlotAndFailures) {
  ResetAllSlots();
  EXPECT_TRUE(TimestampLines({"a.cr2"}, nullptr).empty());
  for (int s = 1; s <= SlotLimit; ++s)
    SlotUsed[static_cast<size_t>(s)] = true;
  EXPECT_TRUE(TimestampLines({"a.cr2"}, Identifier({{"a.cr2", {2020, 1, 2}}})).empty());
  ResetAllSlots();
  // The slot is marked used before the throw, so the last check shows that it is released while
  // the exception passes through to the caller.
  const TFileIdentifier throwing = [](int slot, const std::string &) -> bool {
    SlotUsed[static_cast<size_t>(slot)] = true;
    throw std::runtime_error("decoder");
  };
  EXPECT_THROW(TimestampLines({"a.cr2"}, throwing), std::runtime_error);
  EXPECT_FALSE(SlotUsed[1]);
}

TEST(TimestampList, LineOfShortOrOddCards) {
  ResetAllSlots();
  CreateBasicHeader(3);
  // A basic header has no DATE-OBS card, which gives an empty line rather than the bare name.
  EXPECT_EQ(TimestampLine(3, "x"), "");
  InsertHeaderCard(3, "DATE-OBS= '2001-02-03T04:05:06'");
  // The time inside the DATE-OBS value is dropped: the line ends after the ten characters of the
  // date.
  EXPECT_EQ(TimestampLine(3, "x"), "x 2001-02-03");
  ResetAllSlots();
}
