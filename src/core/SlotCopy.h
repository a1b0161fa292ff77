#pragma once
// A copy of a slot whose pixels its writer provides.
//
// CopySlotUnfilled(src, dst) makes dst what CopySlot makes it (size, planes, colour model,
// header, history break, display settings, plane extremes), except that dst's planes are new
// blocks of the source planes' sizes, unfilled: the caller's loop writes every sample, on every
// core, so the pixels are written once instead of copied and then overwritten. False, as
// CopySlot, when a slot number is not usable or the two are the same.
namespace quenlith {

bool CopySlotUnfilled(int srcSlot, int dstSlot);

} // namespace quenlith
