#pragma once
// Progress of long filters inside an image window: one bar from 0 to 100 % over all the
// channels a filter works on, and a label naming the operation and, for colour images,
// the channel ("Rot", "Grün", "Blau" for RGB; Y, U, V for YUV). The percentage is also
// available without a window for worker threads.
#include <string>

namespace quenlith {

// The percent the shell's showChannelProgress hook receives to hide the display.
inline constexpr int HiddenProgress = -1;

// Percent for position (a row, or a percent with isPercent) in channel 1..3 of the slot;
// with regionRows the rows count from RegionY0 to RegionY1, else from 0 to the height.
// fixedThirds: each channel is one third; otherwise the worked-on layers share the bar.
// 0 for a channel outside 1..3, a slot below 1, an unused slot or an empty image.
int ChannelProgressPercent(int slot, int channel, bool regionRows, float position, bool fixedThirds, bool isPercent,
                           bool singleChannel);

// The label: the caption, followed for colour images (unless singleChannel) by a blank
// and the channel's name in the slot's colour model.
std::string ChannelProgressLabel(int slot, int channel, bool singleChannel, const std::string &caption);

// Shows the progress in windowSlot's window (hidden for a channel outside 1..3 or a slot
// below 1) and always processes pending events afterwards, so that repaints, stop
// buttons and Esc reach the program while the operation runs.
void ShowChannelProgress(int slot, int windowSlot, int channel, float position, bool regionRows, bool fixedThirds,
                         bool isPercent, bool singleChannel, const std::string &caption);

// Hides the progress of the slot's window.
void HideChannelProgress(int windowSlot);

} // namespace quenlith
