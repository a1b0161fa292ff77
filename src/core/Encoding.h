#pragma once
// Windows-1252 <-> UTF-8. Language files and other 8-bit files of the program are
// Windows-1252; the program's strings are UTF-8.
#include <string>
#include <string_view>

namespace quenlith {

// Every byte becomes its Windows-1252 character; the five bytes Windows-1252 leaves
// undefined map to the C1 control of the same number, so that the round trip is exact.
std::string Cp1252ToUtf8(std::string_view bytes);
// Characters without a Windows-1252 byte become '?'; invalid UTF-8 bytes as well.
std::string Utf8ToCp1252(std::string_view utf8);
// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

} // namespace quenlith
