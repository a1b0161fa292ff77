// The image choice behind ChooseSecondImage, offscreen: answers without asking, the list
// and its two buttons, equal file names from two folders, an image closed during the
// wait, and the last-functions pop-up held back while the choice is open.
#include "support/main_window_fixture.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/ImageChoiceDialog.h"
#include "ui/frame/BusyState.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QMdiArea>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <functional>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

class ImageChoiceTest : public MainWindowFixture {
protected:
  TForm4 *Window() { return ToolFormAs<TForm4>(4); }
  // Runs action on the choice window as soon as it shows (while ChooseSecondImage waits).
  void WhenShown(std::function<void(TForm4 *)> action) {
    auto *timer = new QTimer(form.data());
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer, action] {
      TForm4 *w = Window();
      if (!w || !w->isVisible())
        return;
      timer->stop();
      timer->deleteLater();
      action(w);
    });
    timer->start();
  }
  static QStringList Entries(TForm4 *w) {
    QStringList list;
    for (int i = 0; i < w->ListBox1->count(); ++i)
      list << w->ListBox1->item(i)->text();
    return list;
  }
};

} // namespace

TEST_F(ImageChoiceTest, TwoImagesGiveTheOtherWithoutAWindow) {
  Open(1, "/a/eins.fit");
  Open(2, "/a/zwei.fit");
  EXPECT_EQ(ChooseSecondImage(2, 2, "Bild abziehen", false), 1);
  EXPECT_EQ(ChooseSecondImage(1, 1, "Bild abziehen", false), 2);
  EXPECT_FALSE(Window()->isVisible());
}

TEST_F(ImageChoiceTest, ColourOnlyWithAGreyOtherImageGivesNothing) {
  Open(1, "/a/grau.fit");
  Open(2, "/a/farbe.fit", true);
  EXPECT_EQ(ChooseSecondImage(2, 2, "Farbe", true), -1);
  EXPECT_FALSE(Window()->isVisible());
  EXPECT_EQ(ChooseSecondImage(1, 1, "Farbe", true), 2);
}

TEST_F(ImageChoiceTest, ThreeImagesListTwoAndCancelGivesNothing) {
  Open(1, "/a/eins.fit");
  Open(2, "/a/zwei.fit");
  TMDIChild *own = Open(3, "/a/drei.fit");
  QStringList seen;
  bool okEnabled = true, reduced = false;
  QString caption;
  WhenShown([&](TForm4 *w) {
    seen = Entries(w);
    okEnabled = w->Button1->isEnabled();
    caption = w->windowTitle();
    reduced = HasOnlyMaximiseButton(own);
    w->Button2->click();
  });
  EXPECT_EQ(ChooseSecondImage(3, 3, "Bild addieren", false), -1);
  EXPECT_EQ(seen, (QStringList{"/a/eins.fit", "/a/zwei.fit"}));
  EXPECT_FALSE(okEnabled);
  EXPECT_EQ(caption, QStringLiteral("Bild addieren"));
  EXPECT_TRUE(reduced);
  EXPECT_FALSE(HasOnlyMaximiseButton(own));
  EXPECT_EQ(Window()->ListBox1->height(), 2 * 16 + 4);
}

TEST_F(ImageChoiceTest, ASingleEntryIsChosenAlready) {
  Open(1, "/a/eins.fit");
  Open(2, "/a/zwei.fit");
  Open(3, "/a/drei.fit");
  WhenShown([](TForm4 *w) {
    EXPECT_TRUE(w->Button1->isEnabled());
    w->Button1->click();
  });
  EXPECT_EQ(ChooseSecondImage(3, 1, "Bild", false), 2);
}

TEST_F(ImageChoiceTest, EqualFileNamesFromTwoFoldersGiveTheChosenOne) {
  // The same dark frame name in two nights: the first entry must give its own slot.
  Open(1, "/nacht 1/dark.fit");
  Open(2, "/nacht 2/dark.fit");
  Open(3, "/nacht 2/licht.fit");
  for (int row : {0, 1}) {
    WhenShown([row](TForm4 *w) {
      w->ListBox1->setCurrentRow(row);
      w->Button1->click();
    });
    EXPECT_EQ(ChooseSecondImage(3, 3, "Dunkelbild", false), row + 1) << row;
  }
  // Names that differ only in their middle look alike once shortened to the list's width.
  const std::string half(100, 'x');
  Open(4, "/daten/" + half + "A" + half + "/dark.fit");
  Open(5, "/daten/" + half + "B" + half + "/dark.fit");
  WhenShown([](TForm4 *w) {
    EXPECT_EQ(w->ListBox1->item(2)->text(), w->ListBox1->item(3)->text());
    w->ListBox1->setCurrentRow(2);
    w->Button1->click();
  });
  EXPECT_EQ(ChooseSecondImage(3, 3, "Dunkelbild", false), 4);
}

TEST_F(ImageChoiceTest, AnImageClosedDuringTheWaitIsNoAnswer) {
  Open(1, "/a/eins.fit");
  TMDIChild *two = Open(2, "/a/zwei.fit");
  Open(3, "/a/drei.fit");
  WhenShown([two](TForm4 *w) {
    w->ListBox1->setCurrentRow(1);
    two->close();
    w->Button1->click();
  });
  EXPECT_EQ(ChooseSecondImage(3, 3, "Bild", false), -1);
  // Another image opened in the closed image's slot is not the one chosen either.
  Open(2, "/a/zwei.fit");
  WhenShown([this](TForm4 *w) {
    w->ListBox1->setCurrentRow(1);
    SlotWindow(2)->close();
    Open(2, "/b/anderes.fit");
    w->Button1->click();
  });
  EXPECT_EQ(ChooseSecondImage(3, 3, "Bild", false), -1);
}

TEST_F(ImageChoiceTest, SecondChoiceWhileOneIsOpenAndTheLastFunctionsPopUp) {
  Open(1, "/a/eins.fit");
  Open(2, "/a/zwei.fit");
  Open(3, "/a/drei.fit");
  int nested = 0;
  bool popUpShown = true;
  WhenShown([&](TForm4 *w) {
    nested = ChooseSecondImage(1, 1, "noch eins", false);
    AddLastFunction(ShellCommands()->Item(QStringLiteral("Info1")));
    FileCommands()->LetzteFunktionen1Click();
    popUpShown = LastFunctionsMenu()->isVisible();
    w->Button2->click();
  });
  EXPECT_EQ(ChooseSecondImage(3, 3, "Bild", false), -1);
  EXPECT_EQ(nested, -1);
  EXPECT_FALSE(popUpShown);
}

TEST_F(ImageChoiceTest, FileNamesAreShownAsPlainText) {
  Open(1, "/a/<b>fett</b> & [1].fit");
  Open(2, "/a/zwei.fit");
  Open(3, "/a/drei.fit");
  QStringList seen;
  WhenShown([&](TForm4 *w) {
    seen = Entries(w);
    w->Button2->click();
  });
  ChooseSecondImage(3, 3, "Bild", false);
  EXPECT_EQ(seen.value(0), QStringLiteral("/a/<b>fett</b> & [1].fit"));
}

// "Welches Bild für den Grün-Kanal?" stood only in the window title, which the window
// manager cut to "Welches Bild fü... nal?": the question stands in full inside the window,
// above the list. Long paths lose part of their folder, never their file name; a long file
// name widens the window (within the screen).
TEST_F(ImageChoiceTest, TheQuestionShowsInFullAndTheListKeepsTheFileNames) {
  const std::string folder = "/home/beobachter/Astrofotografie/2026-11-03 Orionnebel M42/kalibriert/gestapelt";
  const std::string longName = "M42_Rot_Kanal_gestapelt_40x300s_Gain120_Offset30.fit";
  Open(1, folder + "/Rot.fit");
  Open(2, folder + "/" + longName);
  Open(3, "/a/kurz.fit");
  Open(4, "/a/drei.fit");
  const QString question = QString::fromUtf8("Welches Bild für den Grün-Kanal? (Das Bild des mittleren Filters)");
  QString label;
  bool labelShown = false, labelWhole = false, titleWhole = false, labelAboveList = false, buttonsBelowList = false,
       onScreen = false;
  QStringList seen;
  int listRoom = 0, widest = 0;
  WhenShown([&](TForm4 *w) {
    label = w->Label1->text();
    labelShown = w->Label1->isVisible();
    labelWhole = w->Label1->height() >= w->Label1->heightForWidth(w->Label1->width()) &&
                 w->Label1->geometry().right() < w->width();
    labelAboveList = w->Label1->geometry().bottom() < w->ListBox1->geometry().top();
    buttonsBelowList = w->Button1->geometry().top() > w->ListBox1->geometry().bottom() &&
                       w->Button2->geometry().bottom() < w->height();
    const QRect free = w->screen()->availableGeometry();
    onScreen = w->width() <= free.width() && w->height() <= free.height();
    // As wide as the title needs, or as the screen allows.
    titleWhole = w->width() >= std::min(TitleBarWidth(w), free.width() - 16);
    seen = Entries(w);
    listRoom = w->ListBox1->width() - 26;
    for (const QString &entry : seen)
      widest = std::max(widest, w->ListBox1->fontMetrics().horizontalAdvance(entry));
    w->Button2->click();
  });
  EXPECT_EQ(ChooseSecondImage(4, 4, question.toStdString(), false), -1);
  EXPECT_EQ(label, question);
  EXPECT_TRUE(labelShown);
  EXPECT_TRUE(labelWhole);
  EXPECT_TRUE(labelAboveList);
  EXPECT_TRUE(buttonsBelowList);
  EXPECT_TRUE(onScreen);
  EXPECT_TRUE(titleWhole) << "the window manager shows the whole question in the title bar";
  ASSERT_EQ(seen.size(), 3);
  EXPECT_LE(widest, listRoom);
  EXPECT_TRUE(seen[0].endsWith(QStringLiteral("/Rot.fit"))) << seen[0].toStdString();
  EXPECT_TRUE(seen[0].startsWith(QStringLiteral("/home/"))) << seen[0].toStdString();
  EXPECT_TRUE(seen[1].endsWith(QString::fromStdString("/" + longName))) << seen[1].toStdString();
  EXPECT_EQ(seen[2], QStringLiteral("/a/kurz.fit"));
}

TEST(ShortenedFileName, TheFolderGivesWayBeforeTheName) {
  const QFontMetrics metrics(QFont(QStringLiteral("DejaVu Sans"), 9));
  const QString path = QStringLiteral("/daten/nacht eins/serie mit langem namen/bild_0001.fit");
  const int whole = metrics.horizontalAdvance(path);
  const int name = metrics.horizontalAdvance(QStringLiteral("bild_0001.fit"));
  const QString ellipsis(QChar(0x2026));
  struct Case {
    const char *what;
    int width;
  };
  const Case cases[] = {{"room for all", whole},
                        {"a little less", whole - 5},
                        {"room for half the folder", name + (whole - name) / 2},
                        {"only the name and a mark", name + metrics.horizontalAdvance(ellipsis + "/")},
                        {"less than the name", name - 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const QString text = ShortenedFileName(path, c.width, metrics);
    EXPECT_LE(metrics.horizontalAdvance(text), c.width) << text.toStdString();
    if (c.width >= whole) {
      EXPECT_EQ(text, path);
    } else if (c.width >= name + metrics.horizontalAdvance(ellipsis + "/")) {
      EXPECT_TRUE(text.endsWith(QStringLiteral("/bild_0001.fit")) && text.contains(ellipsis)) << text.toStdString();
    } else {
      EXPECT_TRUE(text.contains(ellipsis) && text.endsWith(QStringLiteral(".fit"))) << text.toStdString();
    }
  }
  // Every width between the name with a mark and the whole path: the name whole after a
  // shortened folder that always shows its mark, never the bare name.
  for (const QString &p :
       {path, QString::fromUtf8("/tmp/h86img/Aufnahmen über Nacht/Hubble Deep Field Kanal Blau.fit")}) {
    const QString file = p.mid(p.lastIndexOf(QLatin1Char('/')));
    const int least = metrics.horizontalAdvance(ellipsis + p.mid(p.lastIndexOf(QLatin1Char('/'))));
    for (int width = least; width < metrics.horizontalAdvance(p); ++width) {
      const QString text = ShortenedFileName(p, width, metrics);
      ASSERT_TRUE(text.contains(ellipsis) && text.endsWith(file)) << width << " " << text.toStdString();
      ASSERT_LE(metrics.horizontalAdvance(text), width);
    }
  }
}
