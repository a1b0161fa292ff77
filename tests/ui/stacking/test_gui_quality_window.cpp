// The quality window (37) offscreen: opened by the list reader, the plot's geometry and
// colours, the threshold by click, by "Qualität" and by "Bilder" after the 300 ms pause,
// "&Ok" shortening the list and "&Abbruch" leaving it unloaded.
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "batch/ShiftLists.h"
#include "core/Slots.h"
#include "support/main_window_fixture.h"
#include "support/temp_dir.h"
#include "ui/stacking/BatchDialog.h"
#include "ui/stacking/QualityWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

// Colours without their alpha byte.
constexpr QRgb Black = 0x000000;
constexpr QRgb Maroon = 0x800000;
constexpr QRgb Silver = 0xc0c0c0;
constexpr QRgb White = 0xffffff;

class QualityWindowTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    ResetShiftListHooks();
    ResetBatchList();
    InstallQualityWindow();
  }
  void TearDown() override {
    if (QWidget *w = ToolForm(37))
      w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ResetShiftListHooks();
    ResetBatchList();
    StackFileList.clear();
    ImageQuality.clear();
    ShiftRecords.clear();
    ShiftListCount = StackFileCount = 0;
    ShiftListLoaded = false;
    MainWindowFixture::TearDown();
  }
  // A list of the qualities written to disk and loaded through the "VListe" box.
  TForm37 *Load(const std::vector<float> &quality) {
    const int n = static_cast<int>(quality.size());
    ShiftListCount = StackFileCount = n;
    ShiftListMarkCount = 1;
    StackFileList.clear();
    ShiftRecords.assign(quality.size(), {});
    for (int i = 0; i < n; ++i) {
      StackFileList.push_back((dir.path / ("bild " + std::to_string(i) + " (Ä).fit")).string());
      ShiftRecords[static_cast<std::size_t>(i)].ImageX1 = static_cast<float>(i);
    }
    ImageQuality = quality;
    const std::string file = (dir.path / "liste.qvl").string();
    std::filesystem::remove(file);
    EXPECT_TRUE(WriteShiftList(file, ""));
    StackFileList.clear();
    ImageQuality.clear();
    EXPECT_TRUE(ShiftListBoxClick(true, file).Loaded);
    auto *w = ToolFormAs<TForm37>(37);
    if (w) {
      w->resize(400, 233); // plot 400 x 200
      QCoreApplication::processEvents();
    }
    return w;
  }
  static QRgb At(const TForm37 *w, int x, int y) { return w->Plot().pixel(x, y) & 0xffffffu; }
  TempDir dir{"quality_"};
};

TEST_F(QualityWindowTest, OpensForMoreThanTwoFilesAndPlotsTheSortedQualities) {
  EXPECT_EQ(Load({0.5f, 0.25f}), nullptr);
  TForm37 *w = Load({0.5f, 0.0f, 1.0f, 0.25f, 0.75f});
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->isVisible());
  EXPECT_FALSE(ShiftListLoaded); // loaded again only by "&Ok"
  EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(w->testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_GE(w->minimumWidth(), 400);
  EXPECT_GE(w->minimumHeight(), 200);
  EXPECT_EQ(w->FileCount, 5);
  EXPECT_EQ(w->Edit1->text(), "0.000");
  EXPECT_EQ(w->Edit2->text(), "5");
  ASSERT_EQ(w->PlotSize(), QSize(400, 200));
  w->RenderPlot();
  // Frame, plot area, no rejected zone at the start (threshold at the minimum).
  EXPECT_EQ(At(w, 8, 100), Black);
  EXPECT_EQ(At(w, 391, 100), Black);
  EXPECT_EQ(At(w, 200, 8), Black);
  EXPECT_EQ(At(w, 200, 191), Black);
  EXPECT_EQ(At(w, 100, 150), White);
  // Sorted: 0, 0.25, 0.5, 0.75, 1 at x = 16 + i * 92. PlotTop = min(1.1 * 0.75, 1) = 0.825;
  // the best file lies above the top and is drawn maroon at y = 7.
  const float top = w->Statistics().PlotTop;
  EXPECT_FLOAT_EQ(top, 0.825f);
  for (int i = 0; i < 4; ++i) {
    const int y = static_cast<int>(std::lround(184 - 168 * (0.25 * i) / top));
    EXPECT_EQ(At(w, 16 + 92 * i, y), Black) << i;
  }
  EXPECT_EQ(At(w, 384, 7), Maroon);
  // Unsorted: list order 0.5 first.
  w->SpeedButton1->click();
  w->RenderPlot();
  EXPECT_EQ(At(w, 16, static_cast<int>(std::lround(184 - 168 * 0.5 / top))), Black);
  EXPECT_EQ(At(w, 200, 7), Maroon); // the best file, third in the list
  EXPECT_EQ(At(w, 384, static_cast<int>(std::lround(184 - 168 * 0.75 / top))), Black);
}

TEST_F(QualityWindowTest, ThresholdByClickByValueAndByCount) {
  TForm37 *w = Load({0.5f, 0.0f, 1.0f, 0.25f, 0.75f});
  ASSERT_NE(w, nullptr);
  // A click at the top is limited to the second best.
  QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(200, 10));
  EXPECT_FLOAT_EQ(w->KeepThreshold, 0.75f);
  EXPECT_EQ(w->Edit1->text(), "0.750");
  EXPECT_FALSE(w->LastEdited);
  EXPECT_TRUE(w->Timer1->isActive());
  EXPECT_EQ(w->Timer1->interval(), 300);
  w->Timer1Timer();
  EXPECT_EQ(w->Edit2->text(), "2");
  w->RenderPlot();
  const int yt = static_cast<int>(184 - std::lround(0.75 * 168 / w->Statistics().PlotTop));
  EXPECT_EQ(At(w, 100, yt + 3), Silver);
  EXPECT_EQ(At(w, 100, yt - 3), White);
  // Count 1 is raised to 2; 99 is lowered to the file count.
  const struct {
    QString count;
    float threshold;
    QString shown;
  } counts[] = {{"1", 0.75f, "0.750"}, {"3", 0.5f, "0.500"}, {"99", 0.0f, "0.000"}};
  for (const auto &c : counts) {
    w->Edit2->setText(c.count);
    EXPECT_TRUE(w->LastEdited);
    w->Timer1Timer();
    EXPECT_FLOAT_EQ(w->KeepThreshold, c.threshold) << c.count.toStdString();
    EXPECT_EQ(w->Edit1->text(), c.shown);
  }
  // A typed threshold ("," accepted) above the second best is lowered to it.
  w->Edit1->setText("0,3");
  EXPECT_FALSE(w->LastEdited);
  w->Timer1Timer();
  EXPECT_FLOAT_EQ(w->KeepThreshold, 0.3f);
  EXPECT_EQ(w->Edit2->text(), "3");
  w->Edit1->setText("7");
  w->Timer1Timer();
  EXPECT_FLOAT_EQ(w->KeepThreshold, 0.75f);
  EXPECT_EQ(w->Edit2->text(), "2");
  // No number: the values stay.
  w->Edit1->setText("abc");
  w->Timer1Timer();
  EXPECT_FLOAT_EQ(w->KeepThreshold, 0.75f);
  // The timer fires by itself after the pause.
  w->Edit2->setText("4");
  QTRY_COMPARE_WITH_TIMEOUT(w->Edit1->text(), QString("0.250"), 3000);
}

TEST_F(QualityWindowTest, OkShortensTheListAndAbortLeavesItUnloaded) {
  TForm37 *w = Load({0.5f, 0.0f, 1.0f, 0.25f, 0.75f});
  ASSERT_NE(w, nullptr);
  const std::vector<std::string> names(StackFileList.begin(), StackFileList.begin() + 5);
  w->Edit2->setText("3");
  w->Timer1Timer();
  QTest::mouseClick(w->Button1, Qt::LeftButton);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(ToolForm(37), nullptr); // freed on close
  EXPECT_EQ(ShiftListCount, 3);
  EXPECT_EQ(StackFileCount, 3);
  EXPECT_TRUE(ShiftListLoaded);
  EXPECT_TRUE(BatchDialogControls.ShiftListChecked);
  EXPECT_FALSE(AlignFirstListFile);
  EXPECT_EQ(StackFileList[0], names[0]);
  EXPECT_EQ(StackFileList[1], names[2]);
  EXPECT_EQ(StackFileList[2], names[4]);
  EXPECT_EQ(ShiftRecords[2].ImageX1, 4.0f);
  EXPECT_EQ(BatchSteps[1].Values[0], names[0]);

  w = Load({0.5f, 0.0f, 1.0f});
  ASSERT_NE(w, nullptr);
  QTest::mouseClick(w->Button2, Qt::LeftButton);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(ShiftListCount, 3);
  EXPECT_FALSE(ShiftListLoaded);
  EXPECT_FALSE(BatchDialogControls.ShiftListChecked);
}

TEST_F(QualityWindowTest, EqualAndNegativeQualitiesPaintInsideThePlot) {
  for (const std::vector<float> &q : {std::vector<float>(30, 2.0f), std::vector<float>{-5.0f, -3.0f, -1.0f, -2.0f}}) {
    TForm37 *w = Load(q);
    ASSERT_NE(w, nullptr);
    w->RenderPlot();
    EXPECT_GT(w->Statistics().PlotTop, w->Statistics().QualityMin);
    // Every file is kept at the start; "&Ok" keeps them all.
    w->Button1Click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ShiftListCount, static_cast<int>(q.size()));
  }
}

} // namespace

// The "VListe" chooser opened in the program's working folder after a run had written its
// list beside the series: it opens in the series' folder now.
TEST_F(QualityWindowTest, TheListChooserOpensWhereTheRunWroteItsList) {
  // The batch dialog is open while its run goes.
  InstallBatchDialog();
  ASSERT_TRUE(EnsureToolForm(7));
  auto *batch = ToolFormAs<TForm7>(7);
  ASSERT_NE(batch, nullptr);
  const std::filesystem::path series = dir.path / "Serie M 42";
  std::filesystem::create_directories(series);
  ShiftListCount = StackFileCount = 3;
  ShiftListMarkCount = 1;
  StackFileList = {(series / "bild0001.fit").string(), (series / "bild0002.fit").string(),
                   (series / "bild0003.fit").string()};
  ShiftRecords.assign(3, {});
  ImageQuality = {1.0f, 0.5f, 0.25f};
  ShiftListChanged = true;
  std::string written;
  ASSERT_TRUE(WriteRunShiftList((series / "bild0001.fit").string(), 1, false, &written));
  ShiftListChanged = false;

  QString shownFolder;
  bool pathWhole = false;
  auto *timer = new QTimer(form.data());
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
    auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    if (!chooser)
      return;
    timer->stop();
    timer->deleteLater();
    shownFolder = chooser->directory().absolutePath();
    // The folder's path whole in "Suchen in:" (it was cut).
    if (auto *lookIn = chooser->findChild<QComboBox *>(QStringLiteral("lookInCombo"))) {
      QStyleOptionComboBox opt;
      opt.initFrom(lookIn);
      opt.editable = lookIn->isEditable();
      opt.frame = lookIn->hasFrame();
      opt.subControls = QStyle::SC_All;
      const int room =
          lookIn->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, lookIn).width();
      pathWhole = room >= lookIn->fontMetrics().horizontalAdvance(QDir::toNativeSeparators(shownFolder)) +
                              lookIn->iconSize().width() + 4;
    }
    chooser->reject();
  });
  timer->start();
  EXPECT_TRUE(batch->chooseShiftList().isEmpty());
  EXPECT_EQ(shownFolder, QString::fromStdString(series.string()));
  EXPECT_TRUE(pathWhole);
  delete ToolForm(7);
}
