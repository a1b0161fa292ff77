#pragma once
// The one entry through which image files enter the program: LoadImageFile resets the
// given slot, chooses the reader by the file's extension, and completes what every
// reader leaves: plane count and flags, observation-date cards, the first display zoom
// and the optional conversion to YUV. It shows no window; the caller does.
#include <string>
#include <string_view>

namespace quenlith {

// The reader's key of a file name: the extension from the last "." of the name (not of
// a folder), upper-cased and cut to four characters with the dot (".FITS" -> ".FIT");
// empty when there is none.
std::string LoadExtensionKey(std::string_view fileName);

// Loads fileName into slot. False, doing nothing, when 49 images are open, the slot is
// not above 0 or the file does not exist; false with the reader's own message when it
// cannot be read. SlotUsed is set only on success; a failed load leaves the slot free.
bool LoadImageFile(int slot, const std::string &fileName);

// Option byte 5 "YUV Laden": colour images are converted to YUV after loading.
inline constexpr int OptionYuvOnLoad = 5;

} // namespace quenlith
