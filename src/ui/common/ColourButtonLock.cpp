/*
 * Locks or frees tool bar buttons 2 and 3 together with the global ColourButtonsLocked.
 */
#include "ui/common/ColourButtonLock.h"

#include "core/MenuState.h"
#include "core/Slots.h"
#include "ui/common/MainToolBar.h"
#include "ui/frame/DisplayToolLists.h"

#include <QToolButton>

namespace quenlith {

void LockColourButtons(bool lock) {
  ColourButtonsLocked = lock;
  if (TMainToolBar *t = MainToolBar())
    for (int n : {2, 3})
      if (QToolButton *b = t->Lists()->Button(n))
        b->setEnabled(!lock);
  // The flag is already cleared here; slot 0 or less means no image to follow.
  if (!lock && ActiveSlot() > 0)
    UpdateColourSpaceButtons(ActiveSlot(), 0);
}

} // namespace quenlith
