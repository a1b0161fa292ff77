// TForm27: combining two images by a shift set by hand.
#include "ui/stacking/ManualCombineWindow.h"

#include "core/FitsHeader.h"
#include "core/Language.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/HistogramView.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/MainForm.h"
#include "ui/stacking/BlinkWindow.h"
#include "ui/stacking/CombineCommands.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSizeGrip>
#include <QVBoxLayout>

#include <cmath>

namespace quenlith {

namespace {

// Key under which InstallManualCombineWindow registers the window, VisibleManualWindow finds it
// and FormShow asks about its first showing; the three must agree.
constexpr int FormNumber = 27;
const char *const GripCaption =
    " Im Bild: linke Maustaste: beide Bilder verschieben (scrollen), rechte MT: Bild verschieben";

// Null while the window is closed or hidden, so the handler registered in
// InstallManualCombineWindow draws only for a window on screen.
TForm27 *VisibleManualWindow() {
  auto *form = ToolFormAs<TForm27>(FormNumber);
  return form && form->isVisible() ? form : nullptr;
}

// A number as typed: a comma counts as the decimal point.
bool ParseNumber(const QString &text, double &value) {
  QString t = text.trimmed();
  t.replace(QLatin1Char(','), QLatin1Char('.'));
  bool ok = false;
  value = t.toDouble(&ok);
  return ok && std::isfinite(value);
}

// On failure value becomes 0, not its earlier content. The arrow and mouse handlers ignore the
// result and so count from 0 when the field holds no whole number.
bool ParseWhole(const QString &text, int &value) {
  bool ok = false;
  value = text.trimmed().toInt(&ok);
  return ok;
}

} // namespace

// ---- TManualPreviewPicture ----

TManualPreviewPicture::TManualPreviewPicture(QWidget *parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  // Lets the transparent pixels of the picture show the window behind it instead of a filled
  // background.
  setAttribute(Qt::WA_TranslucentBackground);
}

// The widget takes the size of the image, so one image pixel covers one widget pixel and mouse
// distances can be used directly as image shifts.
void TManualPreviewPicture::SetPicture(const QImage &image) {
  image_ = image;
  resize(image.size());
  update();
}

void TManualPreviewPicture::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  if (!image_.isNull())
    painter.drawImage(0, 0, image_);
}

// ---- TForm27 ----

TForm27::TForm27(QWidget *parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("Form27"));
  setWindowTitle(QStringLiteral(" Bild kombinieren manuell"));
  // Each showing gets a new window: hideEvent turns a mere hide() into a close, and this attribute
  // then deletes the object. Nothing may keep a pointer to the form beyond that.
  setAttribute(Qt::WA_DeleteOnClose);
  setMinimumSize(250, 250);

  Panel1 = new QWidget(this);
  auto *top = new QHBoxLayout(Panel1);
  RadioGroup1 = new QGroupBox(QStringLiteral("Bild"), Panel1);
  RadioButtons = new QButtonGroup(this);
  auto *methods = new QVBoxLayout(RadioGroup1);
  const char *const names[] = {"addieren", "subtrahieren", "verschieben"};
  for (int i = 0; i < 3; ++i) {
    auto *b = new QRadioButton(QString::fromUtf8(names[i]), RadioGroup1);
    // The ids 0, 1 and 2 are cast to TManualMethod in ReadParams, so the order of the names must
    // match that enumeration.
    RadioButtons->addButton(b, i);
    methods->addWidget(b);
  }
  RadioButtons->button(0)->setChecked(true);
  top->addWidget(RadioGroup1);

  auto *fields = new QGridLayout;
  const auto edit = [this](const char *text) {
    auto *e = new QLineEdit(QString::fromLatin1(text), Panel1);
    e->setFixedWidth(56);
    return e;
  };
  Edit1 = edit("0");
  Edit2 = edit("0");
  Edit3 = edit("0.0");
  Edit4 = edit("0.0");
  Edit5 = edit("100");
  // The handlers use only the direction of a click and step the number in the text field, so typed
  // values and arrow steps never drift apart.
  UpDown2 = new TUpDownArrows(-10000, 10000, 0, Panel1);
  UpDown1 = new TUpDownArrows(-10000, 10000, 0, Panel1);
  UpDown3 = new TUpDownArrows(-10000, 10000, 0, Panel1);
  UpDown4 = new TUpDownArrows(-10000, 10000, 0, Panel1);
  UpDown5 = new TUpDownArrows(-10000, 10000, 0, Panel1);
  fields->addWidget(new QLabel(QStringLiteral("x:"), Panel1), 0, 0);
  fields->addWidget(Edit1, 0, 1);
  fields->addWidget(UpDown2, 0, 2);
  fields->addWidget(Edit3, 0, 3);
  fields->addWidget(UpDown3, 0, 4);
  fields->addWidget(new QLabel(QStringLiteral("y:"), Panel1), 1, 0);
  fields->addWidget(Edit2, 1, 1);
  fields->addWidget(UpDown1, 1, 2);
  fields->addWidget(Edit4, 1, 3);
  fields->addWidget(UpDown4, 1, 4);
  Label5 = new QLabel(QStringLiteral("Gewichtung 2.Bild:"), Panel1);
  fields->addWidget(Label5, 2, 0, 1, 2);
  fields->addWidget(Edit5, 2, 3);
  fields->addWidget(UpDown5, 2, 4);
  top->addLayout(fields);

  auto *right = new QVBoxLayout;
  CheckBox1 = new QCheckBox(QStringLiteral("Anzeige-Kontrast erhöhen"), Panel1);
  Button1 = new QPushButton(QStringLiteral("Ok"), Panel1);
  Button2 = new QPushButton(QStringLiteral("Abbruch"), Panel1);
  Button3 = new QPushButton(QStringLiteral("Reset"), Panel1);
  right->addWidget(CheckBox1);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  buttons->addWidget(Button3);
  right->addLayout(buttons);
  top->addLayout(right);
  top->addStretch(1);

  // Not part of a layout: PlacePreview sets its position and a left drag moves it freely. Its
  // mouse events reach the form through eventFilter.
  Image1 = new TManualPreviewPicture(this);
  Image1->installEventFilter(this);

  Panel2 = new QWidget(this);
  auto *bottom = new QHBoxLayout(Panel2);
  bottom->setContentsMargins(2, 0, 0, 0);
  Panel2Caption = new QLabel(QString::fromUtf8(GripCaption), Panel2);
  Image2 = new QSizeGrip(Panel2);
  bottom->addWidget(Panel2Caption, 1);
  bottom->addWidget(Image2, 0, Qt::AlignBottom | Qt::AlignRight);

  // textChanged fires for setText as well as for typing, so each programmatic change of a field
  // draws too. Code that changes several fields switches ManualPreviewEnabled off meanwhile to get
  // a single drawing.
  const auto preview = [this] { RunGuarded([this] { UpdateManualCombinePreview(); }); };
  for (QLineEdit *e : {Edit1, Edit2, Edit3, Edit4, Edit5})
    connect(e, &QLineEdit::textChanged, this, preview);
  connect(RadioButtons, &QButtonGroup::idClicked, this, preview);
  connect(CheckBox1, &QCheckBox::toggled, this, preview);
  connect(UpDown1, &TUpDownArrows::clicked, this, [this](bool up) { RunGuarded([this, up] { UpDown1Click(up); }); });
  connect(UpDown2, &TUpDownArrows::clicked, this, [this](bool up) { RunGuarded([this, up] { UpDown2Click(up); }); });
  connect(UpDown3, &TUpDownArrows::clicked, this,
          [this](bool up) { RunGuarded([this, up] { TenthClick(Edit3, up); }); });
  connect(UpDown4, &TUpDownArrows::clicked, this,
          [this](bool up) { RunGuarded([this, up] { TenthClick(Edit4, up); }); });
  connect(UpDown5, &TUpDownArrows::clicked, this, [this](bool up) { RunGuarded([this, up] { UpDown5Click(up); }); });
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  // Hiding is enough to cancel: hideEvent releases the images through FormHide and closes the
  // window.
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { hide(); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button3Click(); }); });
  resize(640, 520);
}

// All five fields are parsed before params is touched, so a false return leaves it unchanged.
bool TForm27::ReadParams(TManualCombineParams &params) const {
  int wholeX = 0, wholeY = 0;
  double tenthX = 0, tenthY = 0, weight = 0;
  if (!ParseWhole(Edit1->text(), wholeX) || !ParseWhole(Edit2->text(), wholeY) || !ParseNumber(Edit3->text(), tenthX) ||
      !ParseNumber(Edit4->text(), tenthY) || !ParseNumber(Edit5->text(), weight))
    return false;
  // checkedId is -1 when no button is checked; the clamp turns that into the first method.
  params.Method = static_cast<TManualMethod>(std::clamp(RadioButtons->checkedId(), 0, 2));
  // Whole and fractional part are added with their own signs: "3" and "-0.5" give a shift of 2.5,
  // "-3" and "0.5" give -2.5.
  params.Dx = wholeX + tenthX;
  params.Dy = wholeY + tenthY;
  // The field holds percent, the engine gets a factor: "100" becomes 1.0 and "50" becomes 0.5.
  params.Weight = weight / 100.0;
  params.MoreContrast = CheckBox1->isChecked();
  return true;
}

// The window without its two panels. With a window of 640 x 520 and panels of 90 and 20 this is
// 640 x 410; the lower limit of 4 keeps the size positive when the panels fill the window.
QSize TForm27::PreviewSize() const {
  return {std::max(width(), 4), std::max(height() - Panel1->height() - Panel2->height(), 4)};
}

void TForm27::UpdateManualCombinePreview() {
  if (!ManualPreviewEnabled || !isVisible())
    return;
  TManualCombineParams params;
  if (!ReadParams(params))
    return; // typed halfway: drawn again once the field parses
  ScopedCursor busy;
  const QSize size = PreviewSize();
  const std::vector<std::uint8_t> bgr = ManualCombinePreview(params, size.width(), size.height());
  // No pixels from the engine: the previous picture stays.
  if (bgr.empty())
    return;
  QImage image(size, QImage::Format_ARGB32);
  for (int y = 0; y < size.height(); ++y) {
    auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
    // The engine's rows are packed, three bytes per pixel in the order blue, green, red, without
    // padding. At a width of 640 row 2 starts at byte 3840. The QImage rows are reached through
    // scanLine instead.
    const std::uint8_t *in = bgr.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(size.width()) * 3;
    for (int x = 0; x < size.width(); ++x) {
      const int b = in[3 * x], g = in[3 * x + 1], r = in[3 * x + 2];
      // Only a pixel with all three channels at 0 becomes transparent; 0, 0, 1 is drawn opaque.
      line[x] = (r | g | b) == 0 ? qRgba(0, 0, 0, 0) : qRgb(r, g, b);
    }
  }
  Image1->SetPicture(image);
  Image1->show();
}

// Steps the vertical field. The new text triggers textChanged, which draws the preview, so no
// drawing is called here; the same holds for the other arrow handlers.
void TForm27::UpDown1Click(bool up) {
  int v = 0;
  ParseWhole(Edit2->text(), v);
  Edit2->setText(QString::number(v + (up ? 1 : -1)));
}

void TForm27::UpDown2Click(bool up) {
  int v = 0;
  ParseWhole(Edit1->text(), v);
  Edit1->setText(QString::number(std::clamp(v + (up ? 1 : -1), -10000, 10000)));
}

void TForm27::TenthClick(QLineEdit *edit, bool up) {
  double v = 0;
  ParseNumber(edit->text(), v);
  // Written with two decimals and a point, which ParseNumber reads back whatever separator was
  // typed before.
  edit->setText(QString::number(ManualTenthStep(v, up ? 0.1 : -0.1), 'f', 2));
}

void TForm27::UpDown5Click(bool up) {
  double a = 100;
  if (!ParseNumber(Edit5->text(), a))
    a = 100;
  // The clamp comes before the cast because converting a double outside the range of int is
  // undefined. Fractions are cut off: 99.7 counts as 99.
  const int current = static_cast<int>(std::trunc(std::clamp(a, -1e6, 1e6)));
  const int step = ManualWeightStep(current);
  // The step depends on the current weight; the result stays within 0 and 10000 percent.
  Edit5->setText(QString::number(up ? std::min(current + step, 10000) : std::max(current - step, 0)));
}

// Global coordinates are used throughout the drag because Image1 itself moves under the pointer,
// which would falsify positions relative to it.
void TForm27::Image1MouseDown(QPoint global) {
  downAt_ = global;
}

// Moves only the finished picture, without calculating a new one. The offset is taken from the
// press position, not from the last move, so no rounding or lost event adds up.
void TForm27::Image1MouseMove(QPoint global) {
  Image1->move(global.x() - downAt_.x(), Panel1->height() + global.y() - downAt_.y());
}

void TForm27::Image1MouseUp(Qt::MouseButton button, QPoint global) {
  // The widget goes back to its place first; from here on the drag distance lives in the scroll
  // values or in the fields, and would otherwise count twice.
  PlacePreview();
  const int dx = global.x() - downAt_.x(), dy = global.y() - downAt_.y();
  if (button == Qt::LeftButton) {
    ManualScrollX += dx;
    // Screen y grows downwards, the scroll value and the vertical shift grow upwards, hence the
    // minus here and for Edit2 below.
    ManualScrollY -= dy;
    UpdateManualCombinePreview();
  } else if (button == Qt::RightButton) {
    int x = 0, y = 0;
    ParseWhole(Edit1->text(), x);
    ParseWhole(Edit2->text(), y);
    if (dx != 0) {
      // For a drag of 12 right and 5 up from 0, 0, Edit1 becomes "12" without drawing, then Edit2
      // becomes "5" and draws once. With dy at 0 the change of Edit1 has to draw itself, so the
      // preview stays enabled.
      ManualPreviewEnabled = dy == 0; // one drawing for both changes
      Edit1->setText(QString::number(x + dx));
      ProcessPendingEvents();
    }
    ManualPreviewEnabled = true;
    if (dy != 0)
      Edit2->setText(QString::number(y - dy));
    Image1->show();
  }
}

void TForm27::Button1Click() {
  // Hides the window on every way out, early returns included. It must happen after the combining,
  // because hiding runs FormHide, which resets the slots and the manual combining state.
  struct THide {
    TForm27 *form;
    ~THide() { form->hide(); }
  } hideAtEnd{this};
  TManualCombineParams params;
  if (!ReadParams(params) || !IsUsedSlot(ManualFirstSlot))
    return;
  FocusSlotWindow(ManualFirstSlot);
  if (!DuplicateSlot(ManualFirstSlot))
    return;
  // DuplicateSlot leaves the number of the copy in this global; the local keeps it for the two
  // calls below.
  const int result = ResultSlot;
  CopyHeader(ManualFirstSlot, result);
  const std::string weight =
      CaptionWithoutAmpersand(Label5->text()).toStdString() + " " + Edit5->text().trimmed().toStdString();
  ManualCombineResult(params, result, weight);
}

void TForm27::Button3Click() {
  // Without this each of the five setText calls could draw a preview of a half reset state. The
  // method and the contrast box keep their settings.
  ManualPreviewEnabled = false;
  Edit1->setText(QStringLiteral("0"));
  Edit2->setText(QStringLiteral("0"));
  Edit3->setText(QStringLiteral("0.0"));
  Edit4->setText(QStringLiteral("0.0"));
  Edit5->setText(QStringLiteral("100"));
  PlacePreview();
  CentreView();
  ManualPreviewEnabled = true;
  for (TUpDownArrows *u : {UpDown1, UpDown2, UpDown3, UpDown4, UpDown5})
    u->SetPosition(0);
  UpdateManualCombinePreview();
}

void TForm27::CentreView() {
  if (!IsUsedSlot(ManualFirstSlot))
    return;
  const FIT &first = SlotImage[static_cast<std::size_t>(ManualFirstSlot)];
  // Half the difference between window and image: a window 640 wide and an image 1000 wide give
  // -180, so equal parts are cut off left and right.
  ManualScrollX = (width() - first.Width) / 2;
  // Uses the height of Panel1, so the panels must be laid out before. Image 1000, panel 90 and
  // window 520 give (1000 + 90 - 520) / 2 = 285.
  ManualScrollY = (first.Height + Panel1->height() - height()) / 2;
}

void TForm27::PlacePreview() {
  Image1->move(0, Panel1->height());
}

void TForm27::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, such as restoring a minimised window; they
  // must not reset the scroll position.
  if (!event->spontaneous())
    RunGuarded([this] { FormShow(); });
}

void TForm27::FormShow() {
  closing_ = false;
  if (ConsumeFirstShow(FormNumber) && LangActive) {
    if (TMainForm *main = MainForm())
      if (auto *item = main->findChild<QAction *>(QStringLiteral("BildaddierenmitmanuellerVerschiebung1")))
        setWindowTitle(CaptionWithoutAmpersand(item->text()));
    RadioButtons->button(0)->setText(DisplayText(GetLangText(2077, "addieren")));
    RadioButtons->button(1)->setText(DisplayText(GetLangText(2333, "subtrahieren")));
    RadioButtons->button(2)->setText(DisplayText(GetLangText(2589, "verschieben")));
    TranslateFormByTags(this);
  }
  // The null event means layout only, without base class and drawing. It runs after the
  // translation, since new captions change the size hints, and before CentreView, which needs the
  // panel height.
  resizeEvent(nullptr);
  ManualPreviewEnabled = true;
  CentreView();
  UpdateManualCombinePreview();
}

void TForm27::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  if (event->spontaneous())
    return;
  RunGuarded([this] { FormHide(); });
  // After a plain hide() the window still has to be closed to be deleted. When close() caused the
  // hiding, closeEvent has set closing_ already and a second close is avoided.
  if (!closing_) {
    closing_ = true;
    close();
  }
}

void TForm27::FormHide() {
  ManualPreviewEnabled = false;
  // The two slots are named again for releasing the lock and cleared only afterwards.
  // ResetManualCombine comes last because the manual slot numbers are still read here.
  ResultSlot = ManualFirstSlot;
  SourceSlot = ManualSecondSlot;
  SetBusyLock(false);
  ResultSlot = SourceSlot = -1;
  ResetManualCombine();
}

void TForm27::closeEvent(QCloseEvent *event) {
  closing_ = true;
  QWidget::closeEvent(event);
}

void TForm27::resizeEvent(QResizeEvent *event) {
  if (event)
    QWidget::resizeEvent(event);
  const int h1 = Panel1->sizeHint().height(), h2 = Panel2->sizeHint().height();
  Panel1->setGeometry(0, 0, width(), h1);
  Panel2->setGeometry(0, height() - h2, width(), h2);
  PlacePreview();
  // The null call from FormShow draws nothing here; FormShow draws itself once the view is
  // centred.
  if (event && isVisible())
    RunGuarded([this] { UpdateManualCombinePreview(); });
}

bool TForm27::eventFilter(QObject *watched, QEvent *event) {
  if (watched != Image1)
    return QWidget::eventFilter(watched, event);
  switch (event->type()) {
  case QEvent::MouseButtonPress: {
    auto *e = static_cast<QMouseEvent *>(event);
    RunGuarded([this, e] { Image1MouseDown(e->globalPosition().toPoint()); });
    return true;
  }
  case QEvent::MouseMove: {
    auto *e = static_cast<QMouseEvent *>(event);
    // Only the left button drags the picture along. With the right button the shift is applied at
    // release, in Image1MouseUp.
    if (e->buttons() & Qt::LeftButton)
      RunGuarded([this, e] { Image1MouseMove(e->globalPosition().toPoint()); });
    return true;
  }
  case QEvent::MouseButtonRelease: {
    auto *e = static_cast<QMouseEvent *>(event);
    RunGuarded([this, e] { Image1MouseUp(e->button(), e->globalPosition().toPoint()); });
    return true;
  }
  default:
    return QWidget::eventFilter(watched, event);
  }
}

void InstallManualCombineWindow(TMainForm &) {
  RegisterToolForm(
      FormNumber, [] { return static_cast<QWidget *>(new TForm27(MainForm())); }, false);
  // Holds the id of the registered handler, 0 for none. A repeated call replaces the handler, so
  // one change is not drawn twice.
  static int dependentId = 0;
  if (dependentId != 0)
    RemoveDependentViewsHandler(dependentId);
  // The handler looks the window up at each call instead of capturing it, because the window is
  // deleted on closing.
  dependentId = AddDependentViewsHandler([](int) {
    if (TForm27 *form = VisibleManualWindow())
      form->UpdateManualCombinePreview();
  });
}

} // namespace quenlith
