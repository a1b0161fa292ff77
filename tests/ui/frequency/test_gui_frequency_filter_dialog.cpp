// The frequency filter dialog TForm6 offscreen: both menu items and their modes, "&Berechnen"
// without edits, drawing on the graph, the equaliser and its knobs, the interlocks of
// "Helle Bereiche auslassen", "&Reset", ".qfg" files through the file dialogs, the graph's
// picture, "FFTKurve beibehalten", Ok and Abbrechen; and the live-preview step of a colour
// model or layer change for every registered dialog (forms 6, 12, 28).
#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Settings.h"
#include "frequency/FrequencyCurves.h"
#include "support/main_window_fixture.h"
#include "support/modal_box_watch.h"
#include "ui/base/OwnControls.h"
#include "ui/common/MainMenus.h"
#include "ui/common/MainToolBar.h"
#include "ui/frequency/FrequencyFilterDialog.h"
#include "ui/processing/BackgroundMaskDialog.h"
#include "ui/processing/NoiseDialog.h"
#include "ui/shell/ShellHooksQt.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMdiArea>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

using namespace quenlith;

namespace {

class FrequencyFilterDialogTest : public testing_support::MainWindowFixture {
protected:
  std::filesystem::path dir;

  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallFrequencyFilterCommands(*form);
    TForm6::FileDialogScript() = nullptr;
    FrequencyCurves = TFrequencyCurves{};
    KeepFrequencyCurve = false;
    FFTOuterMargin = 8;
    form->resize(1000, 700);
    dir = std::filesystem::temp_directory_path() / ("quenlith_qfg_gui_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    for (int n : {6, 12, 28})
      if (FormCreated[static_cast<std::size_t>(n)] && ToolForm(n))
        ToolForm(n)->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    TForm6::FileDialogScript() = nullptr;
    KeepFrequencyCurve = false;
    FrequencyCurves = TFrequencyCurves{};
    std::filesystem::remove_all(dir);
    MainWindowFixture::TearDown();
  }
  static TForm6 *Dialog() { return FormCreated[6] ? ToolFormAs<TForm6>(6) : nullptr; }
  QAction *Item(const char *name) {
    return EditSubmenu(*form, QStringLiteral("FFT"))->findChild<QAction *>(QString::fromLatin1(name));
  }
  // A lunar-like w x h image in slot 1, open and active.
  void OpenImage(int w = 64, int h = 48, bool colour = false) {
    TMDIChild *window = Open(1, "Mond [Ölberg].fit", colour);
    FIT &img = SlotImage[1];
    img.Width = w;
    img.Height = h;
    for (int p = 1; p <= img.PlaneCount; ++p) {
      Plane &plane = img.Planes[static_cast<std::size_t>(p)];
      plane.resize(static_cast<std::size_t>(w) * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const double crater = std::exp(-((x - w / 3.0) * (x - w / 3.0) + (y - h / 2.0) * (y - h / 2.0)) / 40.0);
          plane[static_cast<std::size_t>(y) * w + x] = static_cast<float>(
              3000.0 + 800.0 * std::sin(0.3 * x + p) * std::cos(0.2 * y) - 1500.0 * crater + (x * 31 + y * 17) % 23);
        }
    }
    UpdateMinMax(1);
    CreateBasicHeader(1);
    form->MdiArea()->setActiveSubWindow(window);
    Hooks().activeWindowSlot = [] { return IsUsedSlot(1) ? 1 : -1; };
    ASSERT_EQ(ActiveSlot(), 1);
  }
  TForm6 *Start(bool twoD) {
    Item(twoD ? "N2DFrequenzfilter1" : "Frequenzfilter1")->trigger();
    TForm6 *d = Dialog();
    EXPECT_NE(d, nullptr);
    EXPECT_TRUE(d && d->isVisible());
    return d;
  }
  // The largest difference of plane 1 inside edge pixels from each border.
  static double MaxDifference(int a, int b, int edge = 0) {
    double worst = 0;
    const FIT &A = SlotImage[static_cast<std::size_t>(a)], &B = SlotImage[static_cast<std::size_t>(b)];
    for (int y = edge; y < A.Height - edge; ++y)
      for (int x = edge; x < A.Width - edge; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * A.Width + x;
        worst = std::max(worst, std::fabs(static_cast<double>(A.Planes[1][i]) - B.Planes[1][i]));
      }
    return worst;
  }
  std::string History(int slot) {
    std::string h;
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0)
        h += card + "|";
    return h;
  }
  // A line from (x1, y1) to (x2, y2) drawn on the graph with the left button.
  static void DrawLine(TForm6 *d, QPoint a, QPoint b) {
    d->GraphMouseDown(Qt::LeftButton, a, a);
    d->GraphMouseMove(b);
    d->GraphMouseUp(Qt::LeftButton, b);
  }
};

TEST_F(FrequencyFilterDialogTest, MenuItemsOpenBothModesOnACopy) {
  for (bool twoD : {false, true}) {
    SCOPED_TRACE(twoD ? "2-D" : "1-D");
    OpenImage();
    QAction *item = Item(twoD ? "N2DFrequenzfilter1" : "Frequenzfilter1");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), twoD ? QStringLiteral("&2D Frequenzfilter") : QStringLiteral("&1D Frequenzfilter"));
    TForm6 *d = Start(twoD);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), twoD ? QStringLiteral(" 2D Frequenzfilter") : QStringLiteral(" 1D Frequenzfilter"));
    EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
    // At least 220 x 200, and never so small that a text of the window is cut.
    EXPECT_EQ(d->minimumSize(), QSize(220, 200).expandedTo(d->layout()->minimumSize()));
    EXPECT_EQ(SourceSlot, 1);
    EXPECT_EQ(ResultSlot, 2);
    EXPECT_EQ(d->FilterSlot, 2);
    EXPECT_EQ(d->RadioGroup2->isVisible(), !twoD);
    EXPECT_EQ(d->RadioGroup3->isVisible(), !twoD);
    EXPECT_EQ(d->CheckBox1->isVisible(), !twoD);
    EXPECT_EQ(d->TrackBar1->isVisible(), twoD);
    EXPECT_EQ(d->Label1->isVisible(), twoD);
    EXPECT_FALSE(d->Button3->isEnabled());
    EXPECT_FALSE(d->Button5->isEnabled());
    EXPECT_FALSE(d->CheckBox2->isChecked());
    EXPECT_GT(FrequencyCurves.CurveLength, 0);
    EXPECT_EQ(FrequencyCurves.FilterWorkSlot > 0, twoD);
    EXPECT_FALSE(d->Image1->Picture().isNull());
    // "&Berechnen" without any edit returns the image up to rounding (the 2-D transform
    // draws the two pixels at each edge towards the local mean).
    d->Button3Click();
    EXPECT_LT(MaxDifference(1, 2, twoD ? 2 : 0), 1e-3);
    const int work = FrequencyCurves.FilterWorkSlot;
    d->Button1->click(); // "&Abbrechen"
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(IsUsedSlot(2));
    if (twoD) {
      EXPECT_FALSE(IsUsedSlot(work));
    }
    EXPECT_EQ(FrequencyCurves.FilterWorkSlot, -1);
    EXPECT_FALSE(FormCreated[6]);
    EXPECT_EQ(SourceSlot, -1);
    EXPECT_EQ(ResultSlot, -1);
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(FrequencyFilterDialogTest, DrawnLineFiltersOkKeepsItWithHistoryAndResetRestores) {
  OpenImage();
  TForm6 *d = Start(true);
  ASSERT_NE(d, nullptr);
  const std::vector<double> ref = FrequencyCurves.RefSpectrum;
  const int w = d->Image1->width();
  // A low line over the upper half of the frequencies: a low pass.
  DrawLine(d, QPoint(w / 2, d->Image1->height() - 10), QPoint(w - 1, d->Image1->height() - 10));
  EXPECT_TRUE(d->Button3->isEnabled());
  EXPECT_TRUE(d->Button5->isEnabled());
  const int last = FrequencyCurves.CurveLength - 1;
  EXPECT_LT(FrequencyCurves.TargetCurve[static_cast<std::size_t>(last)], ref[static_cast<std::size_t>(last)]);
  EXPECT_EQ(FrequencyCurves.TargetCurve[0], ref[0]);
  d->Button3->click();
  EXPECT_FALSE(d->Button3->isEnabled());
  EXPECT_GT(MaxDifference(1, 2), 1.0);
  // "&Reset": curve and image as they were.
  d->Button4->click();
  EXPECT_EQ(FrequencyCurves.TargetCurve, ref);
  EXPECT_EQ(MaxDifference(1, 2), 0.0);
  EXPECT_FALSE(d->Button3->isEnabled());
  // A point edit in the middle, then "&Ok".
  d->MouseMode->button(1)->setChecked(true);
  d->GraphMouseDown(Qt::LeftButton, QPoint(w / 3, 20), QPoint());
  d->GraphMouseUp(Qt::LeftButton, QPoint(w / 3, 20));
  EXPECT_NE(FrequencyCurves.TargetCurve, ref);
  d->Button3->click();
  EXPECT_GT(MaxDifference(1, 2), 1.0);
  d->Button2->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(IsUsedSlot(2));
  EXPECT_NE(History(2).find("2D Frequenzfilter"), std::string::npos) << History(2);
  EXPECT_FALSE(FormCreated[6]);
  EXPECT_EQ(CountImages(), 2); // the spectrum went with the window
}

TEST_F(FrequencyFilterDialogTest, EqualiserAndKnobs) {
  OpenImage();
  TForm6 *d = Start(false);
  ASSERT_NE(d, nullptr);
  const std::vector<double> base = FrequencyCurves.BaseCurve;
  d->CheckBox2->setChecked(true);
  EXPECT_TRUE(d->Button5->isEnabled());
  EXPECT_TRUE(d->Button3->isEnabled());
  EXPECT_NE(FrequencyCurves.TargetCurve, base);
  // A turn of the "Güte" knob: 20 pixels up from 0.70.
  const double before = d->PaintBox3->Angle();
  d->PaintBox3->StartTurn(QPoint(100, 100));
  d->PaintBox3->TurnTo(QPoint(100, 80));
  d->PaintBox3->EndTurn();
  EXPECT_EQ(d->Edit3->text(), QStringLiteral("0.90"));
  EXPECT_NE(d->PaintBox3->Angle(), before);
  // A field that is not a number: the curve stays, the knob keeps its angle, a turn resets it.
  const std::vector<double> target = FrequencyCurves.TargetCurve;
  const double angle = d->PaintBox1->Angle();
  d->Edit1->setText(QStringLiteral("abc"));
  EXPECT_EQ(FrequencyCurves.TargetCurve, target);
  EXPECT_EQ(d->PaintBox1->Angle(), angle);
  d->PaintBox1->StartTurn(QPoint(0, 0));
  d->PaintBox1->TurnTo(QPoint(5, 0));
  d->PaintBox1->EndTurn();
  EXPECT_EQ(d->Edit1->text(), QStringLiteral("0.50"));
  // "Band" switches the middle field to the amplitude and its defaults.
  d->PassType->button(0)->click();
  EXPECT_EQ(d->Label3->text(), QStringLiteral("Amplitude"));
  EXPECT_EQ(d->Edit2->text(), QStringLiteral("-4.0"));
  EXPECT_EQ(d->Edit3->text(), QStringLiteral("2.0"));
  EXPECT_DOUBLE_EQ(d->PaintBox2->Angle(), KnobAngle(TKnob::Gain, -4.0, true));
  d->PassType->button(2)->click();
  EXPECT_EQ(d->Label3->text(), QStringLiteral("dB/Oktave"));
  EXPECT_EQ(d->Edit2->text(), QStringLiteral("20.0"));
  // "Übernehmen": the equalised curve becomes the base.
  const std::vector<double> equalised = FrequencyCurves.TargetCurve;
  d->Button5->click();
  EXPECT_EQ(FrequencyCurves.BaseCurve, equalised);
  EXPECT_FALSE(d->CheckBox2->isChecked());
  EXPECT_FALSE(d->Button5->isEnabled());
}

TEST_F(FrequencyFilterDialogTest, BrightPartsAndRowsAndColumnsExcludeEachOther) {
  OpenImage();
  TForm6 *d = Start(false);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->Calculation->checkedId(), 1);
  d->CheckBox1->setChecked(true);
  EXPECT_EQ(d->Calculation->checkedId(), 0);
  EXPECT_FALSE(d->Button3->isEnabled());
  EXPECT_LT(FrequencyCurves.BrightClip[1][0], 1e17f);
  d->Calculation->button(1)->click();
  EXPECT_FALSE(d->CheckBox1->isChecked());
  EXPECT_TRUE(d->Button3->isEnabled());
  EXPECT_EQ(FrequencyCurves.BrightClip[1][0], 1e18f);
}

TEST_F(FrequencyFilterDialogTest, QfgFilesThroughTheFileDialogs) {
  OpenImage();
  TForm6 *d = Start(true);
  ASSERT_NE(d, nullptr);
  const int w = d->Image1->width();
  DrawLine(d, QPoint(0, 10), QPoint(w - 1, 60));
  const std::vector<double> drawn = FrequencyCurves.TargetCurve;
  const std::string name = (dir / "Kurve (Mond) ä.txt").string();
  TForm6::FileDialogScript() = [&](QFileDialog &dialog) {
    EXPECT_EQ(dialog.nameFilters().join(";"), QStringLiteral("Quenlith Frequenzgang (*.qfg)"));
    dialog.selectFile(QString::fromStdString(name));
    return true;
  };
  d->SaveBtn->click();
  const std::string written = (dir / "Kurve (Mond) ä.qfg").string();
  ASSERT_TRUE(std::filesystem::exists(written));
  d->Button4->click();
  TForm6::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString(written));
    return true;
  };
  d->OpenBtn->click();
  for (std::size_t k = 0; k < drawn.size(); ++k)
    EXPECT_NEAR(FrequencyCurves.TargetCurve[k], drawn[k], 1e-9 * drawn[0]);
  EXPECT_TRUE(d->Button3->isEnabled());
  // A broken file: one message naming it, the curve stays.
  const std::string broken = (dir / "kaputt.qfg").string();
  std::ofstream(broken, std::ios::binary) << "10000000\r\n1\r\n";
  TForm6::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString(broken));
    return true;
  };
  messages.clear();
  d->OpenBtn->click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(broken), std::string::npos);
  for (std::size_t k = 0; k < drawn.size(); ++k)
    EXPECT_NEAR(FrequencyCurves.TargetCurve[k], drawn[k], 1e-9 * drawn[0]);
}

TEST_F(FrequencyFilterDialogTest, PopupChoicesAndThePictureOfTheGraph) {
  OpenImage(300, 40);
  TForm6 *d = Start(false);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->FitWidth->isChecked());
  EXPECT_TRUE(d->Scale120->isChecked());
  EXPECT_TRUE(d->DropShape->isChecked());
  d->FullWidth->trigger();
  EXPECT_EQ(d->Image1->width(), FrequencyCurves.CurveLength);
  EXPECT_FALSE(d->FitWidth->isChecked());
  d->Scale240->trigger();
  EXPECT_EQ(d->GraphDbScale, 2);
  d->KeepShape->trigger();
  EXPECT_TRUE(d->KeepCurveShape);
  const int slot = d->MakeImageOfGraph();
  ASSERT_GT(slot, 2);
  EXPECT_EQ(SlotFileName[static_cast<std::size_t>(slot)].rfind("Grafik_", 0), 0u)
      << SlotFileName[static_cast<std::size_t>(slot)];
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(slot)].Width, d->Image1->width());
  EXPECT_TRUE(SlotHasWindow[static_cast<std::size_t>(slot)]);
  // A second picture gets a name of its own.
  const int second = d->MakeImageOfGraph();
  ASSERT_GT(second, slot);
  EXPECT_NE(SlotFileName[static_cast<std::size_t>(second)], SlotFileName[static_cast<std::size_t>(slot)]);
}

TEST_F(FrequencyFilterDialogTest, KeptCurveReturnsAtTheNextShowing) {
  KeepFrequencyCurve = true;
  OpenImage();
  TForm6 *d = Start(true);
  ASSERT_NE(d, nullptr);
  DrawLine(d, QPoint(10, 30), QPoint(d->Image1->width() - 1, 80));
  const std::vector<double> gains = FrequencyResponseGains();
  d->Button2->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  FreeSlot(2);
  d = Start(true);
  ASSERT_NE(d, nullptr);
  const std::vector<double> again = FrequencyResponseGains();
  ASSERT_EQ(again.size(), gains.size());
  for (std::size_t k = 0; k < gains.size(); ++k)
    EXPECT_NEAR(again[k], gains[k], 1e-9 * std::max(1.0, gains[k]));
  EXPECT_TRUE(d->Button3->isEnabled());
  // Without the setting, the measured spectrum again.
  d->Button1->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  KeepFrequencyCurve = false;
  d = Start(true);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(FrequencyCurves.TargetCurve, FrequencyCurves.RefSpectrum);
}

TEST_F(FrequencyFilterDialogTest, NoFreeSlotForTheSpectrumShowsOneMessage) {
  OpenImage();
  for (int s = 3; s <= SlotLimit; ++s) {
    SlotImage[static_cast<std::size_t>(s)] = SlotImage[1];
    SlotUsed[static_cast<std::size_t>(s)] = true;
  }
  TForm6 *d = Start(true);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], TooManyImagesText);
  EXPECT_EQ(FrequencyCurves.FilterWorkSlot, -1);
  messages.clear();
  const Plane before = SlotImage[2].Planes[1];
  d->Button3Click();
  EXPECT_EQ(SlotImage[2].Planes[1], before);
  EXPECT_EQ(messages.size(), 1u);
}

// ---- The live-preview step of the colour-space buttons ----

TEST_F(FrequencyFilterDialogTest, ColourChangeReachesEveryLivePreviewDialog) {
  RegisterBackgroundMaskDialog();
  RegisterNoiseDialog();
  struct Case {
    const char *Name;
    int Form;
    std::function<void()> Open;
    // Makes the dialog's computation idle again and tells whether a change woke it.
    std::function<void(QWidget *)> Quiet;
    std::function<bool(QWidget *)> Woken;
  };
  const Case cases[] = {
      {"frequency filter", 6, [this] { Item("N2DFrequenzfilter1")->trigger(); },
       [](QWidget *w) { static_cast<TForm6 *>(w)->Button3->setEnabled(false); },
       [](QWidget *w) { return static_cast<TForm6 *>(w)->Button3->isEnabled(); }},
      {"background mask", 12, [] { OpenBackgroundMaskDialog(nullptr); },
       [](QWidget *w) { static_cast<TForm12 *>(w)->Button3->setEnabled(false); },
       [](QWidget *w) { return static_cast<TForm12 *>(w)->Button3->isEnabled(); }},
      {"noise", 28, [] { OpenNoiseDialog(nullptr); },
       [](QWidget *w) {
         auto *d = static_cast<TForm28 *>(w);
         QTest::qWait(60);
         d->Timer1->stop();
       },
       [](QWidget *w) { return static_cast<TForm28 *>(w)->Timer1->isActive(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    OpenImage(40, 30, true);
    c.Open();
    QWidget *d = FormCreated[static_cast<std::size_t>(c.Form)] ? ToolForm(c.Form) : nullptr;
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->isVisible());
    ASSERT_EQ(SourceSlot, 1);
    ASSERT_EQ(ResultSlot, 2);
    // The colour model of the source: the result follows, the dialog wakes.
    c.Quiet(d);
    const std::vector<double> spectrum = FrequencyCurves.RefSpectrum;
    ASSERT_TRUE(RgbToYuv(1));
    UpdateColourSpaceButtons(1, 1);
    EXPECT_EQ(SlotImage[2].ColorModel, 1);
    EXPECT_TRUE(c.Woken(d));
    if (c.Form == 6) {
      EXPECT_NE(FrequencyCurves.RefSpectrum, spectrum); // measured again on the YUV source
      EXPECT_EQ(SlotImage[2].Planes[2], SlotImage[1].Planes[2]);
    }
    // The layers of the result: the source follows, the dialog wakes.
    c.Quiet(d);
    DisplaySettings[2].LayerSet = 3;
    UpdateColourSpaceButtons(2, 2);
    EXPECT_EQ(DisplaySettings[1].LayerSet, 3);
    EXPECT_TRUE(c.Woken(d));
    d->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (int s = 1; s <= SlotLimit; ++s)
      if (IsUsedSlot(s))
        FreeSlot(s);
  }
}

TEST_F(FrequencyFilterDialogTest, ScreenshotOfALunarImage) {
  // Written only when asked for (QUENLITH_SHOT names the file): the dialog as a user sees it.
  const char *shot = std::getenv("QUENLITH_SHOT");
  OpenImage(200, 150);
  TForm6 *d = Start(true);
  ASSERT_NE(d, nullptr);
  d->resize(700, 420);
  QCoreApplication::processEvents();
  d->DrawFrequencyGraph();
  const int w = d->Image1->width(), h = d->Image1->height();
  DrawLine(d, QPoint(w / 2, h / 3), QPoint(w - 1, h / 2));
  d->MouseMode->button(1)->setChecked(true);
  d->GraphMouseDown(Qt::LeftButton, QPoint(w / 5, h / 4), QPoint());
  d->GraphMouseUp(Qt::LeftButton, QPoint(w / 5, h / 4));
  d->PaintBox1->StartTurn(QPoint(50, 50));
  d->PaintBox1->TurnTo(QPoint(50, 30));
  d->PaintBox1->EndTurn();
  d->Button3->click();
  const QImage picture = d->grab().toImage();
  EXPECT_FALSE(picture.isNull());
  // The red curve is on the graph.
  bool red = false;
  for (int y = 0; y < h && !red; ++y)
    for (int x = 0; x < w && !red; ++x)
      red = d->Image1->Picture().pixelColor(x, y) == QColor(Qt::red);
  EXPECT_TRUE(red);
  if (shot)
    picture.save(QString::fromLocal8Bit(shot));
}

} // namespace

// The help line "(Linke Maustaste: zeichnen, rechte Taste: Skalierungen)" ran under
// "&Berechnen": in both modes every text of the window shows whole, at the window's first
// size and after the grip made it as small as it goes.
TEST_F(FrequencyFilterDialogTest, EveryTextShowsWholeInBothModes) {
  OpenImage();
  for (const bool twoD : {true, false}) {
    SCOPED_TRACE(twoD ? "2-D" : "1-D");
    TForm6 *d = Start(twoD);
    ASSERT_NE(d, nullptr);
    for (const bool smallest : {false, true}) {
      SCOPED_TRACE(smallest ? "smallest" : "first size");
      if (smallest)
        d->resize(1, 1); // limited to the minimum, as the grip is
      QCoreApplication::processEvents();
      d->layout()->activate();
      std::vector<QWidget *> shown;
      for (QWidget *w : d->findChildren<QWidget *>())
        if (w->isVisibleTo(d) && (qobject_cast<QLabel *>(w) || qobject_cast<QAbstractButton *>(w) ||
                                  qobject_cast<QGroupBox *>(w)))
          shown.push_back(w);
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(d->Label1->isVisibleTo(d), twoD);
      for (QWidget *w : shown) {
        SCOPED_TRACE(w->objectName().toStdString() + " " +
                     (qobject_cast<QLabel *>(w) ? qobject_cast<QLabel *>(w)->text().toStdString() : std::string()));
        const QRect r(w->mapTo(d, QPoint(0, 0)), w->size());
        EXPECT_TRUE(d->rect().contains(r));
        const auto *label = qobject_cast<QLabel *>(w);
        if (label && label->wordWrap()) {
          EXPECT_GE(w->height(), label->heightForWidth(w->width()));
        } else if (!qobject_cast<QGroupBox *>(w->parentWidget())) {
          EXPECT_GE(w->width(), w->minimumSizeHint().width());
        }
      }
      // The push buttons and the help line do not overlap each other.
      for (QPushButton *b : {d->Button3, d->Button4, d->Button2, d->Button1}) {
        const QRect rb(b->mapTo(d, QPoint(0, 0)), b->size());
        if (twoD) {
          EXPECT_FALSE(rb.intersects(QRect(d->Label1->mapTo(d, QPoint(0, 0)), d->Label1->size())))
              << b->objectName().toStdString();
        }
        for (QPushButton *o : {d->Button3, d->Button4, d->Button2, d->Button1}) {
          if (o != b) {
            EXPECT_FALSE(rb.intersects(QRect(o->mapTo(d, QPoint(0, 0)), o->size())));
          }
        }
      }
    }
    d->Button1Click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// "&Berechnen" and "Übernehmen" stayed disabled after a turn of the frequency knob with "EQ:"
// off, and nothing said why: a disabled button names what frees it, an enabled one says
// nothing of the kind.
TEST_F(FrequencyFilterDialogTest, DisabledButtonsSayWhatEnablesThem) {
  OpenImage();
  TForm6 *d = Start(true);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->Button3->isEnabled());
  EXPECT_FALSE(d->Button5->isEnabled());
  EXPECT_TRUE(d->Button3->toolTip().contains(QStringLiteral("EQ:"))) << d->Button3->toolTip().toStdString();
  EXPECT_TRUE(d->Button5->toolTip().contains(QStringLiteral("EQ:"))) << d->Button5->toolTip().toStdString();
  // The frequency knob's field changes with "EQ:" off: still disabled, still saying why.
  d->Edit1->setText(QStringLiteral("0.30"));
  EXPECT_FALSE(d->Button3->isEnabled());
  EXPECT_FALSE(d->Button3->toolTip().isEmpty());
  d->CheckBox2->setChecked(true);
  EXPECT_TRUE(d->Button3->isEnabled());
  EXPECT_TRUE(d->Button5->isEnabled());
  EXPECT_TRUE(d->Button3->toolTip().isEmpty());
  EXPECT_TRUE(d->Button5->toolTip().isEmpty());
  d->Button5Click(); // "Übernehmen" disables itself again
  EXPECT_FALSE(d->Button5->isEnabled());
  EXPECT_FALSE(d->Button5->toolTip().isEmpty());
  d->Button3Click(); // computed: disabled until the next change
  EXPECT_FALSE(d->Button3->isEnabled());
  EXPECT_FALSE(d->Button3->toolTip().isEmpty());
  d->Button1Click();
}

// The equaliser's fields take no "nan" or "inf": the curve and the knobs stay as they were.
// A "Band" of 7000 dB is a number: its curve is saved as a file the dialog loads again,
// without a message, whatever the mode.
TEST_F(FrequencyFilterDialogTest, ExtremeEqualiserFieldsSaveCurvesThatLoadAgain) {
  OpenImage();
  for (const bool twoD : {false, true}) {
    SCOPED_TRACE(twoD ? "2-D" : "1-D");
    TForm6 *d = Start(twoD);
    ASSERT_NE(d, nullptr);
    d->CheckBox2->setChecked(true);
    d->PassType->button(0)->click(); // "Band"
    const std::vector<double> before = FrequencyCurves.TargetCurve;
    for (QLineEdit *field : {d->Edit2, d->Edit3, d->Edit1}) {
      const QString kept = field->text();
      const double angle = d->PaintBox2->Angle(), quality = d->PaintBox3->Angle();
      for (const char *bad : {"nan", "-nan", "inf", "-Infinity"}) {
        SCOPED_TRACE(bad);
        field->setText(QString::fromLatin1(bad));
        EXPECT_EQ(FrequencyCurves.TargetCurve, before);
        EXPECT_EQ(d->PaintBox2->Angle(), angle);
        EXPECT_EQ(d->PaintBox3->Angle(), quality);
      }
      field->setText(kept);
    }
    for (const char *gain : {"7000", "-7000"}) {
      SCOPED_TRACE(gain);
      d->Edit2->setText(QString::fromLatin1(gain));
      for (double v : FrequencyCurves.TargetCurve)
        ASSERT_FALSE(std::isnan(v));
      const std::string name = (dir / (std::string("band ") + gain + ".qfg")).string();
      TForm6::FileDialogScript() = [&](QFileDialog &dialog) {
        dialog.selectFile(QString::fromStdString(name));
        return true;
      };
      messages.clear();
      d->SaveBtn->click();
      ASSERT_TRUE(std::filesystem::exists(name));
      std::ifstream in(name, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text.find("nan"), std::string::npos);
      d->OpenBtn->click();
      EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages[0]);
    }
    d->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The refusal of a "Band" of 7000 dB (a spectrum of infinities) opens its "Fehler" box above
// the dialog that stays on top: the box is the dialog's own (its transient window), stays
// on top itself and is modal, so a click reaches it and never a dialog it hides behind.
TEST_F(FrequencyFilterDialogTest, ErrorBoxStandsAboveTheDialog) {
  form->show(); // the dialog is a tool window of the main window
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.data()));
  OpenImage();
  TForm6 *d = Start(true);
  ASSERT_NE(d, nullptr);
  Hooks().messageDialog = RunMessageDialog; // the program's own box, not the recorder
  d->CheckBox2->setChecked(true);
  d->PassType->button(0)->click(); // "Band"
  d->Edit1->setText(QStringLiteral("0.3"));
  d->Edit2->setText(QStringLiteral("7000"));
  d->Button5->click(); // "Übernehmen"
  ASSERT_TRUE(d->Button3->isEnabled());
  ASSERT_TRUE(testing_support::MakeActive(d));
  const Plane before = SlotImage[2].Planes[1];
  const auto seen = testing_support::WatchNextBox();
  d->Button3->click(); // "&Berechnen"
  ASSERT_TRUE(seen->Seen);
  EXPECT_EQ(seen->Title, QStringLiteral("Fehler"));
  EXPECT_EQ(seen->Owner.data(), d);
  EXPECT_TRUE(seen->StaysOnTop);
  EXPECT_TRUE(seen->Dialog);
  EXPECT_NE(seen->Modality, Qt::NonModal);
  EXPECT_EQ(SlotImage[2].Planes[1], before) << "the refused filter leaves the image";
  EXPECT_TRUE(d->isVisible());
}

// The equaliser's fields refuse what is no number ("nan", "inf" typed or pasted); a text
// that is no value (set by a program, or a number too large) is marked as ignored, in red
// with a tool tip, and the curve stays.
TEST_F(FrequencyFilterDialogTest, EqualiserFieldsRefuseOrMarkWhatIsNoNumber) {
  OpenImage();
  TForm6 *d = Start(false);
  ASSERT_NE(d, nullptr);
  d->CheckBox2->setChecked(true);
  const QColor normal = d->Edit1->palette().color(QPalette::Text);
  for (QLineEdit *field : {d->Edit1, d->Edit2, d->Edit3}) {
    SCOPED_TRACE(field->objectName().toStdString());
    const QString kept = field->text();
    const std::vector<double> curve = FrequencyCurves.TargetCurve;
    // Typed or pasted: refused, the field keeps its number.
    struct Typed {
      const char *text;
      bool paste;
    };
    for (const Typed &t : {Typed{"nan", false}, Typed{"inf", false}, Typed{"-Infinity", true}, Typed{"NaN", true}}) {
      SCOPED_TRACE(t.text);
      field->selectAll();
      if (t.paste)
        field->insert(QString::fromLatin1(t.text));
      else
        QTest::keyClicks(field, QString::fromLatin1(t.text));
      EXPECT_FALSE(field->text().contains(QLatin1Char('n'), Qt::CaseInsensitive)) << field->text().toStdString();
      EXPECT_FALSE(field->text().contains(QLatin1Char('I'), Qt::CaseInsensitive));
      field->setText(kept);
    }
    EXPECT_EQ(FrequencyCurves.TargetCurve, curve);
    // Numbers are taken as before, with "," too; the field is not marked.
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("0,4"));
    EXPECT_EQ(field->text(), QStringLiteral("0,4"));
    EXPECT_TRUE(field->hasAcceptableInput());
    EXPECT_EQ(field->palette().color(QPalette::Text), normal);
    EXPECT_NE(field->toolTip(), IgnoredNumberHint());
    const std::vector<double> taken = FrequencyCurves.TargetCurve;
    // No value: kept in the field, marked, and the curve stays.
    for (const char *none : {"nan", "1e999", "-", ""}) {
      SCOPED_TRACE(none);
      field->setText(QString::fromLatin1(none));
      EXPECT_EQ(field->palette().color(QPalette::Text), QColor(Qt::red));
      EXPECT_EQ(field->toolTip(), IgnoredNumberHint());
      EXPECT_EQ(FrequencyCurves.TargetCurve, taken);
    }
    field->setText(kept);
    EXPECT_EQ(field->palette().color(QPalette::Text), normal);
  }
}
