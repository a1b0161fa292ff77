#pragma once
// The main window's spectrum commands in "FFT": the two automatic interference filters
// ("Automatischer 1D-FFT Störfilter", Ctrl+X; "Automatischer 2D-FFT Störfilter", Ctrl+F),
// the image to its spectrum and back, the two spectrum forms, and the hidden test items
// "FFT Morph", "randanpassenRadix" and "sphere blur fft".
class QAction;

namespace quenlith {

class TMainForm;

void InstallSpectrumCommands(TMainForm &form);

// An item of these commands by its object name ("Automatischer1DFFTStrfilter1",
// "Automatischer2DFFTStrfilter1", "Bild2DFFT1", "N2DFFTBild1",
// "N2DFFTAmplitudePhasenachkomplex1", "N2DFFTWirkspektrum1", "FFTMorph1",
// "randanpassenRadix1", "sphereblurfft1"); null before the install.
QAction *SpectrumItem(const char *objectName);

} // namespace quenlith
