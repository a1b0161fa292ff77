// The geometry commands, the border dialog and the fixed-size crop, offscreen.
#include "core/FitsHeader.h"
#include "processing/Borders.h"
#include "processing/Enlarge2xHiF.h"
#include "support/main_window_fixture.h"
#include "ui/common/CropChoiceDialog.h"
#include "ui/processing/BorderDialog.h"
#include "ui/processing/CropDialog.h"
#include "ui/processing/GeometryMenu.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QPushButton>
#include <QTimer>

#include <deque>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// Runs the geometry commands from their menu items, toolbar buttons and dialogs on small synthetic
// images, and checks the pixels, sizes and history of the result. The input box is replaced by a
// queue of typed answers, and the prompts are recorded for comparison. OpenRamp gives pixels whose
// value is their column, so a shift, turn or crop can be read from single values. Commands take
// the active window as source, so the tests activate slot 1 again before a further command once a
// result has opened.
class GeometryMenuTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallGeometryCommands(*form);
    // Answers are used up in order, and an empty queue acts as a cancelled prompt. The prompt is
    // recorded before that, so cancelled ones appear in the list too.
    Hooks().inputBox = [this](const std::string &, const std::string &prompt, std::string &value) {
      prompts.push_back(prompt);
      if (answers.empty())
        return false;
      value = answers.front();
      answers.pop_front();
      return true;
    };
  }
  // A w x h ramp in slot, shown and active.
  TMDIChild *OpenRamp(int slot, int w, int h) {
    TMDIChild *window = Open(slot, "/a/ramp.fits");
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img.Width = w;
    img.Height = h;
    img.Planes[1].resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    // Rows are stored one after another, so with a width of 8 pixel 10 is row 1, column 2 and gets
    // the value 2.
    for (size_t i = 0; i < img.Planes[1].size(); ++i)
      img.Planes[1][i] = static_cast<float>(i % static_cast<size_t>(w));
    CreateBasicHeader(slot);
    form->MdiArea()->setActiveSubWindow(window);
    return window;
  }
  // Joins the text of the history cards without a separator, so a search can match across a card
  // boundary. In a FITS card the keyword takes the first eight columns, hence the start at 8.
  static std::string History(int slot) {
    std::string h;
    for (const std::string &card : SlotHeader[static_cast<size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0)
        h += card.substr(8);
    return h;
  }
  QAction *Item(const char *name) { return GeometryCommands()->Item(name); }
  std::deque<std::string> answers;
  std::vector<std::string> prompts;
};

TEST_F(GeometryMenuTest, ShiftPromptsAndBadAnswers) {
  OpenRamp(1, 8, 4);
  // A shift of 2 to the right leaves columns 0 and 1 without data, and column 2 receives source
  // column 0 with its value 0.
  answers = {"2", "0"};
  Item("Bildverschieben1")->trigger();
  ASSERT_EQ(prompts, (std::vector<std::string>{"X-Richtung (Pixel)", "Y-Richtung (Pixel)"}));
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_EQ(SlotImage[2].Planes[1][1], NoData);
  EXPECT_EQ(SlotImage[2].Planes[1][2], 0.0f);
  EXPECT_EQ(SourceSlot, -1);
  // Cancelled, not a number, or no shift at all: no new image.
  for (const std::deque<std::string> &a :
       {std::deque<std::string>{}, std::deque<std::string>{"zwei", "0"}, std::deque<std::string>{"0,0", "0"}}) {
    form->MdiArea()->setActiveSubWindow(SlotWindow(1));
    answers = a;
    Item("Bildverschieben1")->trigger();
    EXPECT_EQ(CountImages(), 2);
  }
  EXPECT_EQ(messages.size(), 1u); // the conversion error
}

TEST_F(GeometryMenuTest, RotateByTypedAngleWithCropChoice) {
  OpenRamp(1, 30, 20);
  answers = {"90"};
  // The crop choice waits for the user inside the trigger call, so the click is queued beforehand
  // and runs while the dialog waits. The form is looked up only when the timer fires.
  QTimer::singleShot(20, [] {
    if (auto *c = ToolFormAs<TForm29>(29))
      c->Button(1)->click();
  });
  Item("Bildrotieren1")->trigger();
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_EQ(SlotImage[2].Width, 20);
  EXPECT_EQ(SlotImage[2].Height, 30);
  EXPECT_NE(History(2).find("Bild rotieren 90"), std::string::npos) << History(2);
  EXPECT_EQ(LastRotationAngle, 90.0);
  // The crop choice closed without a choice: nothing.
  form->MdiArea()->setActiveSubWindow(SlotWindow(1));
  answers = {"12"};
  QTimer::singleShot(20, [] {
    if (auto *c = ToolFormAs<TForm29>(29))
      c->close();
  });
  Item("Bildrotieren1")->trigger();
  // Still the source and the 90 degree result; the abandoned rotation by 12 degrees added nothing.
  EXPECT_EQ(CountImages(), 2);
  EXPECT_EQ(prompts.back(), "Um wieviel Grad?");
}

TEST_F(GeometryMenuTest, QuarterTurnButtonShowsTheNewSize) {
  TMDIChild *window = OpenRamp(1, 7, 3);
  // The toolbar turn changes slot 1 itself instead of opening a new image, so the window must show
  // 3 x 7 in place of 7 x 3.
  MainToolBar()->PictureButtonDown(5);
  EXPECT_EQ(SlotImage[1].Width, 3);
  EXPECT_EQ(SlotImage[1].Height, 7);
  EXPECT_TRUE(window->StatusPanel(1)->text().endsWith(QStringLiteral(": 3 x 7")))
      << window->StatusPanel(1)->text().toStdString();
  // Index 6 * 3 = 18 is the first pixel of row 6 in the image that is now 3 wide.
  EXPECT_EQ(SlotImage[1].Planes[1][6 * 3], 6.0f); // source column 6 is now the last row
  MainToolBar()->PictureButtonDown(4);
  EXPECT_EQ(SlotImage[1].Planes[1][0], 6.0f); // and after the flip the first
}

TEST_F(GeometryMenuTest, BorderDialog) {
  OpenRamp(1, 8, 4);
  Item("Randhinzufgen1")->trigger();
  auto *d = ToolFormAs<TForm5>(5);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(BorderSlot, 1);
  d->Edit[1]->setText(QStringLiteral("abc"));
  // Text that is no number must stop the command without an image, and the dialog stays usable for
  // the corrected entry.
  d->Button1Click();
  EXPECT_EQ(CountImages(), 1);
  d->Edit[1]->setText(QStringLiteral("10"));
  d->Edit[3]->setText(QStringLiteral("2"));
  // The comma is the decimal sign on input and in the history. The value 100.5 is exact in a
  // float, so the pixel can be compared for equality.
  d->Edit[5]->setText(QStringLiteral("100,5"));
  d->Button1Click();
  ASSERT_TRUE(SlotUsed[2]);
  // The left border of 2 makes the width 8 + 2 = 10, and the top border of 10 makes the height 4 +
  // 10 = 14.
  EXPECT_EQ(SlotImage[2].Width, 10);
  EXPECT_EQ(SlotImage[2].Height, 14);
  EXPECT_EQ(SlotImage[2].Planes[1][0], 100.5f);
  EXPECT_NE(History(2).find("Oben 10, Unten 0, Links 2, Rechts 0, Pixelwert 100,5"), std::string::npos) << History(2);
}

TEST_F(GeometryMenuTest, FixedSizeCropDialog) {
  TMDIChild *window = OpenRamp(1, 40, 30);
  OpenCropDialog(1, 2, 10);
  auto *d = ToolFormAs<TForm36>(36);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->isVisible());
  EXPECT_EQ(d->Edit1->text(), QStringLiteral("640"));
  d->Edit1->setText(QStringLiteral("12"));
  // In Qt, setText does not emit textEdited, which stands for typing by the user, so the signal is
  // sent by hand.
  emit d->Edit1->textEdited(QStringLiteral("12"));
  EXPECT_EQ(CropWidth, 12);
  EXPECT_EQ(d->Label3->text(), QStringLiteral("9"));
  // The frame is centred on pixel (2, 10) and its edges are inclusive: -4 to 7 are 12 columns and
  // 6 to 14 are 9 rows. It may reach outside the image.
  EXPECT_EQ(SlotMarks[1].Shape1, (TImageRect{-4, 6, 7, 14}));
  EXPECT_FALSE(window->Mark(1)->isHidden());
  d->Button1Click();
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_EQ(SlotImage[2].Width, 12);
  EXPECT_EQ(SlotImage[2].Height, 9);
  // Columns -4 to -1 lie left of the image and are filled with NoData; the fifth pixel is source
  // column 0.
  EXPECT_EQ(SlotImage[2].Planes[1][3], NoData);
  EXPECT_EQ(SlotImage[2].Planes[1][4], 0.0f);
  EXPECT_TRUE(d->isVisible()); // stays open for the next cut
  // A ratio with a zero on either side gives no usable size, so the cut must be disabled.
  for (const char *bad : {"3:0", "0:3"}) {
    emit d->Edit2->textEdited(QString::fromLatin1(bad));
    EXPECT_FALSE(d->Button1->isEnabled()) << bad;
  }
  d->close();
}

TEST_F(GeometryMenuTest, TriangulationCommand) {
  OpenRamp(1, 6, 5);
  Item("Bildgrex2triangulation1")->trigger();
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_EQ(SlotImage[2].Width, 12);
  EXPECT_NE(History(2).find("x2 triangulation"), std::string::npos);
  EXPECT_TRUE(form->StatusPanel(2)->text().isEmpty() ||
              !form->StatusPanel(2)->text().contains(QStringLiteral("Abbruch")));
}

// The hi-f enlargements: the strength prompt proposes the last strength, the history holds
// the menu text, the box caption and the typed text, and the clamped strength comes back.
TEST_F(GeometryMenuTest, HiFCommandsPromptAndHistory) {
  OpenRamp(1, 24, 20);
  for (const char *name : {"Bildgrex2smart31", "Bildgrex2hiffine1"}) {
    ASSERT_NE(Item(name), nullptr) << name;
    EXPECT_TRUE(Item(name)->isVisible()) << name;
  }
  SharpenStrength = 3;
  std::vector<std::string> proposed;
  // Takes the place of the fixture's queue, because this test also needs the value proposed on
  // entry, before the typed one overwrites it.
  Hooks().inputBox = [&](const std::string &caption, const std::string &prompt, std::string &value) {
    EXPECT_EQ(caption, "Künstliche Schärfung");
    EXPECT_EQ(prompt, "Stärke (1-10)");
    proposed.push_back(value);
    value = "12";
    return true;
  };
  Item("Bildgrex2smart31")->trigger();
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_EQ(SlotImage[2].Width, 48);
  EXPECT_EQ(SlotImage[2].Height, 40);
  EXPECT_NE(History(2).find("x2 hi-f tri K"), std::string::npos) << History(2);
  EXPECT_NE(History(2).find(" 12"), std::string::npos) << History(2);
  // The typed 12 goes into the history as it is, while the stored strength is limited to 10 and is
  // what the second prompt proposes.
  EXPECT_EQ(SharpenStrength, 10);
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("Bildgröße x2 hi-f tri"));
  EXPECT_FALSE(OperationRunning);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
  EXPECT_FALSE(form->StatusPanel(2)->text().contains(QStringLiteral("Abbruch")));
  form->MdiArea()->setActiveSubWindow(SlotWindow(1));
  Item("Bildgrex2hiffine1")->trigger();
  ASSERT_EQ(proposed, (std::vector<std::string>{"3", "10"}));
  ASSERT_TRUE(SlotUsed[3]);
  EXPECT_NE(History(3).find("x2 hi-f sinc"), std::string::npos) << History(3);
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("Bildgröße x2 hi-f sinc"));
}

TEST_F(GeometryMenuTest, HiFCancelAndEsc) {
  OpenRamp(1, 24, 20);
  // Cancelled prompt: nothing.
  Hooks().inputBox = [](const std::string &, const std::string &, std::string &) { return false; };
  Item("Bildgrex2smart31")->trigger();
  EXPECT_EQ(CountImages(), 1);
  // Esc during the run: no new window, no slot kept, the status cleared.
  Hooks().inputBox = [](const std::string &, const std::string &, std::string &value) {
    value = "3";
    return true;
  };
  for (const char *name : {"Bildgrex2smart31", "Bildgrex2hiffine1"}) {
    SCOPED_TRACE(name);
    int pumps = 0;
    // Sets the abort flag at the second event pump, when the run is already under way, so the
    // cleanup of a started run is tested and not a refusal to start.
    Hooks().processPendingEvents = [&] {
      if (++pumps == 2)
        AbortRequested = true;
    };
    form->MdiArea()->setActiveSubWindow(SlotWindow(1));
    Item(name)->trigger();
    EXPECT_EQ(CountImages(), 1);
    EXPECT_FALSE(SlotUsed[2]);
    EXPECT_FALSE(OperationRunning);
    EXPECT_FALSE(form->StatusPanel(2)->text().contains(QStringLiteral("Abbruch")));
    // The flag is global and would otherwise stop the next command before it has done any work.
    AbortRequested = false;
  }
}

} // namespace
