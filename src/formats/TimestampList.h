#pragma once
// "Timestamp laden": the observation time of a list of camera files, one line per file,
// read by identifying each file (no pixels) into a free slot that is released afterwards.
#include <functional>
#include <string>
#include <vector>

namespace quenlith {

// The line of a file whose header cards lie in slot: the file name, a blank and columns
// 12-21 of its DATE-OBS card, then a blank and columns 12-19 of its TIME-OBS card when
// there is one. Empty when the slot has no DATE-OBS card.
std::string TimestampLine(int slot, const std::string &fileName);

// Identifies a file into a slot (header cards only); false when it found no time stamp.
using TFileIdentifier = std::function<bool(int slot, const std::string &fileName)>;

// The lines of the files that have a DATE-OBS card, in the order given. Each file is
// identified in the first free slot, which is emptied again afterwards; files are
// skipped when no slot is free.
std::vector<std::string> TimestampLines(const std::vector<std::string> &fileNames, const TFileIdentifier &identify);

} // namespace quenlith
