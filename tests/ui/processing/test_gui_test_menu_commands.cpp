// The hidden test-menu commands offscreen: hidden until unlocked, inputs and their
// conversion message, no free slot, no reference image, "CFilter" history, "TranspTest",
// and Esc from a timer ending the searches.
#include "core/FitsHeader.h"
#include "display/HistogramView.h"
#include "support/main_window_fixture.h"
#include "ui/common/MainMenus.h"
#include "ui/processing/TestMenuCommands.h"

#include <QAction>
#include <QLabel>
#include <QMdiArea>
#include <QTimer>

#include <deque>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// Triggers the hidden test-menu commands with scripted inputs and checks the slots, messages and
// status texts they leave. The fixture replaces the input box by a queue: a test fills answers, a
// command takes them from the front, and captions and prompts record what was asked. OpenTexture
// makes the image it opens the active one, so the last image opened is the one a command works on.
// The search tests need a timer besides, because trigger() does not return until the search has
// been stopped.
class TestMenuCommandsTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallTestMenuCommands(*form);
    form->resize(1000, 700);
    form->show();
    Hooks().inputBox = [this](const std::string &caption, const std::string &prompt, std::string &value) {
      // The question is recorded before the queue is looked at, so one that finds no answer is
      // still listed. With an empty queue the box returns false and leaves value untouched, which
      // keeps a command from waiting for input.
      captions.push_back(caption);
      prompts.push_back(prompt);
      if (answers.empty())
        return false;
      value = answers.front();
      answers.pop_front();
      return true;
    };
  }
  void TearDown() override {
    // The Esc tests leave this global flag set; without the reset the next test would begin with a
    // stop already requested.
    AbortRequested = false;
    MainWindowFixture::TearDown();
  }
  TMDIChild *OpenTexture(int slot, int w, int h) {
    TMDIChild *window = Open(slot, "/a/bild " + std::to_string(slot) + ".fits");
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img.Width = w;
    img.Height = h;
    img.Planes[1].resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (size_t i = 0; i < img.Planes[1].size(); ++i)
      img.Planes[1][i] = static_cast<float>((i * 7919 + slot * 31) % 251);
    CreateBasicHeader(slot);
    form->MdiArea()->setActiveSubWindow(window);
    // The slot is captured by value, as the lambda outlives this call. A later OpenTexture
    // replaces the hook.
    Hooks().activeWindowSlot = [slot] { return slot; };
    return window;
  }
  QAction *Item(const char *name) { return form->findChild<QAction *>(QString::fromLatin1(name)); }
  static bool HasHistory(int slot, const std::string &text) {
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0 && card.find(text) != std::string::npos)
        return true;
    return false;
  }
  std::deque<std::string> answers;
  std::vector<std::string> captions, prompts;
};

} // namespace

TEST_F(TestMenuCommandsTest, ItemsAreHiddenTestItems) {
  for (const char *name : {"VSchrfung1", "BildabhngigesVSchrfen1", "extAAFilter1", "Tiefpass21", "CFilter1",
                           "Filtercoeffberechnen1", "cFilterfinden1", "Rauschanteilbestimmen1",
                           "RauschanteilbestimmenBayer1", "RadiusisoFunktion1", "TesteVerschiebungsfindung1",
                           "esteVerschiebungsfindung1", "ranspTest1", "dsincvschrfenbesteMSEermitteln1"}) {
    QAction *a = Item(name);
    ASSERT_NE(a, nullptr) << name;
    // A property that was never set reads as an invalid variant, which toBool turns into false, so
    // an unmarked item fails here.
    EXPECT_TRUE(a->property("HiddenTestItem").toBool()) << name;
  }
  EXPECT_EQ(Item("esteVerschiebungsfindung1")->text(), QStringLiteral("Teste Mag Verteilung"));
}

TEST_F(TestMenuCommandsTest, CFilterWithZerosKeepsTheCopyAndWritesItsHistory) {
  OpenTexture(1, 12, 9);
  // The answers mix a decimal point, a decimal comma and plain integers; the run must get past all
  // four forms to reach its result.
  answers = {"0.0", "0", "0,0", "0"};
  Item("CFilter1")->trigger();
  EXPECT_EQ(prompts, (std::vector<std::string>{"c0:", "c1:", "c2:", "c3:"}));
  EXPECT_EQ(captions, (std::vector<std::string>(4, "CFilter")));
  ASSERT_TRUE(IsUsedSlot(2));
  // With four zero coefficients the filter adds nothing, so the copy must equal its source
  // exactly, without a tolerance.
  EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[1].Planes[1]);
  EXPECT_TRUE(HasHistory(2, "cFilter"));
}

TEST_F(TestMenuCommandsTest, ATextThatIsNoNumberEndsWithTheConversionMessage) {
  OpenTexture(1, 12, 9);
  answers = {"1.0", "viel"}; // strength, then the maximum shift asked after the copy
  Item("VSchrfung1")->trigger();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "'viel' ist kein gültiger Gleitkommawert");
  EXPECT_EQ(CountImages(), 1); // the copy is gone again
  // Again the first answer converts and the second does not, so this command too fails part of the
  // way through its questions.
  answers = {"0.5", "abc"};
  Item("Tiefpass21")->trigger();
  EXPECT_EQ(messages.back(), "'abc' ist kein gültiger Gleitkommawert");
  EXPECT_EQ(CountImages(), 1);
}

TEST_F(TestMenuCommandsTest, WithoutAFreeSlotNothingIsMade) {
  OpenTexture(1, 12, 9);
  // Slot 1 holds the texture and the rest are only flagged as used, with no window behind them. A
  // window in one of these slots afterwards could therefore only come from a command.
  for (int s = 2; s <= SlotLimit; ++s)
    SlotUsed[static_cast<std::size_t>(s)] = true;
  answers = {"1.0", "1.0"};
  Item("VSchrfung1")->trigger();
  Item("extAAFilter1")->trigger();
  Item("RadiusisoFunktion1")->trigger();
  for (int s = 2; s <= SlotLimit; ++s)
    EXPECT_FALSE(SlotHasWindow[static_cast<std::size_t>(s)]);
  EXPECT_TRUE(messages.empty());
  // The flags are taken back because there is no image behind them.
  for (int s = 2; s <= SlotLimit; ++s)
    SlotUsed[static_cast<std::size_t>(s)] = false;
}

TEST_F(TestMenuCommandsTest, WithoutAReferenceImageTheSearchesDoNothing) {
  OpenTexture(1, 12, 9);
  Item("cFilterfinden1")->trigger();
  Item("dsincvschrfenbesteMSEermitteln1")->trigger();
  EXPECT_EQ(CountImages(), 1);
}

TEST_F(TestMenuCommandsTest, TranspTestAsksTheHistogramImage) {
  OpenTexture(1, 12, 9);
  // With a width of 12, index 3 is the fourth pixel of the first row. This single NoData value
  // decides between "ja" and "nein", as the second run differs only in this pixel.
  SlotImage[1].Planes[1][3] = NoData;
  HistogramSlot = 1;
  Item("ranspTest1")->trigger();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "ja");
  SlotImage[1].Planes[1][3] = 1;
  Item("ranspTest1")->trigger();
  EXPECT_EQ(messages.back(), "nein");
  // HistogramSlot is a global, so it is put back to -1 and does not point at this test's image
  // later.
  HistogramSlot = -1;
}

TEST_F(TestMenuCommandsTest, EscFromATimerEndsTheFilterSearch) {
  // The order matters: the original goes into slot 2 first, so that slot 1, opened last, is the
  // active image the search starts from.
  OpenTexture(2, 40, 30); // the original
  OpenTexture(1, 40, 30);
  // Esc once the search shows its status (the memory line takes panel 2 back afterwards).
  QString one, two;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, form.data(), [&] {
    // The timer fires inside trigger(), while the search handles pending events. Until panel 2
    // shows the search status there is nothing to record, so the handler waits for its next turn
    // 20 ms later.
    if (!form->StatusPanel(2)->text().startsWith(QStringLiteral("C0=")))
      return;
    one = form->StatusPanel(1)->text();
    two = form->StatusPanel(2)->text();
    // Stopped before the key is sent, so that events handled during the key press cannot enter
    // this handler again.
    watch.stop();
    QTest::keyClick(form.data(), Qt::Key_Escape);
  });
  watch.start(20);
  // Should the status never come, Esc still ends the search (and the checks below fail).
  QTimer::singleShot(30000, form.data(), [this] { QTest::keyClick(form.data(), Qt::Key_Escape); });
  Item("cFilterfinden1")->trigger(); // returns once Esc was seen
  EXPECT_TRUE(AbortRequested.load());
  // The three are the original, the source and the filtered copy.
  EXPECT_EQ(CountImages(), 3); // the best filtered copy stays
  EXPECT_TRUE(one.startsWith(QStringLiteral("RMS="))) << one.toStdString();
  EXPECT_TRUE(two.startsWith(QStringLiteral("C0="))) << two.toStdString();
}

TEST_F(TestMenuCommandsTest, EscFromATimerEndsTheShiftSharpenSearchAndFreesItsCopy) {
  OpenTexture(2, 40, 30);
  OpenTexture(1, 40, 30);
  QString two;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, form.data(), [&] {
    if (!form->StatusPanel(2)->text().startsWith(QStringLiteral("Stärke= ")))
      return;
    // The text is saved before Esc is sent, because the panel may show something else once the
    // search has ended.
    two = form->StatusPanel(2)->text();
    watch.stop();
    QTest::keyClick(form.data(), Qt::Key_Escape);
  });
  watch.start(20);
  // Should the status never come, Esc still ends the search (and the checks below fail).
  QTimer::singleShot(30000, form.data(), [this] { QTest::keyClick(form.data(), Qt::Key_Escape); });
  Item("dsincvschrfenbesteMSEermitteln1")->trigger();
  EXPECT_TRUE(AbortRequested.load());
  // Unlike the filter search, this one gives its working copy back, so only the two opened images
  // remain.
  EXPECT_EQ(CountImages(), 2);
  EXPECT_TRUE(two.startsWith(QStringLiteral("Stärke= "))) << two.toStdString();
}

TEST_F(TestMenuCommandsTest, ShiftTestRemembersItsInputs) {
  answers = {"1.5", "0.0", "2.25"};
  // A question during the command is answered with No at once, so no dialog can block the test.
  Hooks().messageQuestion = [](const std::string &, DialogKind, DialogButtons) { return DialogAnswer::No; };
  Item("TesteVerschiebungsfindung1")->trigger();
  EXPECT_EQ(captions, (std::vector<std::string>{"Sternradius", "Rauschen", "Subpixelposition"}));
  // The inputs are remembered as the text that was typed, so they are compared as strings.
  EXPECT_EQ(TestMenuMemory.StarRadius, "1.5");
  EXPECT_EQ(TestMenuMemory.Subpixel, "2.25");
  ASSERT_EQ(CountImages(), 1);
  // No image was opened beforehand, so the single used slot is the one the command filled. It is
  // searched for, not assumed to be slot 1.
  int slot = -1;
  for (int s = 1; s <= SlotLimit; ++s)
    if (SlotUsed[s])
      slot = s;
  EXPECT_EQ(SlotFileName[slot].rfind("V-test-Vari_", 0), 0u);
  EXPECT_TRUE(SlotHasWindow[slot]);
}
