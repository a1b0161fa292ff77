// The 3-D commands where no GL context can be had (the offscreen platform): the plain
// message instead of a view, nothing left open; the size check comes first.
#include "view3d_support.h"

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {
class View3DOffscreen : public View3DFixture {};
} // namespace

TEST_F(View3DOffscreen, CommandsShowThePlainMessageAndOpenNothing) {
  EXPECT_FALSE(GLContextAvailable());
  OpenImage(1, 16, 12);
  ASSERT_NE(Command("N3DDarstellung1"), nullptr);
  ASSERT_NE(Command("N3DPlanetAnsicht1"), nullptr);
  EXPECT_EQ(Command("N3DDarstellung1")->parent(), Command("N3DPlanetAnsicht1")->parent());
  EXPECT_EQ(qobject_cast<QMenu *>(Command("N3DDarstellung1")->parent())->title(), QStringLiteral("Weitere Funktionen"));
  Command("N3DDarstellung1")->trigger();
  // A single image is the texture without asking.
  Command("N3DPlanetAnsicht1")->trigger();
  EXPECT_EQ(messages, (std::vector<std::string>{NoGLContextText(), NoGLContextText()}));
  EXPECT_FALSE(View3DOpen());
  EXPECT_TRUE(GLGraphView.isNull());
  EXPECT_TRUE(GLPlanetView.isNull());
  QWidget *window = ToolForm(39);
  EXPECT_TRUE(window == nullptr || !window->isVisible());
  EXPECT_FALSE(OpenPlanetView(SlotPicture(1), QStringLiteral("3D Ansicht")));
  StopPlanetView(); // nothing to stop
}

TEST_F(View3DOffscreen, TooLargeImageGivesTheSizeMessage) {
  OpenImage(1, 1025, 10);
  Command("N3DDarstellung1")->trigger();
  EXPECT_EQ(messages, std::vector<std::string>{"Das Bild darf nicht größer als 1024x1024 Pixel sein."});
  EXPECT_FALSE(View3DOpen());
}

TEST_F(View3DOffscreen, NoActiveImageDoesNothing) {
  Command("N3DDarstellung1")->trigger();
  Command("N3DPlanetAnsicht1")->trigger();
  EXPECT_TRUE(messages.empty());
}
