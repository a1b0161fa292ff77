// The text dialog "Text einfügen", offscreen: the character table under the mouse, the
// red frame, what hiding stores, the layout on resizing, and the text tool's wait.
#include "core/Settings.h"
#include "support/main_window_fixture.h"
#include "ui/common/TextDialog.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

class TextDialogTest : public MainWindowFixture {
protected:
  TForm21 *Dialog() {
    EXPECT_TRUE(EnsureToolForm(21));
    return ToolFormAs<TForm21>(21);
  }
  // Set TextToolText, TextTransparency and FontOptions before calling this, since the dialog fills
  // its fields from them when it is shown.
  TForm21 *Shown() {
    TForm21 *d = Dialog();
    FadeInForm(d);
    EXPECT_TRUE(d->isVisible());
    return d;
  }
};

} // namespace

TEST_F(TextDialogTest, CellAtTheMouseIsCode67AndAClickInsertsIt) {
  TextToolText = "M42 ";
  TForm21 *d = Shown();
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Text einfügen"));
  EXPECT_EQ(d->minimumSize(), QSize(400, 300));
  const TTextCellSize size = d->CellSize();
  // 32 columns by 8 rows, with 16 and 10 pixels kept for the margins. The division drops the rest:
  // a width of 400 gives cells of 12 pixels.
  EXPECT_EQ(size.Width, (d->PaintBox1->width() - 16) / 32);
  EXPECT_EQ(size.Height, (d->PaintBox1->height() - 10) / 8);
  // The table starts at (8, 4), so this is the top left corner of column 3, row 2, which is code 2
  // * 32 + 3 = 67, the letter C.
  const QPoint at(8 + 3 * size.Width, 4 + 2 * size.Height);
  QTest::mouseMove(d->PaintBox1, at);
  d->TableMouseMove(at.x(), at.y());
  EXPECT_EQ(d->SelectedCell(), (TTextCell{3, 2}));
  // The frame begins one pixel left of and above the cell and is two pixels wider. It is placed in
  // the dialog, not in the table, so the top panel's height is added.
  EXPECT_EQ(d->Shape1->geometry(),
            QRect(3 * size.Width + 7, 2 * size.Height + d->TopPanelHeight() + 3, size.Width + 2, size.Height));
  // Puts the cursor behind the M, so the result shows insertion at the cursor rather than at the
  // end.
  d->Edit1->setCursorPosition(1);
  QTest::mouseClick(d->PaintBox1, Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(d->Edit1->text(), QStringLiteral("MC42 "));
  // Row 7, column 4 is 7 * 32 + 4 = 228.
  EXPECT_EQ(d->Edit1->cursorPosition(), 2);
  // Umlauts and the euro sign come from the code page; control codes insert nothing.
  d->TableClick(8 + 4 * size.Width, 4 + 7 * size.Height); // 0xE4
  d->TableClick(8, 4 + 4 * size.Height);                  // 0x80
  d->TableClick(8 + 10 * size.Width, 4);                  // 10
  EXPECT_EQ(d->Edit1->text(), QStringLiteral("MCä€42 "));
}

TEST_F(TextDialogTest, CancelStillStoresTextAndOptions) {
  TextToolText = "alt";
  TextTransparency = 50;
  // The font size sits above the low four bits, which hold the check boxes: 1 is CheckBox1, 4
  // CheckBox3 and 8 CheckBox4. 15 * 16 + 1 is 241, and the changes below make it 252.
  FontOptions = 15 * 16 + 1;
  TForm21 *d = Shown();
  EXPECT_EQ(d->Edit1->text(), QStringLiteral("alt"));
  EXPECT_EQ(d->Edit2->text(), QStringLiteral("50"));
  EXPECT_TRUE(d->CheckBox1->isChecked());
  EXPECT_FALSE(d->CheckBox2->isChecked());
  // True from the moment the dialog is shown; Button1 clears it, so every other way out counts as
  // cancelled.
  EXPECT_TRUE(TextDialogCancelled);
  d->Edit1->setText(QStringLiteral("Saturn, 12.3.2024"));
  d->CheckBox1->setChecked(false);
  d->CheckBox3->setChecked(true);
  d->CheckBox4->setChecked(true);
  d->Edit2->setText(QStringLiteral("250"));
  d->Button2->click();
  EXPECT_FALSE(d->isVisible());
  EXPECT_TRUE(TextDialogCancelled);
  EXPECT_EQ(TextToolText, "Saturn, 12.3.2024");
  EXPECT_EQ(FontOptions, 15 * 16 + 4 + 8);
  // 250 is limited to 100, and stored even though the dialog was cancelled.
  EXPECT_EQ(TextTransparency, 100);
  FadeInForm(d);
  d->Edit2->setText(QStringLiteral("-3"));
  d->Button1->click();
  EXPECT_FALSE(TextDialogCancelled);
  EXPECT_EQ(TextTransparency, 0);
  FadeInForm(d);
  d->Edit2->setText(QStringLiteral("dreißig"));
  d->close();
  EXPECT_TRUE(TextDialogCancelled);
  EXPECT_EQ(TextTransparency, 0);
  EXPECT_NE(ToolForm(21), nullptr); // closing only hides it
}

TEST_F(TextDialogTest, ResizingLaysOutTableFieldAndButtons) {
  TForm21 *d = Shown();
  d->resize(800, 500);
  EXPECT_EQ(d->Edit1->width(), d->Panel1->width() - 2 * d->Edit1->x());
  // The pair is centred with 16 pixels between the buttons. For a panel of 800 and buttons of 75
  // they start at 317 and 408.
  EXPECT_EQ(d->Button1->x(), d->Panel2->width() / 2 - d->Button1->width() - 8);
  EXPECT_EQ(d->Button2->x(), d->Button1->x() + d->Button1->width() + 16);
  EXPECT_EQ(d->CellSize().Width, (d->PaintBox1->width() - 16) / 32);
  EXPECT_EQ(d->CellSize().Height, (d->PaintBox1->height() - 10) / 8);
  EXPECT_EQ(d->TopPanelHeight(), d->Edit1->height() + 2 * d->Edit1->y());
  // The narrower of cell width and two thirds of its height, taken as points and turned into
  // pixels. A 24 by 30 cell gives 20, which at 96 dpi is 26; the tolerance of 2 covers font
  // rounding.
  const int cell = std::min(d->CellSize().Width, d->CellSize().Height * 2 / 3) * d->logicalDpiY() / 72;
  EXPECT_NEAR(QFontMetrics(d->TableFont()).height(), cell, 2);
  EXPECT_EQ(d->Edit1->font().pointSize(), 15);
}

TEST_F(TextDialogTest, TextToolWaitsAndChecksItsImageAfterwards) {
  Open(1, "/a/bild.fit");
  TextToolText = "";
  // Queued first because AskTextToolText returns only when the dialog is answered. The dialog is
  // looked up inside the lambda, as it may not exist before.
  QTimer::singleShot(20, [this] {
    TForm21 *d = ToolFormAs<TForm21>(21);
    d->Edit1->setText(QStringLiteral("Orion"));
    d->Button1->click();
  });
  EXPECT_TRUE(AskTextToolText(1));
  EXPECT_EQ(TextToolText, "Orion");
  // Cancelled, or empty: nothing to place.
  QTimer::singleShot(20, [this] { ToolFormAs<TForm21>(21)->Button2->click(); });
  // The field still holds "Orion" from the first run, so it is the cancel and not an empty text
  // that gives false.
  EXPECT_FALSE(AskTextToolText(1));
  QTimer::singleShot(20, [this] {
    TForm21 *d = ToolFormAs<TForm21>(21);
    d->Edit1->clear();
    d->Button1->click();
  });
  EXPECT_FALSE(AskTextToolText(1));
  // The image closed while the dialog was open.
  QTimer::singleShot(20, [this] {
    // Text and Ok are both valid here, so only the missing image in slot 1 can make the answer
    // false.
    SlotWindow(1)->close();
    TForm21 *d = ToolFormAs<TForm21>(21);
    d->Edit1->setText(QStringLiteral("Orion"));
    d->Button1->click();
  });
  EXPECT_FALSE(AskTextToolText(1));
}
