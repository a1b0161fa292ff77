// The speckle window TForm32 offscreen: the menu item and the defaults, the "Fparam3"
// characters read at show and written at hide, dropped files (foreign ones refused), the
// input choice (series, several files, a file that is neither image nor video), the crop
// drag, a run over a list with its reconstruction, rerun and transfer correction, the
// refused close while running, and "Explorer öffnen".
#include "core/Settings.h"
#include "core/StopFlags.h"
#include "formats/Fits.h"
#include "support/main_window_fixture.h"
#include "support/slot_images.h"
#include "ui/common/AboutBox.h"
#include "ui/frequency/SpeckleDialog.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <random>

using namespace quenlith;

namespace {

// Each test builds the main window, opens the dialog through its menu action and then calls the
// button and mouse handlers directly, so no modal dialog or file manager appears. Input frames are
// generated in a per-process temporary folder and reach the dialog by a drop or a scripted file
// choice. The settings string, the abort flag, the two callbacks and the image slots are globals,
// so SetUp and TearDown reset what a test may leave behind. The dialog deletes itself after
// hiding, but only once deferred deletes are delivered, so a pointer from Open() must not be used
// after that.
class SpeckleDialogTest : public testing_support::MainWindowFixture {
protected:
  QAction *item = nullptr;
  std::filesystem::path dir;

  void SetUp() override {
    MainWindowFixture::SetUp();
    // The command has to be installed first, because the lookup below finds the action it creates.
    InstallSpeckleCommand(*form);
    // Hiding the dialog rewrites this global, so without the reset a test would start with the
    // values of the previous one.
    Fparam3Text = std::string(Fparam3Default);
    FitsExtension = ".fit";
    item = form->findChild<QAction *>(QStringLiteral("KTBildRegistrierung1"));
    ASSERT_NE(item, nullptr);
    // The space and the umlaut send every load, save and URL through a difficult path; the process
    // id keeps parallel runs apart.
    dir = std::filesystem::temp_directory_path() / ("quenlith speckle gui ä " + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // Order matters: hiding queues the deletion, the next statement carries it out, and only then
    // may the main window go. No event loop runs here to do it.
    if (TForm32 *d = Dialog())
      d->hide();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The test lambdas capture locals by reference and would dangle if they stayed installed.
    TForm32::OpenDialogScript() = nullptr;
    UrlOpener() = nullptr;
    AbortRequested = false;
    std::filesystem::remove_all(dir);
    MainWindowFixture::TearDown();
  }
  // The created flag is checked first, so a dialog that has freed itself gives null.
  static TForm32 *Dialog() { return FormCreated[32] ? ToolFormAs<TForm32>(32) : nullptr; }
  // EXPECT does not stop the test, so null can be returned and callers assert on it.
  TForm32 *Open() {
    item->trigger();
    TForm32 *d = Dialog();
    EXPECT_NE(d, nullptr);
    if (d)
      d->show();
    return d;
  }
  // Writes seeded noise on a ramp rising to the right and downwards, using slot 40 as scratch and
  // releasing it again. The same seed gives the same pixels.
  QString WriteFrame(const std::string &name, int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1000.0f);
    testing_support::MakeImage(40, w, h, 1, [&](int x, int y, int) { return u(rng) + 10.0f * x + 5.0f * y; });
    const std::string path = (dir / name).string();
    EXPECT_TRUE(SaveFits(40, -32, path, false, false));
    ReleaseSlot(40);
    return QString::fromStdString(path);
  }
};

TEST_F(SpeckleDialogTest, MenuItemDefaultsAndSettingsString) {
  EXPECT_EQ(item->text(), QStringLiteral("&IF Bildregistrierung"));
  EXPECT_EQ(item->shortcut(), QKeySequence(Qt::Key_F7));
  // Replaces only the first 13 characters. "1F" and "0A" are hexadecimal 31 and 10, "2" is taken
  // as it is, "077" is 7.7 and "31" is 3.1 in tenths.
  Fparam3Text = "1F0A2077"
                "31234" +
                std::string(Fparam3Default.substr(13));
  TForm32 *d = Open();
  ASSERT_NE(d, nullptr);
  EXPECT_GE(d->minimumWidth(), 545);
  EXPECT_GE(d->minimumHeight(), 602);
  EXPECT_EQ(d->ComboBox1->currentText(), QStringLiteral("RGB"));
  EXPECT_EQ(d->ComboBox1->count(), 5);
  EXPECT_EQ(d->Edit6->text(), QStringLiteral("31"));
  EXPECT_EQ(d->Edit7->text(), QStringLiteral("10"));
  EXPECT_EQ(d->Edit2->text(), QStringLiteral("2"));
  EXPECT_EQ(d->Edit10->text(), QStringLiteral("7.7"));
  EXPECT_EQ(d->Edit3->text(), QStringLiteral("3.1"));
  EXPECT_EQ(d->Edit1->text(), QStringLiteral("35.4"));
  // Without input there is nothing to register, rerun or correct.
  EXPECT_FALSE(d->Button5->isEnabled());
  EXPECT_FALSE(d->Button4->isEnabled());
  EXPECT_FALSE(d->ButtonF->isEnabled());
  EXPECT_EQ(d->Button2->text(), QStringLiteral("Beenden"));
  EXPECT_EQ(d->Button3->text(), QString::fromUtf8("Explorer öffnen"));
  EXPECT_TRUE(d->Label17->text().endsWith(QStringLiteral(" MB")));
  // Values written back at hide: tenths rounded first.
  d->Edit10->setText(QStringLiteral("4.96"));
  d->Edit1->setText(QStringLiteral("2,0"));
  d->Edit3->setText(QStringLiteral("1.1"));
  d->Edit6->setText(QStringLiteral("10"));
  d->Edit7->setText(QStringLiteral("50"));
  d->Edit2->setText(QStringLiteral("1"));
  d->Button2Click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Reads as 0A, 32, 1, 050, 11, 020: 10 and 50 in hexadecimal, then 1, then tenths. 4.96 gives
  // 050 where cutting off would give 049, and "2,0" shows that a decimal comma is accepted.
  EXPECT_EQ(Fparam3Text.substr(0, 13), "0A32105011020");
  EXPECT_EQ(Fparam3Text.substr(13), Fparam3Default.substr(13));
  EXPECT_EQ(Dialog(), nullptr) << "the window frees itself when hidden";
}

TEST_F(SpeckleDialogTest, DropsAreFilteredAndLoadThePreview) {
  TForm32 *d = Open();
  ASSERT_NE(d, nullptr);
  const QString a = WriteFrame("b frame 0002.fit", 40, 30, 1), b = WriteFrame("a frame 0001.fit", 40, 30, 2);
  // The .txt and .xyz names were never written to disk; only the two frames may reach the list.
  d->DropFiles({(dir / "notes.txt").string().c_str(), a, b, (dir / "clip.xyz").string().c_str()});
  ASSERT_EQ(d->ListBox1->count(), 2);
  EXPECT_EQ(d->State().FrameWidth, 40);
  EXPECT_EQ(d->State().FrameHeight, 30);
  EXPECT_EQ(d->ComboBox1->currentIndex(), ChannelGrey);
  EXPECT_FALSE(d->Image1->isHidden());
  EXPECT_TRUE(d->Button5->isEnabled());
  // Last column counted from 0: 40 - 1.
  EXPECT_EQ(d->Label11->text(), QStringLiteral("39"));
  // Deleting all entries hides the preview.
  d->Alleauswhlen1Click();
  EXPECT_EQ(d->ListBox1->count(), 0);
  EXPECT_TRUE(d->Image1->isHidden());
}

TEST_F(SpeckleDialogTest, CropDragInBothDirectionsAndTooSmall) {
  TForm32 *d = Open();
  ASSERT_NE(d, nullptr);
  d->DropFiles({WriteFrame("f1.fit", 80, 60, 1)});
  // Starts at the lower right corner, so the corners must be swapped. Both end pixels count: 50 -
  // 10 + 1 = 41 wide, 40 - 5 + 1 = 36 high.
  d->CropMouseDown(50, 40);
  d->CropMouseMove(10, 5);
  d->CropMouseUp();
  ASSERT_TRUE(d->CropShown());
  // A copy, since the next drag replaces the dialog's crop.
  const TSpeckleCrop backwards = d->Crop();
  d->CropMouseDown(10, 5);
  d->CropMouseMove(50, 40);
  d->CropMouseUp();
  const TSpeckleCrop forwards = d->Crop();
  EXPECT_EQ(backwards.Left, 10);
  EXPECT_EQ(backwards.Top, 5);
  EXPECT_EQ(backwards.Width, 41);
  EXPECT_EQ(backwards.Height, 36);
  EXPECT_EQ(forwards.Left, backwards.Left);
  EXPECT_EQ(forwards.Width, backwards.Width);
  EXPECT_EQ(forwards.Height, backwards.Height);
  EXPECT_EQ(d->Label1->text(), QStringLiteral("10"));
  EXPECT_EQ(d->Label11->text(), QStringLiteral("52"));
  // Narrower than 10 pixels: gone at the release.
  d->CropMouseDown(10, 5);
  d->CropMouseMove(15, 40);
  d->CropMouseUp();
  EXPECT_FALSE(d->CropShown());
  EXPECT_EQ(d->Label11->text(), QStringLiteral("79"));
  // A click on the frame removes it.
  d->CropMouseDown(10, 5);
  d->CropMouseMove(50, 40);
  d->CropMouseUp();
  d->CropFrameClicked();
  EXPECT_FALSE(d->CropShown());
}

TEST_F(SpeckleDialogTest, InputChoice) {
  TForm32 *d = Open();
  ASSERT_NE(d, nullptr);
  const QString first = WriteFrame("serie 0007.fit", 32, 32, 1);
  WriteFrame("serie 0008.fit", 32, 32, 2);
  // Stands in for the file dialog. A single numbered file switches to series mode: the start comes
  // from its name, while the end is 9999 and not the last number on disk.
  TForm32::OpenDialogScript() = [&] { return QStringList{first}; };
  d->OpenBtnClick();
  EXPECT_TRUE(d->State().SeriesMode);
  EXPECT_EQ(d->Edit4->text(), first);
  EXPECT_EQ(d->Edit5->text(), QStringLiteral("7"));
  EXPECT_EQ(d->Edit8->text(), QStringLiteral("9999"));
  EXPECT_FALSE(d->Panel5->isHidden());
  EXPECT_TRUE(d->ListBox1->isHidden());

  const QString second = WriteFrame("other.fit", 32, 32, 3);
  // Two files select the list even though series mode was on, so the panel state must switch back.
  TForm32::OpenDialogScript() = [&] { return QStringList{first, second}; };
  d->OpenBtnClick();
  EXPECT_FALSE(d->State().SeriesMode);
  EXPECT_EQ(d->ListBox1->count(), 2);
  EXPECT_FALSE(d->ListBox1->isHidden());

  // Neither an image nor a video: the field is cleared, no message.
  const std::filesystem::path junk = dir / "junk.avi";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // dialog opens the file. The .avi ending alone must not turn on video mode.
  std::ofstream(junk, std::ios::binary) << std::string(64, 'j');
  TForm32::OpenDialogScript() = [&] { return QStringList{QString::fromStdString(junk.string())}; };
  d->OpenBtnClick();
  EXPECT_TRUE(d->Edit4->text().isEmpty());
  EXPECT_FALSE(d->State().AviMode);
}

TEST_F(SpeckleDialogTest, RunReconstructRerunAndTransfer) {
  TForm32 *d = Open();
  ASSERT_NE(d, nullptr);
  QStringList files;
  for (int k = 0; k < 4; ++k)
    files.push_back(WriteFrame("run " + std::to_string(k + 1) + ".fit", 36, 30, 10u + static_cast<unsigned>(k)));
  d->DropFiles(files);
  d->Edit7->setText(QStringLiteral("8"));
  d->UpdateMemoryEstimateUi();
  d->Edit1->setText(QStringLiteral("0"));
  // A set flag left from elsewhere could otherwise stop the run.
  AbortRequested = false;
  ASSERT_TRUE(d->Button5->isEnabled());
  // The run finishes within this call, so its result can be checked right after it.
  d->Button1Click();
  const int image = d->State().ResultImageSlot;
  // Must hold before the slot number is used as an array index below.
  ASSERT_GE(image, 1);
  EXPECT_TRUE(SlotHasWindow[static_cast<std::size_t>(image)]);
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(image)].Width, 36);
  EXPECT_TRUE(d->Button4->isEnabled());
  EXPECT_TRUE(d->ButtonF->isEnabled());
  // Enabled again after the run; while it is disabled, the window refuses to close.
  EXPECT_TRUE(d->Button2->isEnabled());
  EXPECT_EQ(d->Button5->text(), QStringLiteral("Bilder registrieren"));
  EXPECT_EQ(d->Edit1->text(), QStringLiteral("0.1")) << "D/r0 0 is clamped and shown";
  EXPECT_TRUE(d->Label18->text().endsWith(QStringLiteral(" MB")));

  d->Edit2->setText(QStringLiteral("0"));
  d->Button4Click();
  EXPECT_EQ(d->State().ResultImageSlot, image) << "a rerun keeps the result window";
  // Above the upper limit: the handler cuts 20 to 15 and writes it back to the field.
  d->Edit3->setText(QStringLiteral("20"));
  d->ButtonFClick();
  EXPECT_EQ(d->Edit3->text(), QStringLiteral("15"));
  EXPECT_EQ(d->State().ResultImageSlot, image);
  // Hiding frees the spectra but keeps the result.
  d->Button2Click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(SlotUsed[static_cast<std::size_t>(image)]);
}

TEST_F(SpeckleDialogTest, CloseRefusedWhileRunningAndExplorer) {
  TForm32 *d = Open();
  ASSERT_NE(d, nullptr);
  // Imitates a running job without starting one. close() is then refused but sets AbortRequested,
  // which is cleared first so that the true can only come from this call.
  d->Button2->setEnabled(false);
  AbortRequested = false;
  EXPECT_FALSE(d->close());
  EXPECT_TRUE(AbortRequested);
  EXPECT_TRUE(d->isVisible());
  d->Button2->setEnabled(true);

  std::vector<QUrl> opened;
  // Records the URL and reports success, so no real file manager starts.
  UrlOpener() = [&](const QUrl &url) {
    opened.push_back(url);
    return true;
  };
  d->DropFiles({WriteFrame("x.fit", 20, 20, 1)});
  d->Button3Click();
  ASSERT_EQ(opened.size(), 1u);
  // The opened folder is that of the dropped frame; toLocalFile undoes the URL encoding of the
  // space and the umlaut.
  EXPECT_EQ(opened[0].toLocalFile(), QString::fromStdString(dir.string()));
}

} // namespace
