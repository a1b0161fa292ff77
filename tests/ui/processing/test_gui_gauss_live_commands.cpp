// The menu items of the Gaussian and live filter functions: their submenus, names and the
// short cut, and a live function that previews at once when its item is chosen.
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "support/main_window_fixture.h"
#include "ui/common/MainMenus.h"
#include "ui/processing/GaussLiveCommands.h"

#include <QAction>
#include <QMenu>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// Checks that the Gaussian and live filter items land in the right Edit submenus, and that
// choosing one starts a filter run with its preview already made. The fixture clears the shared
// filter table, the registered bodies and the run state around a test, because these are globals
// that would carry slider positions over. The items are installed on the fixture's main form;
// triggering one then goes through the run object, which works on a copy in another slot.
class GaussLiveCommandsTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    ResetFunktionDefTable();
    ClearFilterBodies();
    FilterRun().Reset();
    InstallGaussAndLiveCommands(*form);
  }
  void TearDown() override {
    // A run still open holds its work slot, so it is cancelled while the main window still exists.
    if (FilterRun().Visible)
      FilterRun().CancelClick();
    MainWindowFixture::TearDown();
    FilterRun().Reset();
    ClearFilterBodies();
    ResetFunktionDefTable();
  }
};

TEST_F(GaussLiveCommandsTest, ItemsSitInTheirSubmenus) {
  struct Case {
    const char *submenu;
    const char *name;
    const char *caption;
  };
  const Case cases[] = {
      {"&Schärfen", "Gaussschrfen1", "&Gauss schärfen"},
      {"G&lätten", "Blur1", "&Gauss glätten"},
      {"&Ebnen", "Hintergrundebnenvertikal1", "Hintergrund Gradient ebnen &manuell"},
      {"&Ebnen", "Zeilengleichhell1", "&Zeilen gleichhell"},
      {"Farbfunktionen", "Farbsttingungeinstellen1", "Farbsättigung einstellen"},
      {"Farbfunktionen", "FarbhfeumSterneverringern1", "Farbhöfe um Sterne &verringern"},
      {"Farbfunktionen", "CIELABHelligkeitKontrast1", "CIELAB Helligkeit+Kontrast"},
      {"&Video", "Deinterlace1", "&Halbbilder ausrichten manuell"},
      {"&CCD", "Unsmear1", "&Unsmear"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QMenu *menu = EditSubmenu(*form, QString::fromUtf8(c.submenu));
    QAction *found = nullptr;
    // Walks the submenu's own action list instead of searching by object name, so an item placed
    // in another menu is not found and the test fails.
    for (QAction *a : menu->actions())
      if (a->objectName() == QLatin1String(c.name))
        found = a;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->text(), QString::fromUtf8(c.caption));
    if (std::string(c.name) == "Zeilengleichhell1") {
      EXPECT_EQ(found->shortcut(), QKeySequence(QStringLiteral("Ctrl+Z")));
    }
  }
}

TEST_F(GaussLiveCommandsTest, CielabItemOpensTheDialogOnACopyAndPreviews) {
  Open(1, "colour.fits", true);
  QAction *item = nullptr;
  for (QAction *a : EditSubmenu(*form, QStringLiteral("Farbfunktionen"))->actions())
    if (a->objectName() == QLatin1String("CIELABHelligkeitKontrast1"))
      item = a;
  ASSERT_NE(item, nullptr);
  // Has to be set before the trigger, because the preview is computed while the item is handled.
  // The plane comparison below relies on a setting that really changes pixels.
  FunktionDefTable[19].Trackbars[0].Position = 0.8f; // brighter
  item->trigger();
  ASSERT_TRUE(FilterRun().Visible);
  const int work = FilterRun().WorkSlot;
  ASSERT_GT(work, 1);
  EXPECT_EQ(FilterRun().Caption, "CIELAB Helligkeit+Kontrast");
  EXPECT_NE(SlotImage[static_cast<size_t>(work)].Planes[1], SlotImage[1].Planes[1]);
  EXPECT_TRUE(FilterRun().Computed);
}

} // namespace
