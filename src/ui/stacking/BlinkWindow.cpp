// TForm25: the blink comparator "Bilder blinken".
#include "ui/stacking/BlinkWindow.h"

#include "core/Language.h"
#include "core/Settings.h"
#include "display/HistogramView.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/ImageWindowTools.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/PictureWidget.h"
#include "ui/frame/RasterImage.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <limits>

namespace quenlith {

namespace {

// Shows several picture snapshots in turn at the same spot, so that differences between them stand
// out as blinking. Which position shows, the offsets and the brightness live in state_, while the
// occupied slots, the snapshot versions and the interval are kept outside the form. A radio
// button, a list choice, a brightness step, a blink tick or a refreshed slot ends in
// RadioGroup1Click, which fetches the snapshot and hands it to ShowCurrentPicture. FormShow has to
// fill the list and the snapshots before the first display, and FormHide releases them. The mouse
// and the wheel come in through one event filter on the controls.
constexpr int FormNumber = 25;
// Milliseconds a pad arrow is held before it repeats, then between repeats. Held for 1200 ms, an
// arrow acts on the press and again at about 750, 950 and 1150 ms.
constexpr int PadFirstInterval = 750;
constexpr int PadRepeatInterval = 200;
const char *const StatusHint =
    "Im Bild: Linke Maustaste: Alle Bilder verschieben (scrollen), rechte MT: nur dieses Bild verschieben";

// Null for a hidden form as well as for one not created. The hooks may pass over a hidden form,
// because FormShow lists the images and takes the snapshots again.
TForm25 *VisibleBlinkWindow() {
  auto *form = ToolFormAs<TForm25>(FormNumber);
  return form && form->isVisible() ? form : nullptr;
}

QString Text(std::uint32_t id, const char *german) {
  return DisplayText(GetLangText(id, german));
}

} // namespace

// ---- TUpDownArrows ----

TUpDownArrows::TUpDownArrows(int minimum, int maximum, int position, QWidget *parent)
    : QWidget(parent), minimum_(minimum), maximum_(maximum), position_(std::clamp(position, minimum, maximum)) {
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  up_ = new QToolButton(this);
  up_->setArrowType(Qt::UpArrow);
  down_ = new QToolButton(this);
  down_->setArrowType(Qt::DownArrow);
  for (QToolButton *b : {up_, down_}) {
    b->setFixedSize(17, 11);
    b->setFocusPolicy(Qt::NoFocus);
    // While the button is held Qt repeats clicked, so one long press steps many times.
    b->setAutoRepeat(true);
    layout->addWidget(b);
  }
  // The position changes before the signal goes out, so a listener reads the new value. At a limit
  // the clamp keeps the value, but clicked is still sent.
  connect(up_, &QToolButton::clicked, this, [this] {
    SetPosition(position_ + 1);
    emit clicked(true);
  });
  connect(down_, &QToolButton::clicked, this, [this] {
    SetPosition(position_ - 1);
    emit clicked(false);
  });
}

// Emits no signal: a caller that sets the position has to update what depends on it, as FormShow
// does with UpdateBlinkInterval.
void TUpDownArrows::SetPosition(int position) {
  position_ = std::clamp(position, minimum_, maximum_);
}

// ---- TBlinkPicture ----

TBlinkPicture::TBlinkPicture(QWidget *parent) : QWidget(parent) {
  // Qt then skips erasing the background before a paint, which would flicker at every blink. This
  // relies on the picture covering the whole widget, which SetPicture ensures by taking over the
  // image's size.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Without tracking, moves arrive only while a button is down, and the form could not show or
  // hide the pad as the cursor passes.
  setMouseTracking(true);
}

void TBlinkPicture::SetPicture(const QImage &image) {
  image_ = image;
  if (size() != image.size())
    resize(image.size());
  // Two pictures of equal size cause no resize, so the repaint has to be asked for here.
  update();
}

void TBlinkPicture::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.drawImage(0, 0, image_);
}

// ---- TBlinkPad ----

TBlinkPad::TBlinkPad(QWidget *parent) : QWidget(parent), arrows_(PadSide, PadSide, QImage::Format_ARGB32) {
  setAttribute(Qt::WA_TranslucentBackground);
  setMouseTracking(true);
  setFixedSize(PadSide, PadSide);
  // A new QImage has undefined pixels; the transparent fill lets the picture show through around
  // the arrows.
  arrows_.fill(Qt::transparent);
  // The arrows are drawn from PadArrowAt itself. The rim test looks one pixel to each side, so
  // PadArrowAt has to accept coordinates from -1 to PadSide.
  for (int y = 0; y < PadSide; ++y)
    for (int x = 0; x < PadSide; ++x)
      if (PadArrowAt(x, y) != TBlinkPoint{}) {
        // A dark body with a light rim, visible on dark and on bright pictures.
        const bool rim = PadArrowAt(x - 1, y) == TBlinkPoint{} || PadArrowAt(x + 1, y) == TBlinkPoint{} ||
                         PadArrowAt(x, y - 1) == TBlinkPoint{} || PadArrowAt(x, y + 1) == TBlinkPoint{};
        arrows_.setPixel(x, y, rim ? qRgb(255, 255, 0) : qRgb(0, 0, 128));
      }
}

void TBlinkPad::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.drawImage(0, 0, arrows_);
}

// ---- TForm25 ----

TForm25::TForm25(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form25"));
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_QuitOnClose, false);
  setWindowTitle(QStringLiteral("Bilder blinken"));
  setMinimumWidth(450);
  // The largest value marks a position as not prepared, so the first display converts its
  // snapshot.
  preparedVersion_.fill(std::numeric_limits<std::uint64_t>::max());

  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setMouseTracking(true);
  auto *top = new QHBoxLayout(Panel1);
  top->setContentsMargins(4, 2, 4, 2);
  ComboBox1 = new QComboBox(Panel1);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  ComboBox1->setMinimumContentsLength(12);
  // The width follows the 12 characters set above and not the longest entry, so a long image name
  // does not stretch the panel.
  ComboBox1->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  top->addWidget(ComboBox1);

  RadioGroup1 = new QGroupBox(QStringLiteral("Bild Nummer"), Panel1);
  RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
  RadioGroup1->setToolTip(QStringLiteral("Nummer anklicken und Bild auswählen"));
  auto *radios = new QHBoxLayout(RadioGroup1);
  radios->setContentsMargins(4, 0, 4, 0);
  radios->setSpacing(2);
  RadioButtons = new QButtonGroup(RadioGroup1);
  // The button's id is the position counted from 0 and its caption is one more: the button "3"
  // reports position 2.
  for (int p = 0; p < BlinkPositionCount; ++p) {
    auto *b = new QRadioButton(QString::number(p + 1), RadioGroup1);
    b->setObjectName(QStringLiteral("RadioItem%1").arg(p + 1));
    radios->addWidget(b);
    RadioButtons->addButton(b, p);
  }
  RadioButtons->button(0)->setChecked(true);
  top->addWidget(RadioGroup1);

  Label5 = new QLabel(QStringLiteral("Helligkeit:"), Panel1);
  Label5->setObjectName(QStringLiteral("Label5"));
  Label6 = new QLabel(QStringLiteral("+0"), Panel1);
  Label6->setObjectName(QStringLiteral("Label6"));
  // Room for the widest text, so the controls to the right do not shift as the number changes.
  Label6->setMinimumWidth(QFontMetrics(Label6->font()).horizontalAdvance(QStringLiteral("-5000")));
  UpDown4 = new TUpDownArrows(-BlinkBrightnessLimit, BlinkBrightnessLimit, 0, Panel1);
  UpDown4->setObjectName(QStringLiteral("UpDown4"));
  top->addWidget(Label5);
  top->addWidget(Label6);
  top->addWidget(UpDown4);

  Label4 = new QLabel(QString::fromStdString(BlinkIntervalText(BlinkIntervalDefault)), Panel1);
  Label4->setObjectName(QStringLiteral("Label4"));
  UpDown3 = new TUpDownArrows(BlinkIntervalMin, BlinkIntervalMax, BlinkIntervalDefault, Panel1);
  UpDown3->setObjectName(QStringLiteral("UpDown3"));
  top->addWidget(Label4);
  top->addWidget(UpDown3);

  CheckBox2 = new QCheckBox(QStringLiteral("Blinken"), Panel1);
  CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
  Button2 = new QPushButton(QStringLiteral("Exit"), Panel1);
  Button2->setObjectName(QStringLiteral("Button2"));
  top->addWidget(CheckBox2);
  top->addWidget(Button2);
  top->addStretch(1);
  outer->addWidget(Panel1);

  Panel2 = new QWidget(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setMouseTracking(true);
  Panel2->setAutoFillBackground(true);
  Panel2->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Placed in Panel2 without a layout, so MoveImage1 can put it anywhere; what reaches beyond the
  // panel is clipped.
  Image1 = new TBlinkPicture(Panel2);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->hide();
  Image2 = new TBlinkPad(Panel2);
  Image2->setObjectName(QStringLiteral("Image2"));
  Image2->setToolTip(QStringLiteral("Bild Pixelweise verschieben"));
  Image2->move(4, 4);
  Image2->raise();
  outer->addWidget(Panel2, 1);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(true);
  StatusText = new QLabel(QString::fromUtf8(StatusHint), StatusBar1);
  StatusText->setTextFormat(Qt::PlainText);
  StatusBar1->addWidget(StatusText, 1);
  StatusBar1->setToolTip(QString::fromUtf8(StatusHint));
  outer->addWidget(StatusBar1);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(BlinkIntervalMs(BlinkIntervalDefault));
  Timer2 = new QTimer(this);
  Timer2->setObjectName(QStringLiteral("Timer2"));
  Timer2->setInterval(300);

  // idClicked and the list's activated come from the user alone, so setChecked and setCurrentIndex
  // in the code do not call these handlers again. The check box's toggled also follows setChecked,
  // which is why FormHide blocks it.
  connect(RadioButtons, &QButtonGroup::idClicked, this, [this](int p) { RunGuarded([&] { RadioGroup1Click(p); }); });
  connect(ComboBox1, &QComboBox::activated, this, [this](int item) { RunGuarded([&] { ComboBox1Select(item); }); });
  connect(CheckBox2, &QCheckBox::toggled, this, [this](bool on) { RunGuarded([&] { CheckBox1Click(on); }); });
  connect(UpDown3, &TUpDownArrows::clicked, this, [this](bool) { RunGuarded([&] { UpdateBlinkInterval(); }); });
  connect(UpDown4, &TUpDownArrows::clicked, this, [this](bool up) { RunGuarded([&] { UpDown2Click(up); }); });
  connect(Timer1, &QTimer::timeout, this, [this] { RunGuarded([&] { Timer1Timer(); }); });
  connect(Timer2, &QTimer::timeout, this, [this] { RunGuarded([&] { Timer2Timer(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([&] { Button1Click(); }); });

  // The mouse on the view, the pad and the top panel, and the wheel anywhere in the window.
  const QList<QWidget *> children = findChildren<QWidget *>();
  // Has to stay after the last control is made: one added later would not pass its mouse and wheel
  // events to the form.
  for (QWidget *w : children)
    w->installEventFilter(this);
  installEventFilter(this);
}

TForm25::~TForm25() {
  // Closed without hiding (the program ends): the snapshots go with the window.
  if (!closing_)
    ReleaseBlinkSnapshots();
}

// ---- Showing and hiding ----

void TForm25::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // A spontaneous show comes from the window system, for example after minimising. FormShow would
  // then reset the offsets the user has set.
  if (!event->spontaneous())
    RunGuarded([this] { FormShow(); });
}

void TForm25::FormShow() {
  closing_ = false;
  state_.PadStep = {};
  // BlinkTime carries the arrows' position over from the last FormHide. SetPosition sends no
  // signal, so the timer and the label are updated by the next call.
  UpDown3->SetPosition(BlinkTime);
  UpdateBlinkInterval();
  state_.BlinkOffset.fill(TBlinkPoint{});
  // Comes before the snapshots are taken, since listing can empty a position whose image has
  // closed.
  UpdateBlinkImageList();
  // The first show is used up even when no language is active. Translating comes before the size
  // is worked out, because the captions decide how wide Panel1 needs to be.
  if (ConsumeFirstShow(FormNumber)) {
    if (LangActive)
      Translate();
  }
  for (int p = 0; p < BlinkPositionCount; ++p)
    if (BlinkSlots[static_cast<std::size_t>(p)] >= 1)
      UpdateBlinkBitmap(state_, p, BlinkSlots[static_cast<std::size_t>(p)]);
  Image2->show();
  RadioButtons->button(state_.Position)->setChecked(true);
  // The form already counts as visible during its show event, so this call does not return early,
  // and Image1 has its size for the calculation below.
  RadioGroup1Click(state_.Position);
  // The window fits the first picture (within the screen), centred.
  const QSize picture = Image1->isVisible() ? Image1->size() : QSize(0, 0);
  // A picture of 3000 x 2000 on a free area of 1920 x 1040 gives a window of 1920 x 1000: the
  // picture is cut by the view, not scaled. The 40 pixels stay free because resize does not count
  // the window frame.
  int width = std::max({picture.width(), minimumWidth(), Panel1->sizeHint().width()});
  int height = picture.height() + Panel1->sizeHint().height() + StatusBar1->sizeHint().height();
  if (QScreen *screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    width = std::min(width, area.width());
    height = std::min(height, area.height() - 40);
  }
  // The lower bound comes last and leaves the view at least 80 pixels high, also without a
  // picture. With 50 for the panel and 25 for the status bar the height is then 155.
  resize(width, std::max(height, Panel1->sizeHint().height() + StatusBar1->sizeHint().height() + 80));
  CentreOnScreen(this);
}

void TForm25::Translate() {
  // The title is taken from the menu entry, so both read the same; without the entry the German
  // title stays.
  if (TShellCommands *commands = ShellCommands())
    if (QAction *item = commands->Item(QStringLiteral("Bilderblinken1")))
      setWindowTitle(CaptionWithoutAmpersand(item->text()));
  Label5->setText(Text(795, "Helligkeit:"));
  CheckBox2->setText(Text(1307, "Blinken"));
  // A group box would turn the ampersand into a keyboard shortcut.
  RadioGroup1->setTitle(Text(1563, "Bild Nummer").remove(QLatin1Char('&')));
  RadioGroup1->setToolTip(Text(283, "Nummer anklicken und Bild auswählen"));
  Button2->setText(Text(1819, "Exit"));
  const QString status = Text(539, StatusHint);
  StatusBar1->setToolTip(status);
  StatusText->setText(status);
  Image2->setToolTip(Text(2075, "Bild Pixelweise verschieben"));
}

void TForm25::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  // Hidden with the main window (minimised): the window stays as it is.
  if (event->spontaneous())
    return;
  RunGuarded([this] { FormHide(); });
  // Exit only hides the window, and the close follows from here. When the user closes it,
  // closeEvent has set closing_ before the hide, so close is not called a second time.
  if (!closing_) {
    closing_ = true;
    close();
  }
}

void TForm25::FormHide() {
  // Both timers stop before the snapshots go, so no later tick asks for a released picture.
  Timer1->stop();
  Timer2->stop();
  {
    // The timer has been stopped above, so unchecking need not run CheckBox1Click.
    const QSignalBlocker block(CheckBox2);
    CheckBox2->setChecked(false);
  }
  ReleaseBlinkSnapshots();
  // An empty image makes ShowCurrentPicture convert again at the next showing, even if the version
  // number has not changed.
  prepared_.fill(QImage());
  Image1->SetPicture(QImage());
  Image1->hide();
  // Stores the arrows' position, not milliseconds; BlinkIntervalMs does the conversion.
  BlinkTime = UpDown3->Position();
}

void TForm25::closeEvent(QCloseEvent *event) {
  closing_ = true;
  QWidget::closeEvent(event);
}

void TForm25::Button1Click() {
  hide();
}

// ---- The list and the positions ----

void TForm25::UpdateBlinkImageList() {
  // The prefix is needed: inside the class the plain name finds this method, not the free function
  // that works on state_.
  quenlith::UpdateBlinkImageList(state_);
  const QSignalBlocker block(ComboBox1);
  ComboBox1->clear();
  for (const std::string &name : state_.ListNames)
    ComboBox1->addItem(VisibleControlCharacters(QString::fromStdString(name)));
  ComboBox1->setCurrentIndex(BlinkListSelection(state_));
  // A position emptied because its image closed: the view follows at once.
  if (isVisible() && BlinkSlots[static_cast<std::size_t>(state_.Position)] < 1)
    RadioGroup1Click(state_.Position);
}

void TForm25::RefreshBlinkPositions(int slot) {
  if (!isVisible() || slot < 1)
    return;
  // Worked out before the refresh, so it tells whether the slot was on show when the call came.
  // Other positions with this slot are drawn when they are next selected.
  const bool current = BlinkSlots[static_cast<std::size_t>(state_.Position)] == slot;
  RefreshBlinkSlot(state_, slot);
  if (current)
    RadioGroup1Click(state_.Position);
}

void TForm25::RadioGroup1Click(int position) {
  if (!isVisible() || position < 0 || position >= BlinkPositionCount)
    return;
  // Set before the snapshot is looked up, so an empty position can be selected too and then given
  // an image from the list.
  state_.Position = position;
  const Raster *snapshot = BlinkPositionPicture(state_, position);
  const QSignalBlocker block(ComboBox1);
  if (!snapshot) {
    ComboBox1->setCurrentIndex(-1);
    Image1->hide();
    return;
  }
  ComboBox1->setCurrentIndex(state_.BlinkListIndex[static_cast<std::size_t>(position)]);
  ShowCurrentPicture(*snapshot);
  Label6->setText(
      QString::fromStdString(BlinkBrightnessText(state_.BlinkBrightness[static_cast<std::size_t>(position)])));
}

void TForm25::ShowCurrentPicture(const Raster &snapshot) {
  const auto p = static_cast<std::size_t>(state_.Position);
  // With the position prepared at version 7, ticks reuse the image while the snapshot stays at 7;
  // a change to 8 converts it once more.
  if (preparedVersion_[p] != BlinkSnapshotVersion[p] || prepared_[p].isNull()) {
    // Once per change of the snapshot, in the screen's own format, so that a blink tick
    // only swaps pictures.
    prepared_[p] = WrapRaster(snapshot).convertToFormat(QImage::Format_RGB32);
    preparedVersion_[p] = BlinkSnapshotVersion[p];
  }
  Image1->SetPicture(prepared_[p]);
  // Moved before it is shown, as the offset belongs to the position; the other way round, the
  // picture could appear at the previous one's place.
  MoveImage1();
  Image1->show();
}

void TForm25::MoveImage1() {
  const TBlinkPoint o = state_.BlinkOffset[static_cast<std::size_t>(state_.Position)];
  Image1->move(o.x, o.y);
}

void TForm25::ComboBox1Select(int item) {
  const bool shown = SelectBlinkListItem(state_, item);
  // Without a picture to show the view is emptied here, and RadioGroup1Click is not reached.
  if (!shown) {
    Image1->hide();
    return;
  }
  RadioGroup1Click(state_.Position);
}

// ---- Blinking ----

void TForm25::CheckBox1Click(bool on) {
  if (on)
    Timer1->start();
  else
    Timer1->stop();
}

void TForm25::UpdateBlinkInterval() {
  const int p = UpDown3->Position();
  // On a running timer this starts the wait afresh, so the next picture comes one full new
  // interval after the last arrow click.
  Timer1->setInterval(BlinkIntervalMs(p));
  Label4->setText(QString::fromStdString(BlinkIntervalText(p, GetLangText(1051, "sek"))));
}

void TForm25::Timer1Timer() {
  const int next = NextBlinkPosition(state_.Position);
  // Checking the button in code sends no idClicked, so the position has to be shown by the call
  // that follows.
  RadioButtons->button(next)->setChecked(true);
  RadioGroup1Click(next);
}

void TForm25::UpDown2Click(bool up) {
  if (!BlinkBrightnessStep(state_, up))
    return;
  // Goes through the full display, because the picture and the number in Label6 both depend on the
  // brightness.
  RadioGroup1Click(state_.Position);
}

// ---- The arrow pad ----

void TForm25::Image2MouseDown(int x, int y) {
  // A press beside the arrows moves nothing and starts no repeat.
  if (!PadClick(state_, x, y))
    return;
  MoveImage1();
  Timer2->start(PadFirstInterval);
}

void TForm25::Image2MouseUp() {
  Timer2->stop();
}

void TForm25::Timer2Timer() {
  PadRepeat(state_);
  // The image may have closed meanwhile: showing the position checks its slot.
  RadioGroup1Click(state_.Position);
  // Starting again switches from the long first wait to the short one. If the pad was hidden while
  // the button was down, its release may not arrive, so the repeat ends here.
  if (Image2->isVisible())
    Timer2->start(PadRepeatInterval);
  else
    Timer2->stop();
}

// Takes the position in Panel2's coordinates, the system in which the pad is placed.
void TForm25::FollowCursor(QPoint viewPosition) {
  Image2->setVisible(PadVisibleAt(viewPosition.x(), viewPosition.y()));
}

// ---- Mouse and wheel ----

bool TForm25::eventFilter(QObject *watched, QEvent *event) {
  switch (event->type()) {
  case QEvent::Wheel: {
    auto *e = static_cast<QWheelEvent *>(event);
    const int delta = e->angleDelta().y();
    if (delta != 0)
      RunGuarded([delta] { delta > 0 ? ZoomInAtCursor() : ZoomOutAtCursor(); });
    // The wheel event ends here, also when it is purely horizontal, so the list under the cursor
    // does not change its selection while the user zooms.
    return true;
  }
  case QEvent::MouseMove: {
    auto *e = static_cast<QMouseEvent *>(event);
    if (watched == Panel1 || (watched->isWidgetType() && Panel1->isAncestorOf(static_cast<QWidget *>(watched)))) {
      Image2->hide();
    } else if (watched == Panel2) {
      FollowCursor(e->position().toPoint());
    } else if (watched == Image1) {
      // Adding the picture's place turns its coordinates into the panel's: the point (50, 60) on a
      // picture moved to (-30, 12) is (20, 72) in Panel2.
      FollowCursor(e->position().toPoint() + Image1->pos());
    }
    return false;
  }
  // Qt sends a parent no Leave when the cursor goes into one of its children, so crossing from
  // Panel2 to the picture or the pad does not hide the pad.
  case QEvent::Leave:
    // The cursor left the view (it may leave the window without a move over the panel).
    if (watched == Panel2)
      Image2->hide();
    return false;
  case QEvent::MouseButtonPress: {
    auto *e = static_cast<QMouseEvent *>(event);
    if (watched == Image1) {
      const QPoint g = e->globalPosition().toPoint();
      // Start and end are both taken in screen coordinates, which do not depend on where the
      // picture lies: from (500, 400) to (520, 390) is a drag of 20 right and 10 up.
      state_.BlinkDragStart = {g.x(), g.y()};
      return true;
    }
    if (watched == Image2) {
      const QPoint p = e->position().toPoint();
      RunGuarded([&] { Image2MouseDown(p.x(), p.y()); });
      return true;
    }
    return false;
  }
  case QEvent::MouseButtonRelease: {
    auto *e = static_cast<QMouseEvent *>(event);
    if (watched == Image1) {
      const QPoint g = e->globalPosition().toPoint();
      RunGuarded([&] {
        // The button released decides, not the one pressed: left passes true, another button
        // false. The picture itself moves once, at the end of the drag.
        BlinkDragEnd(state_, {g.x(), g.y()}, e->button() == Qt::LeftButton);
        MoveImage1();
      });
      return true;
    }
    if (watched == Image2) {
      RunGuarded([&] { Image2MouseUp(); });
      return true;
    }
    return false;
  }
  default:
    return QWidget::eventFilter(watched, event);
  }
}

// ---- Installation ----

void InstallBlinkWindow(TMainForm &) {
  RegisterToolForm(
      FormNumber, [] { return static_cast<QWidget *>(new TForm25(MainForm())); }, false);
  // Opening or closing an image window lists the images again.
  const auto relist = [](int) {
    // The form is looked up at each call and not captured, so the hooks can outlive it.
    if (TForm25 *form = VisibleBlinkWindow())
      form->UpdateBlinkImageList();
  };
  ImageWindowHooks().windowCreated = relist;
  ImageWindowHooks().windowClosed = relist;
  // A slot rendered again (new zoom, new display levels): its positions are renewed.
  const auto refresh = [](int slot) {
    if (TForm25 *form = VisibleBlinkWindow())
      form->RefreshBlinkPositions(slot);
  };
  MouseToolHooks().refreshBlinkPositions = refresh;
  // Kept across calls, with 0 for none: a second installation removes the earlier handler first,
  // so a changed slot is not refreshed twice.
  static int dependentId = 0;
  if (dependentId != 0)
    RemoveDependentViewsHandler(dependentId);
  dependentId = AddDependentViewsHandler(refresh);
  if (TShellCommands *commands = ShellCommands())
    commands->UpdateToolWindowItems();
}

} // namespace quenlith
