#pragma once
// The further commands of "Bilder &Kombinieren" and "&CCD": resampling the active image
// into the geometry of a second one, the mosaic, the four dark subtractions, the
// combination of two exposures, the bias images from a master dark, the Bayer master-flat
// normalisation, and the composition of colour images from grey ones (three channels to RGB
// or YUV, L+RGB scaled and not scaled).
#include <string>

namespace quenlith {

class TMainForm;

bool MatchToSecondImageCommand(const std::string &history);
bool MosaicCommand(const std::string &history);
// tag bit 0: hot-pixel repair; bit 1: scaled to the exposure's temperature.
bool DarkSubtractionCommand(int tag, const std::string &history);
bool ExposureCombinationCommand(const std::string &history);
bool BiasImageCommand(bool bayer);
bool BayerFlatCommand(const std::string &history);
bool ThreeGreyToColourCommand(bool yuv, const std::string &history);
bool LrgbCommand(bool scaled, const std::string &history);

// Free physical memory for a mosaic built in a copy of an image of this many values;
// true also when the system cannot tell.
bool MosaicFitsInCopy(double values);

// Adds the items (once) to "Bilder &Kombinieren" and "&CCD".
void InstallOtherCombineCommands(TMainForm &form);

} // namespace quenlith
