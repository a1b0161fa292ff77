#pragma once
// FITS header cards of a slot: 8-bit ASCII cards of at most 80 columns. The header ends
// at the first END card; entries after it are spare room and may hold stale text.
//
// A keyword card has the keyword in columns 1-8, "= " in 9-10 and the value from column
// 11; numbers end in column 30. Cards are not always 80 long in memory (END has length 3,
// the cards of a basic header 30 or 31); everything composed here is padded to exactly
// 80 columns, and the FITS writer pads the rest. Texts from outside (camera tags, typed
// text) pass through MakeAsciiText before they become part of a card, string values have
// their quotes doubled and are cut so that the closing quote stays within column 80.
//
// Searches compare the first characters of a card with the key exactly, the key's own
// blanks included: "DATE " finds "DATE    =" but not "DATE-OBS". All of this runs on
// the UI thread; worker threads never touch the card lists.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

using TFitsCard = std::string;
using TFitsCardList = std::vector<TFitsCard>;

inline constexpr std::size_t FitsCardLength = 80;

extern std::array<TFitsCardList, 51> SlotHeader;
// True: the next history text of the slot starts a new HISTORY card.
extern std::array<bool, 51> SlotHistoryBreak;

// ---- The header window's state (the window itself belongs to the UI) ----
// The slot whose cards the window shows; 0 makes it reload on its next timer tick.
extern int HeaderWindowSlot;
// Edits of the window's text go back into the cards only while this is set.
extern bool HeaderEditEnabled;
// The busy state seen at the window's last reload.
extern bool HeaderWindowBusySeen;
// Kept by the window: true while it is shown.
extern bool HeaderWindowVisible;

// ---- Date pattern shared by the observation-time parse and the save comment ----
// "dd.mm.yyyy" or "dd.mm.yy"; GetObservationTime sets it for its parse and leaves it so.
extern std::string ShortDateFormat;
// The date in ShortDateFormat ("." between the fields).
std::string FormatShortDate(int year, int month, int day);

// Date-times are days since 1899-12-30 00:00 (the fraction is the time of day).
double EncodeDateTime(int year, int month, int day, int hour, int minute, double second);
// Splits a date-time into its fields (seconds whole, rounded down); false for values
// outside the years 1..9999 or not finite.
bool DecodeDateTime(double dateTime, int &year, int &month, int &day, int &hour, int &minute, int &second);

// ---- Cards ----
// A card that ends the header: "END" followed by blanks only in columns 4-8.
bool IsEndCard(std::string_view card);
// Index of the first END card from card 1 on; the list length when there is none.
int FindEndCard(int slot);
// Index of the first card from card 1 on, before END, that begins with key; -1 when
// there is none or the key is empty. Card 0 is never found.
int FindHeaderKey(int slot, std::string_view key);
// Value of the first card from card 0 on, before END, that begins with key. Raw: columns
// 11-30 trimmed; otherwise DequoteHeaderValue, trimmed. Empty when the key is missing.
std::string GetHeaderValue(int slot, std::string_view key, bool raw = false);
// The value of a card: a quoted string without its quotes (doubled quotes read as one),
// else columns 11-70 trimmed, comment included.
std::string DequoteHeaderValue(std::string_view card);

// Rewrites the first card from card 0 up to END that begins with key, or inserts a new
// card before END. The prefix of a new card is the key padded to 8 plus "= " (a longer
// key stands alone); a rewritten card keeps its first 10 columns (raw mode with a key
// longer than 8 uses the key). After the prefix:
//   numeric and integer: the rounded value right-aligned in 20 columns (ends in column 30);
//   numeric: the 14-digit exponent form (FormatHeaderExponent), a blank in front when the
//            value is not negative; a value that is not finite writes nothing;
//   raw:     text as given;
//   else:    the quoted string value of text.
// The card is made plain ASCII and exactly 80 columns long.
void SetHeaderValue(int slot, std::string_view key, std::string_view text, double value, bool numeric, bool integer,
                    bool raw);
// Writes card text (made plain ASCII, cut or padded to 80) where END stood and a new END
// card after it. Nothing for a slot outside 0..50. Duplicates are not checked.
void InsertHeaderCard(int slot, std::string_view card);
// Removes a card: the later cards move up, the last entry becomes empty. Nothing for an
// index outside the list.
void DeleteHeaderCard(int slot, int index);
// Grows the destination list to the source's length when shorter, then copies every
// source entry (spare entries after END included).
void CopyHeader(int srcSlot, int dstSlot);

// ---- Card texts ----
// 14 significant digits, capital E, signed exponent of at least 2 digits:
// 1.2345678901234E+02, -5.0000000000000E-01.
std::string FormatHeaderExponent(double value);
// "KEY     = 'text'" padded to 80: text made plain ASCII, quotes doubled, cut to fit.
std::string ComposeStringCard(std::string_view key, std::string_view text);
// Integer value of columns 11-30 (a "/" comment after the value is allowed); 0 when the
// value is not an integer of the int range.
int HeaderCardInt(std::string_view card);
// The same for 64-bit values; false when the value is not such an integer.
bool TryHeaderCardInt64(std::string_view card, std::int64_t &value);
// Number of columns 11-30 ("." or "," as decimal separator, Fortran "D" exponents
// accepted, a "/" comment allowed); fallback when it is not a finite number.
double HeaderCardFloat(std::string_view card, double fallback);

// ---- Cards that readers add, each inserted before END ----
void InsertDateObsCard(int slot, int year, int month, int day);     // DATE-OBS= 'yyyy-mm-dd'
void InsertTimeObsCard(int slot, int hour, int minute, int second); // TIME-OBS= 'hh:mm:ss'
// DATE-OBS and TIME-OBS of a date-time; nothing when it cannot be decoded.
void InsertDateTimeCards(int slot, double dateTime);
void InsertInstrumentCard(int slot, std::string_view text); // INSTRUME= 'text'
void InsertAuthorCard(int slot, std::string_view text);     // AUTHOR  = 'text'

// ---- Whole headers ----
// SIMPLE, BITPIX 16, NAXIS 2, NAXIS1, NAXIS2 and END for an image that came without a
// header; colour images get the three-plane form. The first history text opens a card.
void CreateBasicHeader(int slot);
// NAXIS 3 with NAXIS3 = 3 and CTYPE3 ('RGB' or 'YUV' by the colour model) after NAXIS2.
void MakeHeader3D(int slot);
// NAXIS 2; NAXIS3 and the CTYPE3 after it removed.
void MakeHeader2D(int slot);
// An existing CTYPE3 card names the slot's colour model.
void UpdateCtype3Card(int slot);
// Writes the slot's width and height into the NAXIS1 and NAXIS2 cards, ending in column 30.
void UpdateNaxisCards(int slot);

// ---- History ----
// Appends text (plain ASCII, at most 72 characters) to the last HISTORY card, joined by
// ", " while it fits into 80 columns, else as a new HISTORY card after the last one (or
// before END). |closeFlag| = 1 lets the next text start a new card before END. Nothing
// for a list of five entries or fewer.
void AddHistory(int slot, std::string_view text, int closeFlag);

// ---- Values ----
// Observation time from DATE-OBS/TIME-OBS (or UT, or the T part of the date); false when
// only DATE/TIME cards were there. dateTime is -1 when no date converts.
bool GetObservationTime(int slot, double &dateTime);
// CCD-TEMP ("." or "," as separator); -999 when missing or not a number.
double GetCcdTemperature(int slot);

} // namespace quenlith
