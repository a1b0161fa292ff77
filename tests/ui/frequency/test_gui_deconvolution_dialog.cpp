// The deconvolution window TForm22 offscreen: the two menu items, computing with the built
// PSF or a chosen image, the debounced blend, Ok and Abbrechen, the PSF editor's controls
// and canvas, the image list with equal short names, and the info panel's read-out of the
// canvas (slot -3).
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "display/InfoPanel.h"
#include "frequency/Deconvolution.h"
#include "support/gui_mouse.h"
#include "support/main_window_fixture.h"
#include "support/temp_dir.h"
#include "ui/base/ToolForms.h"
#include "ui/common/FileCommands.h"
#include "ui/common/ImageChoiceDialog.h"
#include "ui/common/MainMenus.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/SaveDialog.h"
#include "ui/display/InfoPanel.h"
#include "ui/display/ToolPanel.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frequency/DeconvolutionDialog.h"

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <filesystem>

using namespace quenlith;
using namespace quenlith::testing_support;
namespace fs = std::filesystem;

namespace {

class DeconvolutionDialogTest : public MainWindowFixture {
protected:
  QAction *deconvolve = nullptr;
  QAction *convolve = nullptr;

  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallMouseTools(*form);
    InstallInfoPanel(*form);
    InstallDeconvolutionCommands(*form);
    form->resize(1200, 800);
    form->show();
    deconvolve = form->findChild<QAction *>(QStringLiteral("FFTpsfschaerfen1"));
    convolve = form->findChild<QAction *>(QStringLiteral("Convolution1"));
    ASSERT_NE(deconvolve, nullptr);
    ASSERT_NE(convolve, nullptr);
  }
  void TearDown() override {
    if (TForm22 *d = Dialog(); d && d->isVisible())
      d->Button1Click();
    MainWindowFixture::TearDown();
  }
  static TForm22 *Dialog() { return FormCreated[22] ? ToolFormAs<TForm22>(22) : nullptr; }
  // A blurred star field w x h in slot, open and active.
  TMDIChild *OpenStars(int slot, const std::string &name, int w = 64, int h = 48) {
    TMDIChild *window = Open(slot, name);
    FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    img.Width = w;
    img.Height = h;
    Plane &plane = img.Planes[1];
    plane.assign(static_cast<std::size_t>(w) * h, 100.0f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (const auto &[sx, sy] : {std::pair{20, 15}, std::pair{40, 30}, std::pair{50, 10}})
          plane[static_cast<std::size_t>(y) * w + x] +=
              static_cast<float>(1000.0 * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / 4.0));
    UpdateMinMax(slot);
    CreateBasicHeader(slot);
    form->MdiArea()->setActiveSubWindow(window);
    return window;
  }
  TForm22 *Start() {
    deconvolve->trigger();
    TForm22 *d = Dialog();
    EXPECT_NE(d, nullptr);
    EXPECT_TRUE(d && d->isVisible());
    return d;
  }
  static void Wait(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
      QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Picks the image named name in the choice window as soon as it shows.
  void ChooseWhenShown(const QString &name) {
    auto *timer = new QTimer(form.data());
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, name] {
      TForm4 *w = ToolFormAs<TForm4>(4);
      if (!w || !w->isVisible())
        return;
      timer->stop();
      timer->deleteLater();
      for (int i = 0; i < w->ListBox1->count(); ++i)
        if (w->ListBox1->item(i)->text().contains(name))
          w->ListBox1->setCurrentRow(i);
      w->Button1->click();
    });
    timer->start();
  }
  static std::string History(int slot) {
    std::string h;
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0)
        h += card.substr(8, card.find_last_not_of(' ') + 1 - 8) + "|";
    return h;
  }
};

TEST_F(DeconvolutionDialogTest, ComputeBlendAndOk) {
  EXPECT_TRUE(EditSubmenu(*form, QStringLiteral("FFT"))->actions().contains(deconvolve));
  EXPECT_TRUE(EditSubmenu(*form, QStringLiteral("FFT"))->actions().contains(convolve));
  OpenStars(1, "sterne.fit");
  TForm22 *d = Start();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Source(), 1);
  const int result = d->Result();
  ASSERT_GT(result, 1);
  EXPECT_TRUE(PsfEditorShown);
  EXPECT_FALSE(d->TrackBar8->isEnabled());
  // the working PSF is the default Gauss and is what the info panel reads
  EXPECT_GT(d->WorkingPsf()[31 * 64 + 31], 100.0f);
  EXPECT_EQ(PsfEditorValues[31 * 64 + 31], d->WorkingPsf()[31 * 64 + 31]);
  d->TrackBar5->setValue(20);
  EXPECT_EQ(d->Label6->text(), QStringLiteral("0.052"));

  d->Button3Click();
  EXPECT_FALSE(d->Computing());
  EXPECT_EQ(d->Button3->text(), QStringLiteral("&Berechnen"));
  EXPECT_TRUE(d->TrackBar8->isEnabled());
  ASSERT_GT(d->DifferenceSlot(), 0);
  const Plane deconvolved = SlotImage[static_cast<std::size_t>(result)].Planes[1];
  EXPECT_NE(deconvolved, SlotImage[1].Planes[1]);
  // the star peak grows
  EXPECT_GT(deconvolved[15 * 64 + 20], SlotImage[1].Planes[1][15 * 64 + 20]);

  // three moves within 50 ms: one blend
  const int blends = d->BlendCount();
  d->TrackBar8->setValue(10);
  d->TrackBar8->setValue(20);
  d->TrackBar8->setValue(30);
  Wait(200);
  EXPECT_EQ(d->BlendCount(), blends + 1);
  const Plane blended = SlotImage[static_cast<std::size_t>(result)].Planes[1];
  EXPECT_NE(blended, deconvolved);
  d->TrackBar8->setValue(0);
  Wait(200);
  for (std::size_t i = 0; i < blended.size(); ++i)
    ASSERT_NEAR(SlotImage[static_cast<std::size_t>(result)].Planes[1][i], deconvolved[i], 0.05f) << i;

  const int difference = d->DifferenceSlot();
  d->Button2Click();
  EXPECT_FALSE(d->isVisible());
  EXPECT_FALSE(PsfEditorShown);
  EXPECT_FALSE(IsUsedSlot(difference));
  EXPECT_TRUE(IsUsedSlot(result));
  EXPECT_NE(History(result).find("Deconvolution"), std::string::npos) << History(result);
  EXPECT_EQ(CountImages(), 2);
}

TEST_F(DeconvolutionDialogTest, AbbrechenFreesTheResultAndAChosenImageIsNeeded) {
  OpenStars(1, "sterne.fit");
  TForm22 *d = Start();
  ASSERT_NE(d, nullptr);
  const int result = d->Result();
  const Plane before = SlotImage[static_cast<std::size_t>(result)].Planes[1];
  d->SpeedButton6->click(); // "PSF-Bild" with nothing chosen
  EXPECT_TRUE(d->ComboBox2->isEnabled());
  d->Button3Click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Bitte ein Bild für die PSF auswählen oder auf Auswahl schalten.");
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(result)].Planes[1], before);
  EXPECT_LT(d->DifferenceSlot(), 1);
  d->Button1Click();
  EXPECT_FALSE(d->isVisible());
  EXPECT_FALSE(IsUsedSlot(result));
  EXPECT_EQ(CountImages(), 1);
}

// While the dialog is open, "Speichern unter" (F2) and "Schließen" did nothing for any image,
// also for an earlier result such as "PSF_1.fit". Now the images the dialog does not work on
// are saved and closed; the dialog's own source and result refuse and say why in the status
// line.
TEST_F(DeconvolutionDialogTest, OtherImagesAreSavedAndClosedWhileTheDialogIsOpen) {
  TempDir dir("quenlith_deconv_save_");
  TMDIChild *psf = OpenStars(5, (dir.path / "PSF_1.fit").string(), 16, 16);
  OpenStars(1, "sterne.fit");
  TForm22 *d = Start();
  ASSERT_NE(d, nullptr);
  const int result = d->Result();
  QAction *save = FileCommands()->SaveItem();
  QAction *close = FileCommands()->CloseItem();
  ASSERT_NE(close, nullptr);
  const fs::path target = dir.path / "PSF_1_gespeichert.fit";
  TJSaveDialog::ScriptHook() = [&](TJSaveDialog &dialog) {
    dialog.setDirectory(QString::fromStdString(dir.path.string()));
    dialog.selectFile(QString::fromStdString(target.filename().string()));
    return true;
  };
  // The dialog's earlier result: saved with F2, then closed.
  form->MdiArea()->setActiveSubWindow(psf);
  ASSERT_EQ(ActiveSlot(), 5);
  MainToolBar()->EnableMenuItems();
  EXPECT_TRUE(save->isEnabled());
  EXPECT_EQ(save->shortcut(), QKeySequence(Qt::Key_F2));
  save->trigger();
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(SlotFileName[5], target.string());
  FileCommands()->File1Click();
  EXPECT_TRUE(close->isEnabled());
  close->trigger();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(SlotHasWindow[5]);
  // The dialog's result: held, with the reason in the status line.
  TMDIChild *held = SlotWindow(result);
  ASSERT_NE(held, nullptr);
  form->MdiArea()->setActiveSubWindow(held);
  ASSERT_EQ(ActiveSlot(), result);
  fs::remove(target);
  form->statusBar()->clearMessage();
  save->trigger();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(form->statusBar()->currentMessage().toStdString(), HeldImageText(true));
  form->statusBar()->clearMessage();
  FileCommands()->FileCloseItemClick();
  EXPECT_EQ(form->statusBar()->currentMessage().toStdString(), HeldImageText(false));
  EXPECT_TRUE(SlotHasWindow[static_cast<std::size_t>(result)]);
  d->Button1Click();
  TJSaveDialog::ScriptHook() = nullptr;
}

// Two images whose short names are equal: each list entry keeps its own slot.
TEST_F(DeconvolutionDialogTest, ImageListKeepsTheSlotOfEachEntry) {
  const std::string longName = std::string(120, 'a') + "/psf.fit";
  OpenStars(2, longName, 20, 20);
  OpenStars(3, longName, 30, 30);
  SlotImage[3].Planes[1][15 * 30 + 15] = 9000.0f;
  UpdateMinMax(3);
  OpenStars(1, "sterne.fit");
  TForm22 *d = Start();
  ASSERT_NE(d, nullptr);
  d->SpeedButton6->click();
  ASSERT_EQ(d->ComboBox2->count(), 2);
  EXPECT_EQ(d->ComboBox2->itemText(0), d->ComboBox2->itemText(1));
  d->ComboBox2->setCurrentIndex(1);
  emit d->ComboBox2->activated(1);
  EXPECT_EQ(d->ChosenSlot(), 3);
  EXPECT_TRUE(d->Button4->isEnabled());
  // "Bild einfügen": the centre of the chosen image
  d->Button4->click();
  EXPECT_GT(d->WorkingPsf()[(15 + 17) * 64 + 15 + 17], 240.0f); // 255 / maximum, less the border median
  // and the computation uses that image
  d->Button3Click();
  EXPECT_TRUE(messages.empty());
  EXPECT_GT(d->DifferenceSlot(), 0);
}

TEST_F(DeconvolutionDialogTest, PsfEditorControlsAndCanvas) {
  OpenStars(1, "sterne.fit");
  TForm22 *d = Start();
  ASSERT_NE(d, nullptr);
  // the design texts stand until the first move
  EXPECT_EQ(d->Psf1.RadiusEdit->text(), QStringLiteral("1.5"));
  d->Psf1.Radius->setValue(100);
  EXPECT_EQ(d->Psf1.RadiusEdit->text(), QStringLiteral("4.50"));
  d->Psf1.Ratio->setValue(62);
  EXPECT_EQ(d->Psf1.RatioEdit->text(), QStringLiteral("19.0"));
  d->Psf1.Ratio->setValue(32);
  d->Psf1.Shape->setValue(80); // disc
  EXPECT_FLOAT_EQ(d->WorkingPsf()[31 * 64 + 31], 256.0f);
  // a field that is no number leaves the PSF
  const TPsfGrid disc = d->WorkingPsf();
  d->Psf1.RadiusEdit->setText(QStringLiteral("abc"));
  EXPECT_EQ(d->WorkingPsf(), disc);
  d->Psf1.RadiusEdit->setText(QStringLiteral("4.5"));
  // PSF 2 is enabled with the mix
  EXPECT_FALSE(d->Psf2.Box->isEnabled());
  d->Psf2.Shape->setValue(120);
  d->TrackBar7->setValue(140);
  EXPECT_TRUE(d->Psf2.Box->isEnabled());
  EXPECT_NE(d->WorkingPsf(), disc);
  d->TrackBar7->setValue(0);
  EXPECT_EQ(d->WorkingPsf(), disc);

  // zoom button and scroll bars
  EXPECT_FALSE(d->ScrollBar1->isVisible());
  d->SpeedButton3->click();
  EXPECT_EQ(d->SpeedButton3->text(), QStringLiteral(" x2"));
  EXPECT_TRUE(d->ScrollBar1->isVisible());
  d->SpeedButton3->click();
  EXPECT_EQ(d->SpeedButton3->text(), QStringLiteral(" x4"));
  // drawing at x4 changes one cell: display (0, 0) at scroll 50 is cell (24, 24)
  const TPsfGrid before = d->WorkingPsf();
  Click(d->Image3, QPoint(1, 1));
  int changed = 0;
  for (std::size_t i = 0; i < before.size(); ++i)
    changed += d->WorkingPsf()[i] != before[i] ? 1 : 0;
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(d->WorkingPsf()[24 * 64 + 24], 255.0f);
  d->SpeedButton3->click();
  EXPECT_EQ(d->SpeedButton3->text(), QStringLiteral(" x1"));
  EXPECT_FALSE(d->ScrollBar1->isVisible());

  // the "-" button's right click toggles the clamp and its hint
  EXPECT_TRUE(d->ClampAtZero());
  emit d->SpeedButton2->customContextMenuRequested(QPoint(1, 1));
  EXPECT_FALSE(d->ClampAtZero());
  EXPECT_EQ(d->SpeedButton2->toolTip(),
            QStringLiteral("Wert verringern, negative Werte bleiben erhalten. (Rechtsklick)"));
  emit d->SpeedButton2->customContextMenuRequested(QPoint(1, 1));
  EXPECT_EQ(d->SpeedButton2->toolTip(), QStringLiteral("Wert verringern, negative Werte werden zu 0. (Rechtsklick)"));

  // "Ein Bild aus der PSF machen"
  const int images = CountImages();
  d->SpeedButton5->click();
  EXPECT_EQ(CountImages(), images + 1);
}

// The radius carries its unit and the FWHM it gives with the chosen shape; a typed value
// moves its slider (the field keeps the text as typed) and the PSF follows the field.
TEST_F(DeconvolutionDialogTest, RadiusUnitFwhmAndSlidersFollowTypedValues) {
  OpenStars(1, "sterne.fit");
  TForm22 *d = Start();
  ASSERT_NE(d, nullptr);
  for (const TPsfControls *c : {&d->Psf1, &d->Psf2}) {
    ASSERT_NE(c->RadiusUnit, nullptr);
    EXPECT_EQ(c->RadiusUnit->text(), QStringLiteral("Pixel"));
    EXPECT_TRUE(c->RadiusUnit->isVisible());
    EXPECT_TRUE(c->Fwhm->isVisible());
    EXPECT_EQ(c->Fwhm->text(), QStringLiteral("FWHM 2.50 Pixel")) << "Gauss of radius 1.5";
  }
  struct Case {
    const char *Name;
    QLineEdit *Edit;
    QSlider *Slider;
    const char *Typed;
    int Position;
  };
  const Case cases[] = {
      {"radius", d->Psf1.RadiusEdit, d->Psf1.Radius, "3", 79},
      {"radius of PSF 2 with a comma", d->Psf2.RadiusEdit, d->Psf2.Radius, "2,5", 71},
      {"ratio", d->Psf1.RatioEdit, d->Psf1.Ratio, "2.28", 40},
      {"rotation", d->Psf1.RotationEdit, d->Psf1.Rotation, "-45", -15},
      {"radius beyond the slider", d->Psf1.RadiusEdit, d->Psf1.Radius, "12", RadiusPositionMax},
  };
  d->TrackBar7->setValue(140); // PSF 2 in the mix, its fields enabled
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    c.Edit->setFocus();
    c.Edit->selectAll();
    QTest::keyClicks(c.Edit, QString::fromUtf8(c.Typed));
    EXPECT_EQ(c.Slider->value(), c.Position);
    EXPECT_EQ(c.Edit->text(), QString::fromUtf8(c.Typed));
  }
  d->TrackBar7->setValue(0);
  // The PSF is the one of the typed radius 12, not of the slider's position.
  TPsfGrid expected{};
  ASSERT_TRUE(BuildPsfShape({d->Psf1.Shape->value(), "12", "2.28", "-45"}, expected));
  EXPECT_EQ(d->WorkingPsf(), expected);
  // The FWHM follows the radius and the shape.
  d->Psf1.RadiusEdit->setText(QStringLiteral("3"));
  EXPECT_EQ(d->Psf1.Fwhm->text(), QStringLiteral("FWHM 5.00 Pixel"));
  d->Psf1.Shape->setValue(80); // disc
  EXPECT_EQ(d->Psf1.Fwhm->text(), QStringLiteral("FWHM 6.00 Pixel"));
  d->Psf1.Shape->setValue(160); // line: no FWHM
  EXPECT_EQ(d->Psf1.Fwhm->text(), QString());
  // Moving the slider still writes the field.
  d->Psf1.Shape->setValue(40);
  d->Psf1.Radius->setValue(50);
  EXPECT_EQ(d->Psf1.RadiusEdit->text(), QStringLiteral("1.50"));
  EXPECT_EQ(d->Psf1.Fwhm->text(), QStringLiteral("FWHM 2.50 Pixel"));
}

// Moving over the canvas shows the PSF's values in the info panel.
TEST_F(DeconvolutionDialogTest, InfoPanelReadsTheCanvas) {
  OpenStars(1, "sterne.fit");
  TForm22 *d = Start();
  ASSERT_NE(d, nullptr);
  TInfoPanel *panel = InfoPanelWidget();
  ASSERT_NE(panel, nullptr);
  // at x1 the cell under display (31, 31) is the centre; the magnifier window is 15 x 15
  d->WorkingPsf().fill(3.0f);
  PsfCell(d->WorkingPsf(), 31, 31) = 777.0f;
  d->CombinePsfs(false);
  Move(d->Image3, QPoint(31 * TPsfCanvas::Scale + 1, 31 * TPsfCanvas::Scale + 1), Qt::NoButton);
  EXPECT_TRUE(panel->Label7->text().startsWith(QStringLiteral("max: 777"))) << panel->Label7->text().toStdString();
  EXPECT_TRUE(panel->Label4->text().contains(QStringLiteral("6.44"))) << panel->Label4->text().toStdString();
  d->Button1Click();
  EXPECT_FALSE(PsfEditorShown);
}

TEST_F(DeconvolutionDialogTest, ConvolutionCommand) {
  OpenStars(2, "psf.fit", 9, 9);
  FIT &psf = SlotImage[2];
  std::fill(psf.Planes[1].begin(), psf.Planes[1].end(), 0.0f);
  psf.Planes[1][4 * 9 + 4] = 50.0f; // a delta: the copy equals the image
  UpdateMinMax(2);
  OpenStars(1, "sterne.fit");
  convolve->trigger();
  ASSERT_EQ(CountImages(), 3);
  int copy = -1;
  for (int s = 3; s <= SlotLimit; ++s)
    if (IsUsedSlot(s))
      copy = s;
  ASSERT_GT(copy, 0);
  EXPECT_TRUE(SlotHasWindow[static_cast<std::size_t>(copy)]);
  for (std::size_t i = 0; i < SlotImage[1].Planes[1].size(); ++i)
    ASSERT_NEAR(SlotImage[static_cast<std::size_t>(copy)].Planes[1][i], SlotImage[1].Planes[1][i], 0.05f);
  // all slots but one taken: no unconvolved copy, the message instead
  for (int s = 4; s <= SlotLimit; ++s)
    if (!IsUsedSlot(s)) {
      SlotImage[static_cast<std::size_t>(s)] = FIT{};
      SlotImage[static_cast<std::size_t>(s)].Width = SlotImage[static_cast<std::size_t>(s)].Height = 1;
      SlotImage[static_cast<std::size_t>(s)].PlaneCount = 1;
      SlotImage[static_cast<std::size_t>(s)].Planes[1] = {1.0f};
      SlotUsed[static_cast<std::size_t>(s)] = true;
    }
  FreeSlot(SlotLimit);
  const int images = CountImages();
  form->MdiArea()->setActiveSubWindow(SlotWindow(1));
  messages.clear();
  ChooseWhenShown(QStringLiteral("psf.fit"));
  convolve->trigger();
  EXPECT_EQ(CountImages(), images);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Es sind zu viele Bilder geöffnet");
}

} // namespace
