#pragma once
// FITS header cards of a slot: 8-bit ASCII cards of at most 80 columns. The header ends
// at the first card beginning with "END"; entries after it are spare room.
#include <array>
#include <string>
#include <vector>

namespace quenlith {

using TFitsCard = std::string;
using TFitsCardList = std::vector<TFitsCard>;

extern std::array<TFitsCardList, 51> SlotHeader;
extern std::array<bool, 51> SlotHistoryBreak;

// Grows the destination list to the source's length when shorter, then copies every
// source entry (spare entries after END included).
void CopyHeader(int srcSlot, int dstSlot);

} // namespace quenlith
