// TForm38: three grey images to an RGB image through their display curves.
#include "ui/stacking/RgbCombineWindow.h"

#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/HistogramView.h"
#include "display/Render.h"
#include "stacking/RgbComposition.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/RasterImage.h"
#include "ui/stacking/CombineCommands.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSizeGrip>
#include <QStyle>
#include <QVBoxLayout>

#include <filesystem>

namespace quenlith {

namespace {

// Builds one colour image from three grey ones, each chosen for a channel. The chosen slots are
// the shared state: they are checked again before every preview and before the image is generated,
// because an image may have gone in the meantime. The enabled state of the generate button records
// whether all three are valid, and the other methods rely on it. While the window is visible, a
// handler for dependent views redraws the preview when one of the chosen images changes.
constexpr int FormNumber = 38;
// Entry 0 is a filler, so the tags 1 to 3 index this table and the channel arrays directly.
const char *const ColourNames[4] = {"", "Rot", "Grün", "Blau"};

TForm38 *VisibleRgbWindow() {
  auto *form = ToolFormAs<TForm38>(FormNumber);
  return form && form->isVisible() ? form : nullptr;
}

// Becomes null by itself when the action is destroyed along with its menu, so the installer can
// tell that the item is gone.
QPointer<QAction> g_item;

} // namespace

// ---- TRgbPreviewPicture ----

TRgbPreviewPicture::TRgbPreviewPicture(QWidget *parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
}

void TRgbPreviewPicture::SetPicture(const QImage &image) {
  image_ = image;
  // The widget takes the picture's full size and may be larger than Panel2, which shows a part of
  // it; dragging moves the rest into view.
  resize(image.size());
  update();
}

void TRgbPreviewPicture::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  if (!image_.isNull())
    painter.drawImage(0, 0, image_);
}

void TRgbPreviewPicture::mousePressEvent(QMouseEvent *event) {
  // Global positions are needed because the widget moves under the cursor, and local ones would
  // shift with it.
  dragOrigin_ = event->globalPosition().toPoint();
}

void TRgbPreviewPicture::mouseMoveEvent(QMouseEvent *event) {
  if (!(event->buttons() & Qt::LeftButton))
    return;
  const QPoint now = event->globalPosition().toPoint();
  // Moves by the step since the last event: from (300, 200) to (310, 195) the picture goes 10
  // right and 5 up. Storing the new position afterwards keeps the steps from adding up twice.
  move(pos() + now - dragOrigin_);
  dragOrigin_ = now;
}

// ---- TForm38 ----

TForm38::TForm38(QWidget *parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("Form38"));
  setWindowTitle(QStringLiteral("3 s/w Bilder zu RGB Bild Histogramm skaliert"));
  setMinimumSize(50, 50);
  auto *column = new QVBoxLayout(this);
  auto *row = new QHBoxLayout;
  for (int tag = 1; tag <= 3; ++tag) {
    auto *b = new QPushButton(QString::fromUtf8(ColourNames[tag]), this);
    b->setObjectName(QStringLiteral("BitBtn%1").arg(tag));
    b->setProperty("Tag", tag);
    ChannelButtons[static_cast<std::size_t>(tag)] = b;
    row->addWidget(b);
    connect(b, &QPushButton::clicked, this, [this, tag] { RunGuarded([this, tag] { ChannelClick(tag); }); });
  }
  Button1 = new QPushButton(QStringLiteral("&Generier Bild"), this);
  Button2 = new QPushButton(QStringLiteral("&Abbrechen"), this);
  row->addWidget(Button1);
  row->addWidget(Button2);
  row->addStretch(1);
  column->addLayout(row);
  Panel2 = new QWidget(this);
  Panel2->setMinimumSize(200, 150);
  column->addWidget(Panel2, 1);
  // Placed in no layout, so that nothing resets the position a drag gave it.
  Image1 = new TRgbPreviewPicture(Panel2);
  Image1->hide();
  Image2 = new QSizeGrip(this);
  column->addWidget(Image2, 0, Qt::AlignBottom | Qt::AlignRight);
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { close(); }); });
  resize(520, 420);
  UpdateChannelButtons();
}

void TForm38::ChannelClick(int tag) {
  if (tag < 1 || tag > 3)
    return;
  // The text number depends on the channel: 2569 for red, 2825 for green and 3081 for blue.
  const std::string prompt = GetLangText(static_cast<std::uint32_t>(tag * 256 + 2313),
                                         std::string("Welches Bild für den ") + ColourNames[tag] + "-Kanal?");
  const int chosen = ChooseCombineImage(0, -1, prompt, false);
  // Without a valid choice the channel is cleared and does not keep its earlier image.
  ChannelSlot[static_cast<std::size_t>(tag)] = chosen > 0 ? chosen : -1;
  if (chosen > 0)
    ChannelButtons[static_cast<std::size_t>(tag)]->setToolTip(QString::fromStdString(
        std::filesystem::path(SlotFileName[static_cast<std::size_t>(chosen)]).filename().string()));
  UpdatePreview();
}

void TForm38::UpdateChannelButtons() {
  bool all = true;
  for (int tag = 1; tag <= 3; ++tag) {
    // A reference, so setting it to -1 below clears the stored choice itself.
    int &slot = ChannelSlot[static_cast<std::size_t>(tag)];
    QPushButton *b = ChannelButtons[static_cast<std::size_t>(tag)];
    // A slot chosen earlier may be unused by now. Such a channel loses its tooltip and goes back
    // to the open icon, and both the button and the preview stay off until it is chosen again.
    const bool chosen = slot > 0 && IsUsedSlot(slot);
    b->setIcon(style()->standardIcon(chosen ? QStyle::SP_DialogApplyButton : QStyle::SP_DialogOpenButton));
    if (!chosen) {
      b->setToolTip(QString());
      slot = -1;
      all = false;
    }
  }
  Button1->setEnabled(all);
  Image1->setVisible(all);
}

void TForm38::UpdatePreview() {
  UpdateChannelButtons();
  if (!Button1->isEnabled())
    return;
  for (int tag = 1; tag <= 3; ++tag) {
    const int slot = ChannelSlot[static_cast<std::size_t>(tag)];
    RenderImageFullSize(slot);
    const Raster &picture = SlotPicture(slot);
    // The preview is allocated once, for red and in red's size; doing it for each channel would
    // lose the planes already copied. An empty picture still gets one pixel, and a failed
    // allocation leaves the last preview on show.
    if (tag == 1 && !preview_.Allocate(std::max(picture.Width, 1), std::max(picture.Height, 1), RasterFormat::Rgbx32))
      return;
    CopyBitmapChannel(picture, preview_, tag);
  }
  // The copy gives Image1 its own pixels, so it does not depend on preview_, which is allocated
  // anew next time and released on closing.
  Image1->SetPicture(WrapRaster(std::as_const(preview_)).copy());
}

int TForm38::Button1Click() {
  // Checked again at the click, since an image may have been closed after the last preview.
  UpdateChannelButtons();
  if (!Button1->isEnabled())
    return -1;
  const int target = FindFreeSlot();
  if (target <= 0)
    return -1;
  // The new file is named after the folder of the green image: "/a/g.fit" leads to
  // "/a/RGB_neu.fit" with the default text. A name without a folder gets no prefix.
  const std::filesystem::path green(SlotFileName[static_cast<std::size_t>(ChannelSlot[2])]);
  const std::string folder = green.has_parent_path() ? green.parent_path().string() + "/" : std::string();
  if (!ComposeDisplayScaled(ChannelSlot[1], ChannelSlot[2], ChannelSlot[3], target,
                            folder + GetLangText(14857, "RGB_neu") + ".fit"))
    return -1;
  MakeDerivedFileName(target, target);
  // The header is created before the history line is added to it. That line is the window's title
  // without its ampersand, which the menu command takes from its own caption.
  CreateBasicHeader(target);
  AddHistory(target, CaptionWithoutAmpersand(windowTitle()).toStdString(), 0);
  ComputeHistogram(target, true, true);
  ShowImageWindow(target);
  return target;
}

void TForm38::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, for instance on restoring a minimised window,
  // and need no new preview.
  if (event->spontaneous())
    return;
  RunGuarded([this] {
    // The captions are translated on the first show only: texts 5383, 5639 and 5895 for the three
    // channels.
    if (ConsumeFirstShow(FormNumber) && LangActive) {
      for (int tag = 1; tag <= 3; ++tag)
        ChannelButtons[static_cast<std::size_t>(tag)]->setText(
            DisplayText(GetLangText(static_cast<std::uint32_t>(7 + (20 + tag) * 256), ColourNames[tag])));
      Button1->setText(DisplayText(GetLangText(5138, "&Generier Bild")));
      Button2->setText(DisplayText(GetLangText(518, "&Abbrechen")));
    }
    // Undoes an earlier drag, so the picture starts at the panel's corner.
    Image1->move(0, 0);
    UpdatePreview();
  });
}

void TForm38::closeEvent(QCloseEvent *event) {
  // Frees both copies of the picture while the window is closed. The chosen slots remain, and the
  // next show builds the preview from them.
  preview_ = Raster();
  Image1->SetPicture(QImage());
  QWidget::closeEvent(event);
}

void InstallRgbCombineWindow(TMainForm &form) {
  RegisterToolForm(
      FormNumber, [] { return static_cast<QWidget *>(new TForm38(MainForm())); }, true);
  static int dependentId = 0;
  // On a repeated call the earlier handler is removed first, so a change never triggers two
  // previews.
  if (dependentId != 0)
    RemoveDependentViewsHandler(dependentId);
  dependentId = AddDependentViewsHandler([](int slot) {
    if (TForm38 *w = VisibleRgbWindow())
      if (slot == w->ChannelSlot[1] || slot == w->ChannelSlot[2] || slot == w->ChannelSlot[3])
        w->UpdatePreview();
  });
  QMenu *menu = CombineMenu(form);
  // The item is already in this menu. After a change of menu it is built again.
  if (g_item && g_item->parent() == menu)
    return;
  QAction *before = nullptr;
  for (QAction *a : menu->actions())
    if (a->objectName() == QStringLiteral("N3swBilderzuRGB1"))
      before = a;
  QAction *item = AddMenuCommand(menu, "N3swBilderzuRGBBildHistogrammskaliert1",
                                 QStringLiteral("&3 s/w Bilder zu RGB Bild Histogramm skaliert"), [] {
                                   if (!g_item || !EnsureToolForm(FormNumber))
                                     return;
                                   AddLastFunction(g_item);
                                   QWidget *w = ToolForm(FormNumber);
                                   w->setWindowTitle(CaptionWithoutAmpersand(g_item->text()));
                                   FadeInForm(w);
                                 });
  // AddMenuCommand has placed the item already; it is moved in front of the related RGB command if
  // the menu has that one, and otherwise stays where it is.
  if (before) {
    menu->removeAction(item);
    menu->insertAction(before, item);
  }
  g_item = item;
}

} // namespace quenlith
