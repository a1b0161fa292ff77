// The "Fits-Header" window, offscreen: it shows the active image's cards through END,
// follows the active image, and writes edits back as ASCII cards of at most 80 columns.
#include "core/FitsHeader.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "support/program_folder.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/FitsHeaderWindow.h"
#include "ui/shell/ShellHooksQt.h"

#include <QMdiArea>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quenlith;
using quenlith::testing_support::ProgramFolder;

namespace {

// Checks the header window in both directions: cards of the active image into its text, and typed
// text back into the cards. Timer1Timer does the following: it compares the active image with
// HeaderWindowSlot and reloads the text when they differ. In that variable 0 asks for a reload and
// -1 means that there is no image. Most tests call Timer1Timer directly and need not wait for the
// interval. An edit is written to SlotHeader at once, without a timer turn.
class HeaderWindowTest : public ::testing::Test {
protected:
  ProgramFolder folder;
  // A QPointer turns null by itself when Qt deletes its object, so neither of these can dangle.
  QPointer<TMainForm> form;
  QPointer<TForm3> header;

  void SetUp() override {
    // Starts from clean hooks, so nothing a previous test installed stays beneath the Qt ones.
    ResetShellHooks();
    InstallQtShellHooks();
    form = new TMainForm;
    form->show();
    header = new TForm3(form.data());
  }
  void TearDown() override {
    OperationRunning = false;
    // The form goes before the slots are reset, so its image windows never stand over emptied
    // slots.
    delete form.data();
    ResetShellHooks();
    ResetAllSlots();
  }
  TMDIChild *Open(int slot, const std::string &object) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = 4;
    img.Height = 3;
    img.PlaneCount = 1;
    img.Planes[1].assign(12, 1.0f);
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotHeader[static_cast<size_t>(slot)].clear();
    CreateBasicHeader(slot);
    SetHeaderValue(slot, "OBJECT", object, 0, false, false, false);
    // Stale spare room after END is never shown.
    SlotHeader[static_cast<size_t>(slot)].push_back("HISTORY stale");
    return form->CreateMDIChild(slot);
  }
  QStringList Lines() const { return header->RichEdit1()->toPlainText().split(QLatin1Char('\n')); }
};

} // namespace

TEST_F(HeaderWindowTest, ShowsTheActiveImagesCardsThroughEnd) {
  Open(1, "M31");
  header->show();
  EXPECT_TRUE(header->Timer1()->isActive());
  EXPECT_EQ(header->Timer1()->interval(), 100);
  // Showing the window only starts the timer; nothing is loaded before its first turn.
  EXPECT_EQ(HeaderWindowSlot, 0);
  header->Timer1Timer();
  EXPECT_EQ(HeaderWindowSlot, 1);
  EXPECT_TRUE(HeaderEditEnabled);
  const QStringList lines = Lines();
  const int end = FindEndCard(1);
  // FindEndCard gives an index counted from 0, so the lines through END number end + 1. The stale
  // card behind it is left out.
  ASSERT_EQ(lines.size(), end + 1);
  for (int i = 0; i <= end; ++i)
    EXPECT_EQ(lines[i].toStdString(), SlotHeader[1][static_cast<size_t>(i)]) << i;
  EXPECT_TRUE(lines.last().startsWith(QStringLiteral("END")));
  EXPECT_TRUE(header->RichEdit1()->toPlainText().contains(QStringLiteral("'M31'")));
}

TEST_F(HeaderWindowTest, FollowsTheActiveImageAndTheEndOfAnOperation) {
  TMDIChild *first = Open(1, "M31");
  Open(2, "M42");
  header->show();
  header->Timer1Timer();
  // The window created last is the active one, hence slot 2.
  EXPECT_EQ(HeaderWindowSlot, 2);
  EXPECT_TRUE(header->RichEdit1()->toPlainText().contains(QStringLiteral("'M42'")));
  form->MdiArea()->setActiveSubWindow(first);
  // The timer does it by itself within its interval.
  for (int i = 0; i < 200 && HeaderWindowSlot != 1; ++i)
    QTest::qWait(10);
  EXPECT_EQ(HeaderWindowSlot, 1);
  EXPECT_TRUE(header->RichEdit1()->toPlainText().contains(QStringLiteral("'M31'")));
  // A history text makes the window reload, also while an operation runs; further cards
  // the operation writes show once it has ended.
  OperationRunning = true;
  AddHistory(1, "Gauss 2", 0);
  // AddHistory sets the slot back to 0, and that is what makes the next timer turn reload despite
  // the running operation.
  EXPECT_EQ(HeaderWindowSlot, 0);
  header->Timer1Timer();
  EXPECT_TRUE(header->RichEdit1()->toPlainText().contains(QStringLiteral("HISTORY Gauss 2")));
  SetHeaderValue(1, "OBJECT", "M33", 0, false, false, false);
  header->Timer1Timer();
  // SetHeaderValue left the slot number alone, so this turn sees no reason to reload and the old
  // text stays until the operation is over.
  EXPECT_FALSE(header->RichEdit1()->toPlainText().contains(QStringLiteral("'M33'")));
  OperationRunning = false;
  header->Timer1Timer();
  EXPECT_TRUE(header->RichEdit1()->toPlainText().contains(QStringLiteral("'M33'")));
  // No image: an empty text.
  first->close();
  // Both windows have to go, as closing the first alone would make the second one active.
  SlotWindow(2)->close();
  header->Timer1Timer();
  EXPECT_EQ(header->RichEdit1()->toPlainText(), QString());
}

TEST_F(HeaderWindowTest, EditsBecomeAsciiCardsOfAtMost80Columns) {
  Open(1, "M31");
  header->show();
  header->Timer1Timer();
  QStringList lines = Lines();
  const int objectLine = FindHeaderKey(1, "OBJECT");
  // Guards the index used below; the key must be found, and not as the very first card.
  ASSERT_GT(objectLine, 0);
  lines[objectLine] = QStringLiteral("OBJECT  = 'Größe Wolke'");
  // The line has 8 + 100 = 108 characters, so it has to be cut to FitsCardLength.
  lines.insert(objectLine + 1, QStringLiteral("COMMENT ") + QString(100, QLatin1Char('x')));
  header->RichEdit1()->setPlainText(lines.join(QLatin1Char('\n')));
  // The change of text writes the cards straight away. Umlauts and sharp s are spelled out in
  // ASCII, ö as oe and ß as ss, so one typed character can take two columns.
  EXPECT_EQ(SlotHeader[1][static_cast<size_t>(objectLine)], "OBJECT  = 'Groesse Wolke'");
  const std::string &comment = SlotHeader[1][static_cast<size_t>(objectLine + 1)];
  EXPECT_EQ(comment.size(), FitsCardLength);
  EXPECT_EQ(comment.substr(0, 10), "COMMENT xx");
  EXPECT_EQ(GetHeaderValue(1, "OBJECT"), "Groesse Wolke");
  EXPECT_TRUE(IsEndCard(SlotHeader[1][static_cast<size_t>(FindEndCard(1))]));
  // The user's text stays as typed while the window shows the same image.
  header->Timer1Timer();
  // A reload would have replaced the typed word by "Groesse", so finding "Größe" shows that the
  // timer left the text alone.
  EXPECT_TRUE(header->RichEdit1()->toPlainText().contains(QStringLiteral("Größe")));
}

TEST_F(HeaderWindowTest, EditsGoNowhereWhileLoadingOrWithoutImage) {
  header->show();
  header->Timer1Timer();
  // With no image open the first turn changes the slot from 0 to -1, and the text set next has no
  // header to go to.
  EXPECT_EQ(HeaderWindowSlot, -1);
  header->RichEdit1()->setPlainText(QStringLiteral("SIMPLE  =                    T"));
  for (const auto &cards : SlotHeader)
    EXPECT_TRUE(cards.empty());
  // Hiding the window by the user unchecks its menu item.
  FitsHeaderItemChecked = true;
  header->hide();
  EXPECT_FALSE(FitsHeaderItemChecked);
  EXPECT_FALSE(header->Timer1()->isActive());
  EXPECT_FALSE(HeaderWindowVisible);
}
