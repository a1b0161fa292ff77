// The about box and the short guide: texts and the addresses handed to the desktop.
#include "core/ProgramInfo.h"
#include "support/main_window_fixture.h"
#include "ui/common/AboutBox.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {
// Replaces the program's URL opener with one that records each address and reports success, so the
// tests see what would go to the desktop without a mail program or browser starting. The recorder
// goes in after the base set-up and comes out before the base tear-down, because it captures the
// fixture. One test clicks the mail label in the box, the other triggers the guide's menu item,
// and both expect exactly one recorded address.
class AboutBoxTest : public MainWindowFixture {
protected:
  std::vector<QUrl> opened;
  void SetUp() override {
    MainWindowFixture::SetUp();
    UrlOpener() = [this](const QUrl &url) {
      opened.push_back(url);
      return true;
    };
  }
  void TearDown() override {
    UrlOpener() = nullptr;
    MainWindowFixture::TearDown();
  }
};
} // namespace

TEST_F(AboutBoxTest, ShowsNameVersionAndOpensAMailWithSubject) {
  auto *box = new TAboutBox(form.data());
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Info"));
  EXPECT_EQ(box->ProductName->text(), QStringLiteral("Quenlith"));
  EXPECT_EQ(box->Version->text(), QStringLiteral("Version 4.47"));
  EXPECT_EQ(box->Autor->text(), QStringLiteral("Autor:"));
  EXPECT_EQ(box->Label2->text(), QString::fromStdString(AuthorMailAddress));
  EXPECT_EQ(box->Label2->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(box->testAttribute(Qt::WA_DeleteOnClose));
  box->show();
  QTest::mouseClick(box->Label2, Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].scheme(), QStringLiteral("mailto"));
  EXPECT_EQ(opened[0].path(), QString::fromStdString(AuthorMailAddress));
  // Compared fully decoded, because the blank before the version number may be percent-encoded
  // inside the address.
  EXPECT_EQ(opened[0].query(QUrl::FullyDecoded), QStringLiteral("subject=Quenlith 4.47"));
  QPointer<TAboutBox> alive(box);
  box->OKButton->click();
  // Delete-on-close only posts a deferred delete and no event loop runs here, so it is delivered
  // by hand before the guarded pointer can turn null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

TEST_F(AboutBoxTest, ShortGuideOpensTheConfiguredPage) {
  QAction *item = ShellCommands()->Item(QStringLiteral("KurzanleitungimWeb1"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(), QStringLiteral("&Kurzanleitung im Web"));
  item->trigger();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].toString(), QString::fromStdString(ShortGuideUrl()));
  EXPECT_TRUE(opened[0].toString().endsWith(QStringLiteral("/howto/Howto.htm")));
}
