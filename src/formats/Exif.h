#pragma once
// EXIF data of JPEG files: the camera, date and exposure values the loader turns into
// header cards and the batch sorting uses as observation dates.
//
// The EXIF block is the APP1 segment that begins with "Exif\0"; it is found by walking the
// JPEG marker chain from the start of the file up to the first scan. Every offset and count
// in the block comes from the file, so each read is bounded by the segment: a field whose
// data lies outside it, or whose entry is inconsistent, stays empty. Texts are cut to
// ExifMaxText characters, directories to ExifMaxEntries entries. Nothing here raises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenlith {

inline constexpr std::size_t ExifMaxText = 256;
inline constexpr int ExifMaxEntries = 512;

class TExif {
public:
  std::string Make;              // 271 in IFD0
  std::string Model;             // 272 in IFD0
  std::string DateTime;          // 306 in IFD0, yyyy:mm:dd hh:mm:ss as stored
  std::string DateTimeOriginal;  // 36867 in the Exif IFD
  std::string DateTimeDigitized; // 36868 in the Exif IFD
  std::string Artist;            // 315 in IFD0
  std::string ExposureTime;      // 33434: numerator / denominator, 14-digit exponent form
  std::string ShutterSpeed;      // 37377 (APEX): 2^value in the same form; "1" from 65535 on
  std::string ApertureValue;     // 37378: the APEX value in the same form
  std::uint16_t ISO = 0;         // 34855; 0 when absent
  bool HasExif = false;          // an EXIF APP1 segment was found

  // Clears the fields and fills them from the file; a missing or unreadable file leaves
  // them empty.
  void ReadFromFile(const std::string &fileName);
  // The same for the bytes of a whole JPEG file (or its beginning).
  void ReadFromBytes(const std::uint8_t *data, std::size_t size);
  // The same for the contents of an APP1 segment after its length ("Exif\0\0" + TIFF block).
  void ReadFromSegment(const std::uint8_t *segment, std::size_t size);
  void Clear();
};

// Finds the EXIF APP1 segment of a JPEG file by its marker chain. True with the segment's
// contents (after the two length bytes) in segment.
bool FindExifSegment(const std::string &fileName, std::vector<std::uint8_t> &segment);

} // namespace quenlith
