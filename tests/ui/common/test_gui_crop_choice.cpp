// The crop choice "Ausschnitt" after a rotation, offscreen.
#include "support/main_window_fixture.h"
#include "ui/common/CropChoiceDialog.h"

#include <QPushButton>
#include <QTimer>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {
using CropChoiceTest = MainWindowFixture;

// Checks the number that the crop question returns: the Tag (1 to 3) of the clicked button, or 0
// without a valid choice. AskRotationCropChoice waits for the user, so each test queues a timer
// first, and its click or close arrives while the question is open.
TForm29 *Choice() {
  return ToolFormAs<TForm29>(29);
}
} // namespace

TEST_F(CropChoiceTest, ButtonsGiveTheirTags) {
  TForm29 *c = Choice();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->windowTitle(), QStringLiteral("Ausschnitt"));
  const char *captions[] = {"Volles Bild", "Bild ausschneiden", "... und zurück skalieren"};
  Open(2, "/a/gedreht.fit");
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(c->Button(n)->text(), QString::fromUtf8(captions[n - 1]));
    EXPECT_EQ(c->Button(n)->property("Tag").toInt(), n);
    QTimer::singleShot(10, [c, n] {
      EXPECT_EQ(RotationCropChoice, 0); // cleared when shown
      c->Button(n)->click();
    });
    EXPECT_EQ(AskRotationCropChoice(2), n);
    EXPECT_FALSE(c->isVisible());
  }
}

TEST_F(CropChoiceTest, ClosedWithoutAChoiceOrImageGoneGivesNone) {
  TForm29 *c = Choice();
  Open(2, "/a/gedreht.fit");
  QTimer::singleShot(10, [c] { c->close(); });
  EXPECT_EQ(AskRotationCropChoice(2), 0);
  // Button 2 would normally answer 2. With the window of the rotated image closed just before the
  // click, the answer has to be 0.
  QTimer::singleShot(10, [c] {
    SlotWindow(2)->close();
    c->Button(2)->click();
  });
  EXPECT_EQ(AskRotationCropChoice(2), 0);
}
