// The 3-D views with a real GL context (run under Xvfb on Mesa): both views render a
// frame that is not blank, the stereo passes write only their colours, the snapshot has
// the panel's size, Esc and the window's close end the views, one view at a time.
#include "view3d_support.h"

#include <QImage>
#include <QLabel>
#include <QTest>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

class View3DGl : public View3DFixture {
protected:
  void SetUp() override {
    View3DFixture::SetUp();
    if (!GLContextAvailable())
      GTEST_SKIP() << "no GL context on this display";
  }
  // The view's current picture, once the window is on screen and painted.
  static QImage Frame(QOpenGLWidget *view) {
    QTest::qWait(50);
    return view->grabFramebuffer().convertToFormat(QImage::Format_RGB888);
  }
  static int CountPixels(const QImage &image, const std::function<bool(QRgb)> &test) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        n += test(image.pixel(x, y)) ? 1 : 0;
    return n;
  }
  static Raster WhitePicture(int w, int h) {
    Raster r;
    r.Allocate(w, h, RasterFormat::Rgb24);
    std::fill(r.Data(), r.Data() + r.ByteCount(), std::uint8_t{255});
    return r;
  }
};

bool Lit(QRgb c) {
  return qRed(c) + qGreen(c) + qBlue(c) > 30;
}

} // namespace

TEST_F(View3DGl, PixelViewRendersTurnsAndClosesWithEsc) {
  OpenImage(1, 64, 48, true);
  Command("N3DDarstellung1")->trigger();
  ASSERT_TRUE(messages.empty()) << messages.front();
  ASSERT_FALSE(GLGraphView.isNull());
  TForm39 *window = qobject_cast<TForm39 *>(ToolForm(39));
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), QStringLiteral("3D Pixel Ansicht"));
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(window->Image2->isVisibleTo(window));
  EXPECT_FALSE(window->Image1->isVisibleTo(window));
  const QImage first = Frame(GLGraphView.data());
  EXPECT_GT(CountPixels(first, Lit), 100);
  // Keys and a drag change the picture; L switches the light.
  EXPECT_TRUE(GLLightingOn);
  QTest::keyClick(GLGraphView.data(), Qt::Key_Right);
  QTest::keyClick(GLGraphView.data(), Qt::Key_Plus);
  QTest::keyClick(GLGraphView.data(), Qt::Key_L);
  EXPECT_FALSE(GLLightingOn);
  EXPECT_EQ(GLGraphView->State().RotationY, 1);
  EXPECT_FLOAT_EQ(GLGraphView->State().HeightScale, 0.625f);
  const QImage turned = Frame(GLGraphView.data());
  EXPECT_NE(first, turned);
  // A second view is refused while this one exists.
  EXPECT_FALSE(OpenPlanetView(WhitePicture(32, 16), QStringLiteral("3D Ansicht")));
  TglGraph *view = GLGraphView.data();
  Command("N3DDarstellung1")->trigger();
  EXPECT_EQ(GLGraphView.data(), view);
  QTest::keyClick(GLGraphView.data(), Qt::Key_Escape);
  EXPECT_TRUE(GLGraphView.isNull());
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(messages.empty());
}

TEST_F(View3DGl, TooLargeImageGivesTheSizeMessage) {
  OpenImage(1, 1025, 10);
  Command("N3DDarstellung1")->trigger();
  EXPECT_EQ(messages, std::vector<std::string>{"Das Bild darf nicht größer als 1024x1024 Pixel sein."});
  EXPECT_FALSE(View3DOpen());
}

TEST_F(View3DGl, SnapshotHasThePanelsSize) {
  OpenImage(1, 40, 30);
  Command("N3DDarstellung1")->trigger();
  ASSERT_FALSE(GLGraphView.isNull());
  Frame(GLGraphView.data());
  TForm39 *window = qobject_cast<TForm39 *>(ToolForm(39));
  const int slot = window->Snapshotmachen1Click();
  ASSERT_GE(slot, 2);
  const qreal dpr = GLGraphView->devicePixelRatioF();
  EXPECT_EQ(SlotImage[static_cast<size_t>(slot)].Width, qRound(GLGraphView->width() * dpr));
  EXPECT_EQ(SlotImage[static_cast<size_t>(slot)].Height, qRound(GLGraphView->height() * dpr));
  EXPECT_TRUE(SlotImage[static_cast<size_t>(slot)].IsColor || SlotImage[static_cast<size_t>(slot)].PlaneCount == 1);
  EXPECT_EQ(SlotFileName[static_cast<size_t>(slot)].rfind("Grafik_", 0), 0u);
  EXPECT_TRUE(SlotHasWindow[static_cast<size_t>(slot)]);
}

TEST_F(View3DGl, PlanetViewSpinsAndItsStereoPassesWriteOnlyTheirColours) {
  int closed = 0;
  ASSERT_TRUE(OpenPlanetView(WhitePicture(64, 32), QStringLiteral("3D Ansicht"), [&] { ++closed; }));
  ASSERT_FALSE(GLPlanetView.isNull());
  TglPLanet *view = GLPlanetView.data();
  EXPECT_EQ(view->Segments(), 28);
  EXPECT_EQ(view->TextureSize(), 64);
  const float angle = view->State().Angle;
  EXPECT_TRUE(QTest::qWaitFor([&] { return view->Frames() >= 5; }, 5000));
  EXPECT_GE(view->Frames(), 5);
  EXPECT_NE(view->State().Angle, angle);
  // Mono: the white globe without light is grey-white.
  const QImage mono = Frame(view);
  EXPECT_GT(CountPixels(mono, [](QRgb c) { return qRed(c) > 200 && qGreen(c) > 200 && qBlue(c) > 200; }), 500);
  // Red/cyan: the left picture without red, the right one red only.
  QTest::keyClick(view, Qt::Key_S);
  ASSERT_EQ(view->State().ViewMode, 1);
  const QImage cyan = Frame(view);
  EXPECT_GT(CountPixels(cyan, [](QRgb c) { return qRed(c) == 0 && qGreen(c) > 200 && qBlue(c) > 200; }), 20);
  EXPECT_GT(CountPixels(cyan, [](QRgb c) { return qRed(c) > 200 && qGreen(c) == 0 && qBlue(c) == 0; }), 20);
  EXPECT_EQ(CountPixels(cyan, [](QRgb c) { return qGreen(c) != qBlue(c); }), 0);
  // Red/blue: no green anywhere.
  QTest::keyClick(view, Qt::Key_S);
  ASSERT_EQ(view->State().ViewMode, 2);
  const QImage blue = Frame(view);
  EXPECT_EQ(CountPixels(blue, [](QRgb c) { return qGreen(c) != 0; }), 0);
  EXPECT_GT(CountPixels(blue, [](QRgb c) { return qRed(c) > 200 && qBlue(c) == 0; }), 20);
  EXPECT_GT(CountPixels(blue, [](QRgb c) { return qBlue(c) > 200 && qRed(c) == 0; }), 20);
  // Esc ends the loop; the box of the caller is told.
  QTest::keyClick(view, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return GLPlanetView.isNull(); }, 2000));
  EXPECT_TRUE(GLPlanetView.isNull());
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(ToolForm(39)->isVisible());
  EXPECT_TRUE(messages.empty());
}

TEST_F(View3DGl, StoppingOrClosingEndsThePlanetViewAndTellsTheCaller) {
  int closed = 0;
  ASSERT_TRUE(OpenPlanetView(WhitePicture(10, 10), QStringLiteral("3D Ansicht"), [&] { ++closed; }));
  // One view at a time, by every way in.
  Command("N3DDarstellung1")->trigger();
  EXPECT_TRUE(GLGraphView.isNull());
  EXPECT_FALSE(OpenPlanetView(WhitePicture(10, 10), QStringLiteral("3D Ansicht")));
  StopPlanetView(); // the field-distortion dialog's box unchecked
  EXPECT_TRUE(GLPlanetView.isNull());
  EXPECT_EQ(closed, 1);
  ASSERT_TRUE(OpenPlanetView(WhitePicture(10, 10), QStringLiteral("3D Ansicht"), [&] { ++closed; }));
  ToolForm(39)->close();
  EXPECT_TRUE(GLPlanetView.isNull());
  EXPECT_EQ(closed, 2);
  // The main window's close ends a running view too.
  ASSERT_TRUE(OpenPlanetView(WhitePicture(10, 10), QStringLiteral("3D Ansicht"), [&] { ++closed; }));
  emit form->formClosed();
  EXPECT_TRUE(GLPlanetView.isNull());
  EXPECT_EQ(closed, 3);
}

TEST_F(View3DGl, PlanetCommandWrapsTheOnlyImage) {
  OpenImage(1, 80, 40, true);
  Command("N3DPlanetAnsicht1")->trigger();
  ASSERT_FALSE(GLPlanetView.isNull());
  EXPECT_EQ(ToolForm(39)->windowTitle(), QStringLiteral("3D Ansicht"));
  TForm39 *window = qobject_cast<TForm39 *>(ToolForm(39));
  EXPECT_TRUE(window->Image1->isVisibleTo(window));
  // The globe shows the image, not a plain colour: the picture's bright spot and its dark
  // sides both appear.
  const QImage frame = Frame(GLPlanetView.data());
  EXPECT_GT(CountPixels(frame, Lit), 100);
  EXPECT_GT(CountPixels(frame, [](QRgb c) { return Lit(c) && qRed(c) < 128; }), 100);
  EXPECT_GT(CountPixels(frame, [](QRgb c) { return qRed(c) > 200 && qGreen(c) > 200; }), 10);
}
