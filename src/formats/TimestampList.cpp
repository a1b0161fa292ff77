/*
 * Builds a text list of observation times from the header cards of files. For one name after
 * another, TimestampLines borrows a free slot, lets the caller's identify fill its cards, has
 * TimestampLine cut date and time out of them and empties the slot again. The shared slot tables
 * are the only link between these steps.
 */
#include "formats/TimestampList.h"

#include "core/FitsHeader.h"
#include "core/Slots.h"

namespace quenlith {

namespace {
// Columns first..last (1-based) of a card; shorter cards give what they have.
std::string Columns(const std::string &card, size_t first, size_t last) {
  if (card.size() < first)
    return std::string();
  // substr stops at the card's end: columns 12..21 of a 15-character card give 12 to 15.
  return card.substr(first - 1, last - first + 1);
}

void EmptySlot(int slot) {
  ReleaseSlot(slot);
  SlotHeader[static_cast<size_t>(slot)].clear();
  SlotFileName[static_cast<size_t>(slot)].clear();
}
} // namespace

std::string TimestampLine(int slot, const std::string &fileName) {
  const int date = FindHeaderKey(slot, "DATE-OBS");
  if (date < 0)
    return std::string();
  const auto &cards = SlotHeader[static_cast<size_t>(slot)];
  std::string line = fileName + " " + Columns(cards[static_cast<size_t>(date)], 12, 21);
  const int time = FindHeaderKey(slot, "TIME-OBS");
  if (time >= 0)
    line.append(" ").append(Columns(cards[static_cast<size_t>(time)], 12, 19));
  return line;
}

std::vector<std::string> TimestampLines(const std::vector<std::string> &fileNames, const TFileIdentifier &identify) {
  std::vector<std::string> lines;
  if (!identify)
    return lines;
  for (const std::string &name : fileNames) {
    const int slot = FindFreeSlot();
    if (slot < 1)
      break;
    // Cards left from earlier use would be searched too and could give this file a foreign date.
    SlotHeader[static_cast<size_t>(slot)].clear();
    try {
      identify(slot, name);
      std::string line = TimestampLine(slot, name);
      if (!line.empty())
        lines.push_back(std::move(line));
    } catch (...) {
      // Emptied before the exception goes on, so the borrowed slot does not keep the failed file's
      // data.
      EmptySlot(slot);
      throw;
    }
    EmptySlot(slot);
  }
  return lines;
}

} // namespace quenlith
