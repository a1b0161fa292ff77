// The help window and its hidden unlock, offscreen.
#include "core/HelpTexts.h"
#include "core/Language.h"
#include "support/main_window_fixture.h"
#include "ui/common/HelpWindow.h"
#include "ui/common/MainToolBar.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>

#include <fstream>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// Menu commands or FadeInForm open TForm14, and the tests then read its title, Memo1 and buttons.
// The unlock tests replace the password prompt with a hook and watch a menu of their own.
class HelpWindowTest : public MainWindowFixture {
protected:
  void TearDown() override {
    // The hook is static and outlives the window. One test installs a lambda that refers to a
    // local string, so a hook left in place would reach into a dead stack frame in a later test.
    TForm14::PasswordPromptHook() = nullptr;
    MainWindowFixture::TearDown();
  }
  TForm14 *Help() { return ToolFormAs<TForm14>(14); }
  // Counts the lines that are not empty, because blank lines separate the paragraphs:
  // "\nCross\n\nPSF" splits into four pieces and counts 2.
  static int ParagraphsShown(const TForm14 *help) {
    int n = 0;
    for (const QString &line : help->Memo1->toPlainText().split(QLatin1Char('\n')))
      n += line.isEmpty() ? 0 : 1;
    return n;
  }
  // A menu with hidden test items as other modules make them, and one separator.
  QMenu *TestItems() {
    QMenu *menu = form->menuBar()->addMenu(QStringLiteral("Test"));
    // An empty caption in the list stands for a separator.
    for (std::string_view c : HiddenTestItemCaptions) {
      QAction *a = c.empty() ? menu->addSeparator()
                             : menu->addAction(QString::fromUtf8(c.data(), static_cast<qsizetype>(c.size())));
      // A separator has no caption to be recognised by, so this property marks it as one of the
      // test items.
      if (c.empty())
        a->setProperty("HiddenTestItem", true);
      a->setVisible(false);
    }
    // Hidden too, but not in the caption list: the unlock must leave it hidden, or the count of
    // visible items would be one too high.
    menu->addAction(QStringLiteral("Kein Testbefehl"))->setVisible(false);
    return menu;
  }
  static int Visible(const QMenu *menu, bool separators) {
    int n = 0;
    for (const QAction *a : menu->actions())
      n += a->isVisible() && a->isSeparator() == separators ? 1 : 0;
    return n;
  }
};

} // namespace

TEST_F(HelpWindowTest, TipsShowFiveParagraphsAndNoContinuation) {
  ShellCommands()->Item(QStringLiteral("Tips1"))->trigger();
  TForm14 *help = Help();
  ASSERT_TRUE(help->isVisible());
  EXPECT_EQ(HelpTopic, 3);
  EXPECT_EQ(help->windowTitle(), QStringLiteral("Tips"));
  EXPECT_FALSE(help->Button2->isVisible());
  EXPECT_EQ(ParagraphsShown(help), 5);
  EXPECT_TRUE(help->Memo1->isReadOnly());
  EXPECT_TRUE(help->Memo1->toPlainText().startsWith(QStringLiteral("\nIm Gegensatz zu der rechteckigen Markierung")));
  help->Button1->click();
  EXPECT_FALSE(help->isVisible());
}

TEST_F(HelpWindowTest, BatchTopicContinuesWithWeiter) {
  ShellCommands()->Item(QStringLiteral("ZurStapelBearbeitung1"))->trigger();
  TForm14 *help = Help();
  EXPECT_EQ(help->windowTitle(), QStringLiteral("Zur Stapel Bearbeitung "));
  ASSERT_TRUE(help->Button2->isVisible());
  EXPECT_EQ(ParagraphsShown(help), 4);
  help->Button2->click();
  EXPECT_FALSE(help->Button2->isVisible());
  EXPECT_EQ(ParagraphsShown(help), 7);
  EXPECT_TRUE(help->Memo1->toPlainText().contains(QStringLiteral("Mit einem '*' kann man den originalen Namen")));
  // Another topic while the window is open replaces the text.
  ShellCommands()->Item(QStringLiteral("ZurBildaddition1"))->trigger();
  EXPECT_EQ(help->windowTitle(), QStringLiteral("Zur Bildaddition"));
  EXPECT_EQ(ParagraphsShown(help), 5);
  EXPECT_FALSE(help->Button2->isVisible());
}

TEST_F(HelpWindowTest, TopicBelowOneIsImageAddition) {
  // Set directly, without a menu command. Showing the window must raise the 0 to 1 in HelpTopic
  // itself, not just in the text chosen.
  HelpTopic = 0;
  FadeInForm(Help());
  EXPECT_EQ(HelpTopic, 1);
  EXPECT_TRUE(Help()->Memo1->toPlainText().contains(QStringLiteral("Zwei Bilder werden aufeinander abgebildet")));
}

TEST_F(HelpWindowTest, HiddenLabelUnlocksTheTestItemsWithTheRightPasswordOnly) {
  QMenu *menu = TestItems();
  ShellCommands()->Item(QStringLiteral("Tips1"))->trigger();
  TForm14 *help = Help();
  EXPECT_EQ(help->Label13->size(), QSize(9, 13));
  EXPECT_TRUE(help->Label13->text().isEmpty());
  QString asked = QStringLiteral("x");
  // The string is captured by reference, so one hook gives a different answer on each pass. The
  // prompt must start empty every time, with nothing left from the previous try.
  TForm14::PasswordPromptHook() = [&asked](QString &text) {
    EXPECT_TRUE(text.isEmpty());
    text = asked;
    return true;
  };
  // A capital letter, a trailing blank, nothing and another word: the comparison is exact, with
  // neither case folding nor trimming.
  for (const char *wrong : {"Quietbridge", "quietbridge ", "", "falsch"}) {
    asked = QString::fromUtf8(wrong);
    help->Label13Click();
    EXPECT_EQ(Visible(menu, false), 0) << wrong;
  }
  EXPECT_FALSE(TestMenuItemsUnlocked());
  asked = QStringLiteral("quietbridge");
  // A real click this time, which also proves that the label is connected to its handler, called
  // directly above.
  QTest::mouseClick(help->Label13, Qt::LeftButton);
  EXPECT_EQ(Visible(menu, false), 38);
  EXPECT_EQ(Visible(menu, true), 1);
  EXPECT_TRUE(TestMenuItemsUnlocked());
}

TEST_F(HelpWindowTest, CancelledPasswordChangesNothing) {
  QMenu *menu = TestItems();
  // Supplies the right password but returns false, so the return value alone must stop the unlock.
  TForm14::PasswordPromptHook() = [](QString &text) {
    text = QStringLiteral("quietbridge");
    return false;
  };
  FadeInForm(Help());
  Help()->Label13Click();
  EXPECT_EQ(Visible(menu, false), 0);
}

TEST_F(HelpWindowTest, LanguageFileReplacesButtonsAndParagraphs) {
  // Binary mode keeps each \r\n as written. The temporary stream closes at the end of the
  // statement, so the file is complete before it is loaded.
  std::ofstream(folder.path / "QNlang_Test.txt", std::ios::binary)
      << "[0_V\r\n[1]4.4\r\n[1_M\r\n[5.3]&Hints\r\n[2_\r\n[3_\r\n[4_\r\n[5_\r\n[6_\r\n[7_\r\n[8_\r\n[9_\r\n[10_\r\n"
         "[11_\r\n[12_\r\n[13_\r\n[14_\r\n[15_\r\n[16_\r\n[17_\r\n[18_\r\n[19_Help\r\n[14]Cross\r\n[15]PSF\r\n"
         "[16]Part\r\n[17]Mask\r\n[18]Save\r\n";
  ASSERT_TRUE(LoadLanguageFile((folder.path / "QNlang_Test.txt").string()));
  // The menus translate themselves at the main window's first showing.
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.data()));
  EXPECT_EQ(ShellCommands()->Item(QStringLiteral("Tips1"))->text(), QStringLiteral("&Hints"));
  EXPECT_EQ(GermanCaption(ShellCommands()->Item(QStringLiteral("Tips1"))), QStringLiteral("&Tips"));
  ShellCommands()->Item(QStringLiteral("Tips1"))->trigger();
  TForm14 *help = Help();
  EXPECT_EQ(help->windowTitle(), QStringLiteral("Hints"));
  // Entries 14 to 18 of section 19 become the five paragraphs, each with a blank line before it.
  EXPECT_EQ(help->Memo1->toPlainText(), QStringLiteral("\nCross\n\nPSF\n\nPart\n\nMask\n\nSave"));
  EXPECT_EQ(help->Button1->text(), QStringLiteral("&Ok")); // no entry 262: the German text stays
}
