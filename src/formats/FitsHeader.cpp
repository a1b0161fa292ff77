/*
 * Keeps each slot's header cards and copies them between slots 0 to 50.
 */
#include "formats/FitsHeader.h"

namespace quenlith {

std::array<TFitsCardList, 51> SlotHeader{};
std::array<bool, 51> SlotHistoryBreak{};

void CopyHeader(int srcSlot, int dstSlot) {
  // Must precede the casts: -1 as size_t would be a huge index.
  if (srcSlot < 0 || srcSlot > 50 || dstSlot < 0 || dstSlot > 50 || srcSlot == dstSlot)
    return;
  const TFitsCardList &src = SlotHeader[static_cast<size_t>(srcSlot)];
  TFitsCardList &dst = SlotHeader[static_cast<size_t>(dstSlot)];
  // Growing first gives every dst[i] below an element to assign to.
  if (dst.size() < src.size())
    dst.resize(src.size());
  for (size_t i = 0; i < src.size(); ++i)
    dst[i] = src[i];
}

} // namespace quenlith
