#pragma once
// The numbering of copies of a file name: "bild.fit" -> "bild_2.fit" -> "bild_3.fit" ... A
// result window takes its source's name numbered so (MakeDerivedFileName, core/Slots.h), and
// files written beside existing ones take the next free number on disk.
#include <string>
#include <string_view>

namespace quenlith {

// A file name taken apart for numbering its copies: the name part up to the number, the
// number to count on from and the extension. A name that ends in "_" or in "_" and one or two
// digits counts on from its last digit ("x_5" -> "x_6", "x_19" -> "x_20"); a derived name
// (derived true: a result numbered before) counts on from its last digit in any case; every
// other name gets "_" and counts from 2. AddedUnderscore tells that "_" was appended.
struct TDerivedFileName {
  std::string Base;
  std::string Ext;
  int Number = 1;
  bool AddedUnderscore = false;
};
TDerivedFileName DerivedFileNameParts(std::string_view name, bool derived);
// Raises the number (past 9 the digit before it goes up where it can: "_19" -> "_20") and
// gives the name it makes.
std::string NextDerivedName(TDerivedFileName &parts);
// The first copy's name of a file name that is not itself derived: "a.fit" -> "a_2.fit".
std::string NextDerivedFileName(std::string_view name);

} // namespace quenlith
