#pragma once
// Which menu items and tool buttons of the main window make sense in the program's
// present state: the rule behind EnableMenuItems, a pure function of the number of image
// windows, the active image (colour or grey, its marks), the busy lock, the generic filter
// dialog, a running batch and the neural training panel. The main window applies the
// result to whichever of the named items exist; items that come with later commands take
// their state as they appear. Also the status-bar hint rule of the main window.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

// Set while a dialog that works on the colour planes of its image shows (DDP, colour
// correction): the colour-model and layer buttons stay disabled meanwhile.
extern bool ColourButtonsLocked;

struct TMenuStateInput {
  int ActiveSlot = -1;              // the active image window's slot, -1 when none
  int WindowCount = 0;              // image windows open
  bool ActiveIsColour = false;      // the active image is a colour image
  bool Busy = false;                // a tool dialog holds the busy lock (OperationRunning)
  bool FilterDialogVisible = false; // the generic filter dialog is shown
  bool BatchRunning = false;
  bool TrainingPanelVisible = false; // the neural training panel is shown
  bool CropAllowed = false;          // CropAllowed of the active slot
};

// What a name stands for: a menu item (a submenu's own item included) known by its
// German caption, every item below a menu known by its caption (the menu's own item
// stays as it is), or a tool button known by its component name ("PNGButton3").
enum class TMenuTarget : unsigned char { Item, ItemsOfMenu, Button };

struct TMenuItemState {
  std::string_view Name;
  TMenuTarget Target = TMenuTarget::Item;
  bool Enabled = false;
};

struct TMenuState {
  // One entry per name and target. An item named on its own wins over the rule for the
  // whole menu it lies in: apply the ItemsOfMenu entries first.
  std::vector<TMenuItemState> Items;
  // The state given to a name; nothing when the rule does not name it.
  std::optional<bool> Enabled(std::string_view name, TMenuTarget target = TMenuTarget::Item) const;
};

// The enabled state of every item and button the rule names.
TMenuState EnableMenuItems(const TMenuStateInput &in);
// The parts of the input the engine knows: active slot, window count, colour, busy lock,
// batch run, crop rule. The caller adds what only the windows know.
TMenuStateInput CurrentMenuStateInput(bool filterDialogVisible, bool trainingPanelVisible);

// The slot's window shows the first selection rectangle or the first point marker and
// neither of the second ones: the crop command has one region to cut to.
bool CropAllowed(int slot);

// ---- Status-bar hint ----
// The program version the language files are compared with.
inline constexpr std::string_view LanguageProgramVersionText = "4.47";
// The first three characters of a version text as a number ("4.47" gives 4.4); 4 when
// they are not one.
double ProgramVersionNumber(std::string_view versionText = LanguageProgramVersionText);
// The status-bar text of a hint. With a language file whose version is more than 0.1
// below the program's, the notice is appended after five blanks with a probability equal
// to the difference: it is appended when random01 (uniform in [0, 1)) is below it. An
// empty hint stays empty.
std::string AppHintText(std::string_view hint, bool langActive, double langVersion, double programVersion,
                        double random01, std::string_view notice);

} // namespace quenlith
