// Windows kept on the screen's free area: frames moved onto it, frames larger than it
// shrunk down to it (never below their smallest size, then with the title bar in it), on
// the free areas of a 1280 x 800 and a 1920 x 1080 screen, with and without a panel.
#include "ui/base/InputBox.h"
#include "ui/base/QuestionBox.h"
#include "ui/base/ScreenFit.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>

using namespace quenlith;

namespace {
struct Area {
  const char *name;
  QRect rect;
};
const Area Areas[] = {{"1280 x 800", QRect(0, 0, 1280, 800)},
                      {"1920 x 1080", QRect(0, 0, 1920, 1080)},
                      {"1280 x 800 below a panel", QRect(0, 28, 1280, 772)},
                      {"second monitor left of the first", QRect(-1920, 0, 1920, 1040)}};
} // namespace

TEST(FitFrameInArea, FramesComeOntoTheAreaWithTheirTitleBar) {
  for (const Area &a : Areas) {
    SCOPED_TRACE(a.name);
    const QRect r = a.rect;
    struct Case {
      const char *what;
      QRect frame;
      bool keepsSize;
    };
    const Case cases[] = {
        {"inside", QRect(r.left() + 40, r.top() + 30, 600, 400), true},
        {"first start's main window", QRect(r.left(), r.top(), 1202, 825), false},
        {"right and below the area", QRect(r.right() - 100, r.bottom() - 50, 400, 300), true},
        {"left of and above the area", QRect(r.left() - 500, r.top() - 300, 400, 300), true},
        {"far away", QRect(r.left() + 9000, r.top() + 9000, 282, 168), true},
        {"larger both ways", QRect(r.left() - 10, r.top() - 10, r.width() + 400, r.height() + 300), false},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const QRect fitted = FitFrameInArea(c.frame, r);
      EXPECT_TRUE(r.contains(fitted)) << fitted.x() << "," << fitted.y() << " " << fitted.width() << "x"
                                      << fitted.height();
      if (c.keepsSize) {
        EXPECT_EQ(fitted.size(), c.frame.size());
      }
      if (r.contains(c.frame)) {
        EXPECT_EQ(fitted, c.frame);
      }
      // Only as large as the area where it was larger.
      EXPECT_EQ(fitted.width(), std::min(c.frame.width(), r.width()));
      EXPECT_EQ(fitted.height(), std::min(c.frame.height(), r.height()));
    }
    // A frame that cannot be made small enough keeps its title bar's corner in the area.
    const QRect huge = FitFrameInArea(QRect(r.left() + 300, r.top() + 300, 500, 500), r, r.size() + QSize(200, 100));
    EXPECT_EQ(huge.topLeft(), r.topLeft());
    EXPECT_EQ(huge.size(), r.size() + QSize(200, 100));
  }
}

TEST(FitOnScreen, AWindowLargerThanItsScreenFitsTheFreeArea) {
  QWidget w;
  const QRect area = AvailableAreaFor(QRect(0, 0, 10, 10));
  ASSERT_TRUE(area.isValid());
  const QMargins m = ExpectedFrameMargins();
  w.move(area.right() - 50, area.bottom() - 40);
  w.resize(area.width() + 300, area.height() + 200);
  EXPECT_TRUE(FitOnScreen(&w));
  EXPECT_TRUE(area.contains(QRect(w.pos(), w.size().grownBy(m))));
  EXPECT_EQ(w.size(), area.size().shrunkBy(m));
  // Once it fits nothing changes.
  EXPECT_FALSE(FitOnScreen(&w));
}

// The program's own input and question boxes show long captions whole in the title bar
// (the window manager adds the program's name); the buttons stay in the middle.
TEST(TitleWidth, InputAndQuestionBoxesWidenForTheirCaptions) {
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Quenlith"));
  const int free = QGuiApplication::primaryScreen()->availableGeometry().width();
  for (const QString &caption : {QStringLiteral("Titel"), QStringLiteral("Wertebereich oben begrenzen"),
                                 QString::fromUtf8("Sollen Farbmanipulationen erfolgen? Überprüfung")}) {
    SCOPED_TRACE(caption.toStdString());
    TForm30 input;
    input.Prepare(caption, QStringLiteral("Wert:"), QStringLiteral("1"));
    TForm31 question;
    question.Prepare(caption, QStringLiteral("Frage"));
    for (QWidget *box : {static_cast<QWidget *>(&input), static_cast<QWidget *>(&question)}) {
      const int needed = TitleBarWidthFor(WindowManagerTitle(caption), QGuiApplication::font());
      EXPECT_GE(box->width(), std::min(needed, free - 16));
      EXPECT_LE(box->width(), std::max(free - 16, 369));
    }
    EXPECT_NEAR(input.Button1->geometry().right() + input.Button2->x(), input.width(), 3);
    EXPECT_NEAR(question.Button1->x() + question.Button3->geometry().right(), question.width(), 3);
    EXPECT_EQ(input.Edit1->width(), input.width() - 24);
  }
}

namespace {

// The longest word of text (a name with its folders breaks nowhere).
int LongestWord(const QString &text, const QFont &font) {
  int widest = 0;
  for (const QString &line : text.split(QLatin1Char('\n')))
    for (const QString &word : line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
      widest = std::max(widest, QFontMetrics(font).horizontalAdvance(word));
  return widest;
}

// What the label shows of text: all of it when its height holds the wrapped text as the
// label lays it out and as the font measures it, and its width the longest word.
void ExpectWholeText(const QLabel *label, const QString &text) {
  EXPECT_EQ(label->text(), text);
  const QRect needed = QFontMetrics(label->font())
                           .boundingRect(QRect(0, 0, label->width(), 100000), Qt::AlignLeft | Qt::TextWordWrap, text);
  EXPECT_GE(label->height(), needed.height()) << "the last line is cut";
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
  EXPECT_GE(label->width(), LongestWord(text, label->font()));
}

const QString SaveFailedQuestion = QString::fromUtf8(
    "Die Datei konnte nicht gespeichert werden:\n/media/beobachter/volle Platte/Ergebnisse/Andromeda kalibriert_0018.fit"
    "\n\nSoll die Stapel Bearbeitung trotzdem fortgesetzt werden?\nWeitere Dateien, die nicht gespeichert werden "
    "können, werden nur im Fenster \"Batch Status\" genannt.");
const QString ExistsQuestion = QString::fromUtf8(
    "/home/beobachter/Nächte/2026-12-15/Ergebnisse/Andromeda_Light_300s_Gain120_kalibriert_0017.fit\n"
    "Ja       ->  diese und alle weiteren Dateien überschreiben\nNein    ->  diese Datei überspringen\n"
    "Abbrechen ->  Stapel Bearbeitung abbrechen");

} // namespace

// The question after a failed save and "Die Datei ist schon vorhanden" (a name and three
// lines of answers) are taller than the question box's 83 pixels of text: the box grows
// with its text, the buttons below it, and stays within the screen's width. A short question
// keeps the usual box.
TEST(TextFit, QuestionBoxIsAsTallAsItsText) {
  const int free = QGuiApplication::primaryScreen()->availableGeometry().width();
  for (const QString &text : {SaveFailedQuestion, ExistsQuestion, QStringLiteral("Speichern?")}) {
    SCOPED_TRACE(text.toStdString());
    TForm31 box;
    box.Prepare(QStringLiteral("Die Datei ist schon vorhanden"), text);
    ExpectWholeText(box.Label1, text);
    for (const QPushButton *b : {box.Button1, box.Button2, box.Button3}) {
      EXPECT_GE(b->y(), box.Label1->geometry().bottom() + 1);
      EXPECT_LE(b->geometry().bottom(), box.height() - 1);
    }
    EXPECT_LE(box.width(), std::max(free, 369));
    if (text.size() < 20) {
      EXPECT_EQ(box.Label1->height(), 83);
    }
  }
}

// The input box: a prompt of several lines with a long name shows whole above the edit.
TEST(TextFit, InputBoxShowsItsWholePrompt) {
  const QString prompt = QString::fromUtf8(
      "In welche Datei soll das trainierte Netzwerk geschrieben werden?\n"
      "/home/beobachter/Netzwerke/Entrauschen_Andromeda_300s_Gain120_Versuch_0017.nnw\nName:");
  TForm30 box;
  box.Prepare(QStringLiteral("Netzwerk speichern"), prompt, QStringLiteral("netz"));
  ExpectWholeText(box.Label1, prompt);
  EXPECT_LE(box.Label1->geometry().bottom(), box.Edit1->y());
  EXPECT_LE(box.Edit1->geometry().bottom(), box.Button1->y());
  EXPECT_LE(box.Button1->geometry().bottom(), box.height() - 1);
}
