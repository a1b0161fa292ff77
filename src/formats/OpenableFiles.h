#pragma once
// Which dropped files the main window opens: those whose extension is one of the
// openable extensions, the known image formats and the enabled user RAW formats.
#include <string>
#include <string_view>

namespace quenlith {

// The extensions of the image formats the program reads, upper case, each with its dot.
inline constexpr std::string_view DefaultOpenableExtensions = ".FTS.FIT.FITS.BMP.JPG.JPEG.TIF.TIFF.PNG.PPM";
// The camera RAW extensions of the open dialog's "Raw" entry (its JPEG and TIFF patterns
// are image formats of their own).
inline constexpr std::string_view CameraRawExtensions = ".3FR.ARW.BAY.BMQ.CR2.CRW.CS1.DC2.DCR.DNG.ERF.FFF.K25.KDC"
                                                        ".MEF.MOS.MRW.NEF.ORF.PEF.RAF.RAW.RDC.RW2.SR2.SRF.SW2.X3F";
// The extensions in force: the default ones and the camera RAW ones, followed by the
// enabled user RAW extensions (the user RAW definitions append theirs when they are read).
extern std::string OpenableExtensions;
// Back to the known image and camera RAW extensions alone.
void ResetOpenableExtensions();
// Appends an extension (with or without its dot, any case); empty texts and extensions
// already listed are ignored.
void AddOpenableExtension(std::string_view extension);

// The file name's extension with its dot, upper case (ASCII letters only); empty when the
// last path component has no dot after its first character.
std::string UpperExtension(std::string_view fileName);
// True when the file's extension is one of OpenableExtensions. Whole extensions are
// compared, so ".FIT" is openable but a truncated ".FI" or ".TI" is not, and a file
// without extension never is.
bool IsOpenableFileName(std::string_view fileName);

// A file name as it arrives from the command line or a drop, made absolute against the
// working directory at once, so that it still names the same file later (in the recent
// files, after the open dialog changed folders). "." components go; ".." stays, since a
// link may stand before it. An absolute or empty name is returned as it is.
std::string AbsoluteFileName(std::string_view fileName);

// The open dialog's filter: "Alle Formate", then each format with its patterns; the
// enabled user RAW extensions end the "Raw" entry.
std::string BuildOpenDialogFilter(const std::string &rawExtensionList);

} // namespace quenlith
