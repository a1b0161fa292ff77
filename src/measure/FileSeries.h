#pragma once
// The names of a numbered file series: the next name of the series and the serial number
// of a name. Used by the batch input walk and by the commands that read a series of frames.
#include <string>
#include <string_view>

namespace quenlith {

// Increments the number at the end of the name part (before the extension of the last
// path component): "bild0099.fit" -> "bild0100.fit", "img999" -> "img1000". False, the
// name unchanged, when the name part does not end in a digit or consists of nines only.
bool NextSeriesFileName(std::string &fileName);
// The number at the end of the file name without folder and extension (blanks trimmed):
// "Frame0123.bmp" gives 123; -1 when there are no digits or the number exceeds a 32-bit
// signed integer.
int FileSerialNumber(std::string_view fileName);

} // namespace quenlith
