// TForm6, the 1-D and 2-D frequency filter.
#include "ui/frequency/FrequencyFilterDialog.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/Raster.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/OwnControls.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/MainMenus.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/LivePreviewDialogs.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/PictureWidget.h"
#include "ui/frame/RasterImage.h"

#include <QAction>
#include <QActionGroup>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSizeGrip>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <tuple>

namespace quenlith {

namespace {

constexpr int FormNumber = 6;
const std::string QfgFilter = "Quenlith Frequenzgang|*.qfg";
// The main window's ".qfg" open dialog remembers the last file.
QString g_lastQfgName;
QString g_caption1D = QStringLiteral("&1D Frequenzfilter");
QString g_caption2D = QStringLiteral("&2D Frequenzfilter");

// "FFTKurve beibehalten": the curve of the last showing as gains, with its mode and length.
struct TKeptCurve {
  // One factor per bin of the curve. Its size doubles as the stored curve length, which showEvent
  // compares with the length of the new spectrum before using the factors.
  std::vector<double> Gains;
  bool TwoD = false;
};
// Filled by Finish on Ok and on cancel alike and read back in showEvent, so it outlives the dialog
// that drew the curve.
TKeptCurve g_kept;

QString Text(std::uint32_t id, const char *german) {
  return DisplayText(GetLangText(id, german));
}

std::string S(const QString &text) {
  return text.toStdString();
}

// Builds a captioned box of radio buttons and hands the button group back through the reference.
// The ids count from 0 in the order of the items, so checkedId() elsewhere is simply the item's
// position; reordering a list changes what the comparisons with 0 and 1 mean. "checked" has to be
// a valid position, because button() gives null for an unknown id.
QGroupBox *RadioGroup(QWidget *parent, const QString &caption, const char *name, QButtonGroup *&group,
                      std::initializer_list<const char *> items, int checked) {
  auto *box = new QGroupBox(caption, parent);
  box->setObjectName(QString::fromLatin1(name));
  auto *layout = new QVBoxLayout(box);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->setSpacing(0);
  group = new QButtonGroup(box);
  int id = 0;
  for (const char *item : items) {
    auto *b = new QRadioButton(QString::fromUtf8(item), box);
    group->addButton(b, id++);
    layout->addWidget(b);
  }
  group->button(checked)->setChecked(true);
  return box;
}

} // namespace

// ---- The graph picture ----

QImage RenderFrequencyGraph(const TGraphView &view) {
  const TFrequencyCurves &c = FrequencyCurves;
  const TGraphGeometry g = GraphGeometry(view, c.CurveLength);
  // At least 1 by 1 pixel, since a QPainter cannot paint on a null image and a scroll box squeezed
  // to nothing could give zero here.
  QImage picture(std::max(g.Width, 1), std::max(g.Height, 1), QImage::Format_RGB32);
  picture.fill(Qt::black);
  // Without a measured spectrum the picture stays plain black, and the grid and curve helpers are
  // not asked about a curve of length zero.
  if (c.CurveLength <= 0)
    return picture;
  QPainter p(&picture);
  const QColor dark(0, 80, 0);
  QFont font = p.font();
  font.setPixelSize(10);
  p.setFont(font);
  p.setPen(QPen(dark, 1, Qt::DotLine));
  const int width = picture.width(), height = picture.height();
  // Kept in a variable because it is walked twice: the lines go under the horizontal grid, their
  // labels are written after it.
  const std::vector<TGridLine> vertical = VerticalGridLines(width);
  for (const TGridLine &line : vertical)
    p.drawLine(line.Position, 0, line.Position, height - 3);
  for (const TGridLine &line : HorizontalGridLines(view, c.CurveLength)) {
    p.drawLine(0, line.Position, width - 1, line.Position);
    // drawText takes the baseline, not the top. With a 10 pixel font, the offset 4 + 10 puts the
    // label about 4 pixels below its line.
    p.drawText(2, line.Position + 4 + 10, QString::fromStdString(line.Label));
  }
  for (const TGridLine &line : vertical)
    p.drawText(line.Position + 1, height - 15 + 10, QString::fromStdString(line.Label));
  p.setPen(QPen(QColor(0, 255, 0), 1, Qt::SolidLine));
  p.drawText(3, height - 15 + 10, QStringLiteral("f->"));
  // Both curves go through the same view, so they share one scale and can be compared pixel by
  // pixel.
  const auto polyline = [&](const std::vector<double> &curve, const QColor &colour) {
    const std::vector<TGraphPoint> points = CurvePolyline(curve, view);
    QPolygon polygon(static_cast<int>(points.size()));
    for (std::size_t i = 0; i < points.size(); ++i)
      polygon.setPoint(static_cast<int>(i), points[i].X, points[i].Y);
    p.setPen(QPen(colour, 1, Qt::SolidLine));
    p.drawPolyline(polygon);
  };
  // The red target curve goes first and the white spectrum over it. Where the two coincide just
  // white is seen, so red shows exactly where the user has changed something.
  polyline(c.TargetCurve, Qt::red);
  polyline(c.RefSpectrum, Qt::white);
  return picture;
}

TFrequencyGraphImage::TFrequencyGraphImage(TForm6 &form, QWidget *parent) : QWidget(parent), form_(form) {
  setObjectName(QStringLiteral("Image1"));
  // Qt does not clear the background under this widget. That works because SetPicture fixes the
  // widget to the size of the picture, so paintEvent covers every pixel.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Takes over a newly rendered graph and drops the rubber band with it: two equal end points mean
// "no band" to paintEvent. The fixed size also gives the surrounding scroll area its scroll range.
void TFrequencyGraphImage::SetPicture(const QImage &picture) {
  picture_ = picture;
  bandFrom_ = bandTo_ = QPoint();
  setFixedSize(picture.size());
  update();
}

// Stores the band without touching the picture, so dragging a line costs a repaint and no new
// rendering of the curves.
void TFrequencyGraphImage::SetRubberBand(QPoint a, QPoint b) {
  bandFrom_ = a;
  bandTo_ = b;
  update();
}

void TFrequencyGraphImage::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.drawImage(0, 0, picture_);
  if (bandFrom_ != bandTo_) {
    p.setPen(QPen(Qt::red, 1));
    p.drawLine(bandFrom_, bandTo_);
  }
}

void TFrequencyGraphImage::mousePressEvent(QMouseEvent *event) {
  RunGuarded(
      [&] { form_.GraphMouseDown(event->button(), event->position().toPoint(), event->globalPosition().toPoint()); });
}

void TFrequencyGraphImage::mouseMoveEvent(QMouseEvent *event) {
  RunGuarded([&] { form_.GraphMouseMove(event->position().toPoint()); });
}

void TFrequencyGraphImage::mouseReleaseEvent(QMouseEvent *event) {
  RunGuarded([&] { form_.GraphMouseUp(event->button(), event->position().toPoint()); });
}

// ---- Knobs ----

TKnobBox::TKnobBox(TForm6 &form, TKnob knob, QWidget *parent) : QWidget(parent), form_(form), knob_(knob) {
  // Fits the drawing in paintEvent, whose circle spans pixels 1 to 22 and so leaves a rim of one
  // pixel.
  setFixedSize(24, 24);
  setCursor(Qt::PointingHandCursor);
}

void TKnobBox::SetAngle(double angle) {
  angle_ = angle;
  update();
}

void TKnobBox::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Button));
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QPen(palette().color(QPalette::ButtonText), 2));
  p.setBrush(palette().color(QPalette::Highlight));
  p.drawEllipse(QRect(QPoint(1, 1), QPoint(22, 22)));
  TGraphPoint outer, inner;
  KnobIndicator(angle_, outer, inner);
  p.drawLine(outer.X, outer.Y, inner.X, inner.Y);
}

// Begins a turn with two remembered points. anchor_ stays where the button went down until the
// turn ends, while reference_ is the point the next movement is measured from. The pointer is
// hidden because TurnTo keeps putting it back.
void TKnobBox::StartTurn(QPoint global) {
  turning_ = true;
  anchor_ = reference_ = global;
  setCursor(Qt::BlankCursor);
}

// Turns a pointer movement into a new text in the knob's field. The knob holds no value of its
// own: the field is read, stepped and written back, and its textChanged signal then leads through
// EditChange to the new angle and, with "EQ:" on, to a new curve.
void TKnobBox::TurnTo(QPoint global) {
  if (!turning_)
    return;
  // Right and up count as positive, and screen y grows downwards, hence the swapped operands. From
  // a reference of (100, 100) to (103, 98) gives dx = 3 and dy = 2.
  const int dx = global.x() - reference_.x(), dy = reference_.y() - global.y();
  // The cursor goes back to where the turn began; where the pointer cannot be moved (some
  // window systems), the next move is measured from here.
  QCursor::setPos(anchor_);
  reference_ = QCursor::pos() == anchor_ ? anchor_ : global;
  // Putting the pointer back can itself cause a move event. It arrives with no distance to the
  // reference and must end here, or it would rewrite the field for nothing.
  if (dx == 0 && dy == 0)
    return;
  QLineEdit *edit = form_.KnobEdit(knob_);
  double value = 0;
  // A text that is no finite number cannot be stepped. It is replaced by the knob's default and
  // this movement is dropped; the next one counts from the default.
  if (!TryStrToFiniteAnySep(S(edit->text()), value, std::numeric_limits<double>::max())) {
    edit->setText(QString::fromStdString(KnobDefaultText(knob_)));
    return;
  }
  edit->setText(QString::fromStdString(KnobText(knob_, KnobStep(knob_, value, dx, dy, form_.AmplitudeScale()))));
}

// Called on release of the left button and also by TForm6::eventFilter, for a turn whose release
// did not reach the knob.
void TKnobBox::EndTurn() {
  turning_ = false;
  setCursor(Qt::PointingHandCursor);
}

void TKnobBox::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton)
    StartTurn(event->globalPosition().toPoint());
}

void TKnobBox::mouseMoveEvent(QMouseEvent *event) {
  if (event->buttons() & Qt::LeftButton)
    RunGuarded([&] { TurnTo(event->globalPosition().toPoint()); });
}

void TKnobBox::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton)
    EndTurn();
}

// ---- The dialog ----

TForm6::FileScript &TForm6::FileDialogScript() {
  // A function static, so all instances of the dialog share one script. ChooseFile hands it to
  // ChooseToolFile each time.
  static FileScript script;
  return script;
}

TForm6::TForm6(QWidget *parent) : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("Form6"));
  setWindowTitle(QStringLiteral(" 1D Frequenzfilter"));
  setMinimumSize(220, 200);
  resize(640, 380);
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(2, 2, 2, 2);
  auto *top = new QHBoxLayout;
  outer->addLayout(top, 1);

  ScrollBox1 = new QScrollArea(this);
  ScrollBox1->setObjectName(QStringLiteral("ScrollBox1"));
  ScrollBox1->setFrameShape(QFrame::NoFrame);
  ScrollBox1->setMinimumSize(60, 60);
  Image1 = new TFrequencyGraphImage(*this, ScrollBox1);
  ScrollBox1->setWidget(Image1);
  ScrollBox1->setWidgetResizable(false);
  top->addWidget(ScrollBox1, 1);

  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  // Needed so that moves without a pressed button reach eventFilter, which uses them to end a knob
  // turn that was left open.
  Panel1->setMouseTracking(true);
  Panel1->installEventFilter(this);
  auto *panel = new QVBoxLayout(Panel1);
  panel->setContentsMargins(2, 0, 2, 0);
  panel->setSpacing(2);
  RadioGroup2 =
      RadioGroup(Panel1, QStringLiteral("Berechnung"), "RadioGroup2", Calculation, {"Horizontal", "Hor.+Vert."}, 1);
  RadioGroup3 = RadioGroup(Panel1, QStringLiteral("Funktion"), "RadioGroup3", Function, {"Multipl.", "Additiv"}, 0);
  CheckBox1 = new QCheckBox(QStringLiteral("Helle Bereiche auslassen"), Panel1);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  RadioGroup1 = RadioGroup(Panel1, QStringLiteral("Linke Maustaste"), "RadioGroup1", MouseMode, {"Linie", "Punkt"}, 0);
  TrackBar1 = new QSlider(Qt::Horizontal, Panel1);
  TrackBar1->setObjectName(QStringLiteral("TrackBar1"));
  // The steps stand for 4 percent each, so the range 0 to 25 covers 0 to 100 percent and the start
  // value 10 matches the label's "40%".
  TrackBar1->setRange(0, 25);
  TrackBar1->setValue(10);
  Label5 = new QLabel(QStringLiteral("40% Punktbreite"), Panel1);
  Label5->setObjectName(QStringLiteral("Label5"));
  for (QWidget *w :
       {static_cast<QWidget *>(RadioGroup2), static_cast<QWidget *>(RadioGroup3), static_cast<QWidget *>(CheckBox1),
        static_cast<QWidget *>(RadioGroup1), static_cast<QWidget *>(TrackBar1), static_cast<QWidget *>(Label5)})
    panel->addWidget(w);

  auto *eq = new QHBoxLayout;
  CheckBox2 = new QCheckBox(QStringLiteral("EQ:"), Panel1);
  CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
  eq->addWidget(CheckBox2);
  // Position 0, "Band", is the case RadioGroup5Click treats apart: it works with an amplitude, the
  // other two with a slope in dB per octave.
  RadioGroup5 = RadioGroup(Panel1, QStringLiteral("Pass:"), "RadioGroup5", PassType, {"Band", "Tief", "invTief"}, 1);
  eq->addWidget(RadioGroup5);
  panel->addLayout(eq);

  auto *knobs = new QGridLayout;
  knobs->setSpacing(2);
  knobs->setHorizontalSpacing(8); // the three captions stand apart
  Label2 = new QLabel(QStringLiteral("Frequenz"), Panel1);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label3 = new QLabel(QStringLiteral("dB/Oktave"), Panel1);
  Label3->setObjectName(QStringLiteral("Label3"));
  Label4 = new QLabel(QString::fromUtf8("Güte"), Panel1);
  Label4->setObjectName(QStringLiteral("Label4"));
  // These three texts suit the checked "Tief" and its slope scale. RadioGroup5Click writes the
  // same values for the last two fields when it returns to that scale.
  Edit1 = new QLineEdit(QStringLiteral("0.50"), Panel1);
  Edit2 = new QLineEdit(QStringLiteral("20.0"), Panel1);
  Edit3 = new QLineEdit(QStringLiteral("0.70"), Panel1);
  PaintBox1 = new TKnobBox(*this, TKnob::Frequency, Panel1);
  PaintBox2 = new TKnobBox(*this, TKnob::Gain, Panel1);
  PaintBox3 = new TKnobBox(*this, TKnob::Quality, Panel1);
  int column = 0;
  for (auto [label, edit, knob] : {std::tuple{Label2, Edit1, PaintBox1}, std::tuple{Label3, Edit2, PaintBox2},
                                   std::tuple{Label4, Edit3, PaintBox3}}) {
    edit->setObjectName(QStringLiteral("Edit%1").arg(column + 1));
    edit->setMaximumWidth(48);
    // "nan" or "inf" cannot be typed; a text that is no number shows that it is ignored.
    AcceptFiniteNumbersOnly(edit);
    knob->setObjectName(QStringLiteral("PaintBox%1").arg(column + 1));
    knobs->addWidget(label, 0, column);
    knobs->addWidget(knob, 1, column, Qt::AlignHCenter);
    knobs->addWidget(edit, 2, column);
    ++column;
  }
  panel->addLayout(knobs);
  Button5 = new QPushButton(QString::fromUtf8("Übernehmen"), Panel1);
  Button5->setObjectName(QStringLiteral("Button5"));
  panel->addWidget(Button5);
  auto *files = new QHBoxLayout;
  OpenBtn = new QToolButton(Panel1);
  OpenBtn->setObjectName(QStringLiteral("OpenBtn"));
  OpenBtn->setText(QStringLiteral("Öffnen"));
  OpenBtn->setToolTip(QString::fromUtf8("Frequenzänderung öffnen"));
  SaveBtn = new QToolButton(Panel1);
  SaveBtn->setObjectName(QStringLiteral("SaveBtn"));
  SaveBtn->setText(QStringLiteral("Speichern"));
  SaveBtn->setToolTip(QString::fromUtf8("Frequenzänderung speichern"));
  files->addWidget(OpenBtn);
  files->addWidget(SaveBtn);
  panel->addLayout(files);
  panel->addStretch(1);
  top->addWidget(Panel1);

  // The help line has a row of its own above the buttons (beside them it ran under
  // "&Berechnen" in a narrow window), wrapped when the window is narrow.
  Label1 = new QLabel(QStringLiteral("(Linke Maustaste: zeichnen, rechte Taste: Skalierungen)"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  outer->addWidget(Label1);
  auto *bottom = new QHBoxLayout;
  bottom->addStretch(1);
  Button3 = new QPushButton(QStringLiteral("&Berechnen"), this);
  Button3->setObjectName(QStringLiteral("Button3"));
  Button4 = new QPushButton(QStringLiteral("&Reset"), this);
  Button4->setObjectName(QStringLiteral("Button4"));
  Button4->setToolTip(QString::fromUtf8("Veränderungen rückgängig machen"));
  Button2 = new QPushButton(QStringLiteral("&Ok"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button1 = new QPushButton(QStringLiteral("&Abbrechen"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  // In a QDialog a push button is an auto default otherwise, and Enter in one of the number fields
  // would click it. Button5 is in the list just for this; it already has its place in the side
  // panel.
  for (QPushButton *b : {Button5, Button3, Button4, Button2, Button1}) {
    b->setAutoDefault(false);
    if (b != Button5)
      bottom->addWidget(b);
  }
  bottom->addWidget(new QSizeGrip(this), 0, Qt::AlignBottom | Qt::AlignRight);
  outer->addLayout(bottom);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  const auto item = [this](const char *caption, const char *name) {
    QAction *a = PopupMenu1->addAction(QString::fromUtf8(caption));
    a->setObjectName(QString::fromLatin1(name));
    a->setCheckable(true);
    return a;
  };
  FullWidth = item("Grafikbreite maximal", "Grafikbreitemaximal1");
  FitWidth = item("Grafikbreite auf Fenstergröße skaliert", "GrafikbreiteaufFenstergroesseskaliert1");
  PopupMenu1->addSeparator();
  Scale120 = item("Amplitude 0 -> 120 dB", "Amplitude0120dB1");
  Scale240 = item("Amplitude 0 -> 240 dB", "Amplitude0240dB1");
  PopupMenu1->addSeparator();
  KeepShape = item("Bei gezeichneten Linien die Kurvenform übernehmen", "Kurvenformuebernehmen1");
  DropShape = item("Die Kurvenform nicht übernehmen", "Kurvenformnichtuebernehmen1");
  PopupMenu1->addSeparator();
  GraphImage = PopupMenu1->addAction(QStringLiteral("Bild von der Grafik machen"));
  GraphImage->setObjectName(QStringLiteral("BildvonderGrafikmachen1"));
  // An action group is exclusive by default, so of each pair exactly one entry stays checked once
  // one has been chosen. View can therefore ask FullWidth alone.
  for (auto [a, b] : {std::pair{FullWidth, FitWidth}, std::pair{Scale120, Scale240}, std::pair{KeepShape, DropShape}}) {
    auto *group = new QActionGroup(this);
    group->addAction(a);
    group->addAction(b);
  }
  // setChecked emits toggled but not triggered, so these starting states draw nothing and leave
  // GraphDbScale and KeepCurveShape as they are.
  FitWidth->setChecked(true);
  Scale120->setChecked(true);
  DropShape->setChecked(true);
  const auto redraw = [this] { RunGuarded([this] { DrawFrequencyGraph(); }); };
  connect(FullWidth, &QAction::triggered, this, redraw);
  connect(FitWidth, &QAction::triggered, this, redraw);
  connect(Scale120, &QAction::triggered, this,
          [this] { RunGuarded([this] { GraphDbScale = 1, DrawFrequencyGraph(); }); });
  connect(Scale240, &QAction::triggered, this,
          [this] { RunGuarded([this] { GraphDbScale = 2, DrawFrequencyGraph(); }); });
  connect(KeepShape, &QAction::triggered, this, [this] { KeepCurveShape = true; });
  connect(DropShape, &QAction::triggered, this, [this] { KeepCurveShape = false; });
  // The ticks are taken from KeepCurveShape every time the menu opens, so the flag decides and not
  // the last state of the menu entries.
  connect(PopupMenu1, &QMenu::aboutToShow, this, [this] {
    KeepShape->setChecked(KeepCurveShape);
    DropShape->setChecked(!KeepCurveShape);
  });
  connect(GraphImage, &QAction::triggered, this, [this] { RunGuarded([this] { MakeImageOfGraph(); }); });

  // Wraps a handler so that it is skipped while suppress_ is set. The flag is tested when the
  // signal arrives, not when it is connected, so code that sets a control itself can raise it for
  // a moment and keep the handler from running.
  const auto guarded = [this](void (TForm6::*handler)()) {
    return [this, handler] {
      if (!suppress_)
        RunGuarded([this, handler] { (this->*handler)(); });
    };
  };
  connect(Button1, &QPushButton::clicked, this, guarded(&TForm6::Button1Click));
  connect(Button2, &QPushButton::clicked, this, guarded(&TForm6::Button2Click));
  connect(Button3, &QPushButton::clicked, this, guarded(&TForm6::Button3Click));
  connect(Button4, &QPushButton::clicked, this, guarded(&TForm6::Button4Click));
  connect(Button5, &QPushButton::clicked, this, guarded(&TForm6::Button5Click));
  // toggled also fires when code changes the box, so such changes need suppress_ unless the
  // handler is meant to run. The idClicked signals below fire for clicks of the user only.
  connect(CheckBox1, &QCheckBox::toggled, this, guarded(&TForm6::CheckBox1Click));
  connect(CheckBox2, &QCheckBox::toggled, this, guarded(&TForm6::CheckBox2Click));
  connect(Calculation, &QButtonGroup::idClicked, this, guarded(&TForm6::RadioGroup2Click));
  connect(Function, &QButtonGroup::idClicked, this, guarded(&TForm6::RadioGroup3Click));
  connect(PassType, &QButtonGroup::idClicked, this, guarded(&TForm6::RadioGroup5Click));
  connect(TrackBar1, &QSlider::valueChanged, this, guarded(&TForm6::TrackBar1Change));
  connect(OpenBtn, &QToolButton::clicked, this, guarded(&TForm6::OpenBtnClick));
  connect(SaveBtn, &QToolButton::clicked, this, guarded(&TForm6::SaveBtnClick));
  // These bypass the suppress_ test of "guarded" on purpose of effect: EditChange has to repaint
  // the knob even then, and tests the flag itself before it calculates a curve.
  for (TKnob knob : {TKnob::Frequency, TKnob::Gain, TKnob::Quality})
    connect(KnobEdit(knob), &QLineEdit::textChanged, this,
            [this, knob] { RunGuarded([this, knob] { EditChange(knob); }); });
  // The fields got their texts before textChanged was connected, so the first angles are set by
  // hand.
  for (TKnob knob : {TKnob::Frequency, TKnob::Gain, TKnob::Quality})
    RepaintKnob(knob);
  // A disabled "&Berechnen" or "Übernehmen" says what frees it.
  for (QPushButton *b : {Button3, Button5})
    b->installEventFilter(this);
  UpdateButtonHints();

  RegisterLivePreviewDialog(FormNumber, this, [this](int mode) { ColourSpaceChanged(mode); });
}

QLineEdit *TForm6::KnobEdit(TKnob knob) const {
  return knob == TKnob::Frequency ? Edit1 : knob == TKnob::Gain ? Edit2 : Edit3;
}

// The caption of Label3 is itself the record of which scale the gain knob uses. Whoever changes
// that caption changes the scale, so it must be set before a knob is repainted.
bool TForm6::AmplitudeScale() const {
  return Label3->text() == AmplitudeCaption;
}

// Read afresh for every drawing and every mouse event, so that pixels are turned back into curve
// positions with the same size and scaling the picture was made with.
TGraphView TForm6::View() const {
  return TGraphView{ScrollBox1->width(), ScrollBox1->height(), !FullWidth->isChecked(), GraphDbScale};
}

// Gathers the controls for the measuring and filtering calls. Leaving out bright areas and the
// additive function are forced off in 2-D mode, whatever their hidden controls still say.
TFrequencyFilterOptions TForm6::Options() const {
  TFrequencyFilterOptions o;
  o.TwoD = TwoDMode;
  o.Margin = FilterMargin;
  o.LeaveOutBright = !TwoDMode && CheckBox1->isChecked();
  o.HorizontalAndVertical = Calculation->checkedId() == 1;
  o.Additive = !TwoDMode && Function->checkedId() == 1;
  return o;
}

TEqualizerFields TForm6::EqualizerFields() const {
  // checkedId() is -1 when nothing is checked; the limit turns that into 0. The number texts are
  // passed on unparsed.
  return TEqualizerFields{CheckBox2->isChecked(), std::max(PassType->checkedId(), 0), S(Edit1->text()),
                          S(Edit2->text()), S(Edit3->text())};
}

void TForm6::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // Qt can send further show events, for example after the window was hidden. The setup below must
  // run once, since it takes the busy lock and resets the controls.
  if (locked_ || finished_)
    return;
  // The pair of slots is remembered here, because the rest of the dialog works with its own copies
  // and Finish puts them back into the globals.
  source_ = SourceSlot;
  result_ = ResultSlot;
  if (FilterSlot < 1)
    FilterSlot = result_;
  const bool first = ConsumeFirstShow(FormNumber);
  setWindowTitle(
      CaptionWithoutAmpersand(TwoDMode ? Text(34341377, " 2D Frequenzfilter") : Text(17564161, " 1D Frequenzfilter")));
  AmplitudeCaption = QStringLiteral("Amplitude");
  if (LangActive && first) {
    TranslateFormByTags(this);
    static constexpr const char *PassItems[] = {"Band", "Tief", "invTief"};
    for (int i = 0; i < 3; ++i)
      PassType->button(i)->setText(Text(static_cast<std::uint32_t>(67854 + i * 65536), PassItems[i]));
    Label5->setText(QStringLiteral("%1% %2").arg(TrackBar1->value() * 4).arg(Text(1550, "Punktbreite")));
    OpenBtn->setToolTip(Text(3598, "Frequenzänderung öffnen"));
    SaveBtn->setToolTip(Text(3854, "Frequenzänderung speichern"));
    const std::uint32_t popupIds[] = {4110, 4366, 4622, 4878, 5134, 5390, 5646};
    QAction *popup[] = {FullWidth, FitWidth, Scale120, Scale240, KeepShape, DropShape, GraphImage};
    for (std::size_t i = 0; i < 7; ++i)
      popup[i]->setText(Text(popupIds[i], S(popup[i]->text()).c_str()));
    // An empty answer keeps the German word set above, so the caption cannot become blank.
    const std::string amplitude = GetLangText(133902, "");
    if (!amplitude.empty())
      AmplitudeCaption = DisplayText(amplitude);
  }
  SetBusyLock(true);
  locked_ = true;
  // Cancelling is the assumption until Ok says otherwise. Closing the window by its frame
  // therefore discards the result just like "Abbrechen".
  discard_ = true;
  // Taken after the translation, because RadioGroup5Click compares it with the text the label
  // really shows. Taken earlier it would hold the German caption and the comparison would fail in
  // another language.
  SlopeCaption = Label3->text();
  FilterMargin = FFTOuterMargin;
  Button3->setEnabled(false);
  Button5->setEnabled(false);
  drawing_ = false;
  // Without the flag, unchecking "EQ:" would run CheckBox2Click and calculate a curve before the
  // spectrum below has been measured.
  suppress_ = true;
  CheckBox2->setChecked(false);
  if (TwoDMode)
    Function->button(0)->setChecked(true);
  suppress_ = false;
  RadioGroup2->setVisible(!TwoDMode);
  RadioGroup3->setVisible(!TwoDMode);
  CheckBox1->setVisible(!TwoDMode);
  Label1->setVisible(TwoDMode);
  Label5->setVisible(TwoDMode);
  TrackBar1->setVisible(TwoDMode);
  // Must follow the visibility changes above, because the layout counts just the widgets that are
  // not hidden.
  FitToContents();
  UpdateButtonHints();
  {
    // The inner block ends the special cursor as soon as the measuring is done.
    const ScopedCursor cursor;
    ComputeFilterSpectrum(FilterSlot, Options());
  }
  // "FFTKurve beibehalten": the last curve's gains over the new spectrum.
  TFrequencyCurves &c = FrequencyCurves;
  // The kept gains fit only a spectrum of the same mode and the same number of bins; otherwise the
  // fresh curve is left as measured.
  if (KeepFrequencyCurve && g_kept.TwoD == TwoDMode && !g_kept.Gains.empty() &&
      g_kept.Gains.size() == static_cast<std::size_t>(c.CurveLength)) {
    // A gain is a factor on the new spectrum: a bin of 200 with a kept gain of 0.5 becomes a
    // target of 100.
    for (std::size_t k = 0; k < g_kept.Gains.size(); ++k)
      c.TargetCurve[k] = c.RefSpectrum[k] * g_kept.Gains[k];
    CommitTargetCurve();
    // The curve already differs from the plain spectrum, so the filter can be calculated without
    // any further change.
    Button3->setEnabled(true);
  }
  DrawFrequencyGraph();
}

// Measures the given slot with the current options and redraws. The controls must already have
// their new state, since Options reads them during the call.
void TForm6::MeasureAndDraw(int slot) {
  {
    const ScopedCursor cursor;
    ComputeFilterSpectrum(slot, Options());
  }
  DrawFrequencyGraph();
}

// Puts source pixels back into the result, for all planes or just for the channels being worked
// on. It does nothing when a slot is empty or when size or plane count differ, as the planes would
// not match then.
void TForm6::CopySourceBack(bool allPlanes) {
  if (!IsUsedSlot(source_) || !IsUsedSlot(result_))
    return;
  const FIT &src = SlotImage[static_cast<std::size_t>(source_)];
  const FIT &dst = SlotImage[static_cast<std::size_t>(result_)];
  if (src.Width != dst.Width || src.Height != dst.Height || src.PlaneCount != dst.PlaneCount)
    return;
  // Planes are numbered from 1, and no more than the first three are copied.
  const int count = std::min(3, src.PlaneCount);
  if (allPlanes) {
    for (int p = 1; p <= count; ++p)
      CopyPlane(source_, p, result_, p);
    return;
  }
  // NextWorkChannel moves p on itself, which is why the loop has no increment of its own.
  for (int p = FirstWorkChannel(result_); p <= count; NextWorkChannel(result_, p))
    CopyPlane(source_, p, result_, p);
}

// Brings the screen up to date after the pixels of the result changed. The histogram is computed
// before the image and the histogram window are refreshed.
void TForm6::ShowResult() {
  if (!IsUsedSlot(result_))
    return;
  ComputeHistogram(result_, false, true);
  RedrawImage(result_);
  RefreshHistogramWindow();
}

void TForm6::Button3Click() {
  // Stays locked after a success, since the result then matches the settings, until a control or
  // the curve changes. A failed calculation unlocks it again so that the user can retry.
  Button3->setEnabled(false);
  if (!IsUsedSlot(result_))
    return;
  bool ok = false;
  {
    const ScopedCursor cursor;
    ok = ComputeFrequencyFilter(source_, FilterSlot, Options());
  }
  if (!ok) {
    Button3->setEnabled(true);
    return;
  }
  ShowResult();
}

// Undoes curve and picture together: "EQ:" goes off without its handler, the curves return to the
// spectrum, and the work channels of the result are copied from the source again. The button is
// locked because nothing is left to calculate.
void TForm6::Button4Click() {
  suppress_ = true;
  CheckBox2->setChecked(false);
  suppress_ = false;
  Button5->setEnabled(false);
  ResetCurvesToSpectrum();
  DrawFrequencyGraph();
  CopySourceBack(false);
  Button3->setEnabled(false);
  ShowResult();
}

// Commits the red curve first and then switches "EQ:" off silently. If CheckBox2Click ran here, it
// would calculate the equalizer curve once more with the box off.
void TForm6::Button5Click() {
  CommitTargetCurve();
  suppress_ = true;
  CheckBox2->setChecked(false);
  suppress_ = false;
  Button5->setEnabled(false);
}

void TForm6::CheckBox1Click() {
  // Leaving out bright areas and "Hor.+Vert." exclude each other. Changing the radio button from
  // code sends no idClicked, so RadioGroup2Click does not run in return.
  if (CheckBox1->isChecked() && Calculation->checkedId() == 1)
    Calculation->button(0)->setChecked(true);
  suppress_ = true;
  CheckBox2->setChecked(false);
  suppress_ = false;
  Button3->setEnabled(true);
  MeasureAndDraw(source_);
  // The option changes what is measured, so an earlier result no longer belongs to the curve shown
  // and the source picture takes its place.
  CopySourceBack(true);
  ShowResult();
  Button3->setEnabled(false);
}

void TForm6::RadioGroup2Click() {
  // The other half of the exclusion. suppress_ is not set here, so CheckBox1Click runs inside this
  // call and ends by locking "Berechnen"; the line that unlocks it has to come afterwards.
  if (Calculation->checkedId() == 1 && CheckBox1->isChecked())
    CheckBox1->setChecked(false); // re-measures through its click
  Button3->setEnabled(true);
}

void TForm6::RadioGroup3Click() {
  Button3->setEnabled(true);
}

// Runs for switching on and off alike, because the state of the box is one of the fields passed to
// the calculation. Switching off does not lock "Übernehmen" again.
void TForm6::CheckBox2Click() {
  if (CheckBox2->isChecked())
    Button5->setEnabled(true);
  if (ComputeEqualizerCurve(EqualizerFields()))
    Button3->setEnabled(true);
  DrawFrequencyGraph();
}

void TForm6::RadioGroup5Click() {
  // Two fields may be rewritten below. Without the flag each of them would calculate a curve, the
  // first with one new and one old value.
  suppress_ = true;
  if (PassType->checkedId() == 0) {
    // The defaults are written only when the scale really changes. Going from "Tief" to "invTief"
    // keeps what the user has set.
    if (Label3->text() != AmplitudeCaption) {
      Label3->setText(AmplitudeCaption);
      Edit2->setText(QStringLiteral("-4.0"));
      Edit3->setText(QStringLiteral("2.0"));
    }
  } else if (Label3->text() != SlopeCaption) {
    Label3->setText(SlopeCaption);
    Edit2->setText(QStringLiteral("20.0"));
    Edit3->setText(QStringLiteral("0.70"));
  }
  suppress_ = false;
  // textChanged stays silent when the new text equals the old one. If the user had typed -4.0 as a
  // slope and then picks "Band", the text is the same but the scale is not, so the angle must be
  // set here.
  RepaintKnob(TKnob::Gain);
  RepaintKnob(TKnob::Quality);
  if (CheckBox2->isChecked() && ComputeEqualizerCurve(EqualizerFields()))
    Button3->setEnabled(true);
  DrawFrequencyGraph();
}

void TForm6::RepaintKnob(TKnob knob) {
  double value = 0;
  // While a text is half typed and no number, the knob keeps its last angle.
  if (!TryStrToFiniteAnySep(S(KnobEdit(knob)->text()), value, std::numeric_limits<double>::max()))
    return;
  TKnobBox *box = knob == TKnob::Frequency ? PaintBox1 : knob == TKnob::Gain ? PaintBox2 : PaintBox3;
  box->SetAngle(KnobAngle(knob, value, AmplitudeScale()));
}

// The knob follows the field at all times, but the curve is calculated only with "EQ:" on and
// outside a suppressed change.
void TForm6::EditChange(TKnob knob) {
  RepaintKnob(knob);
  if (suppress_ || !CheckBox2->isChecked())
    return;
  if (ComputeEqualizerCurve(EqualizerFields()))
    Button3->setEnabled(true);
  DrawFrequencyGraph();
}

void TForm6::TrackBar1Change() {
  Label5->setText(QStringLiteral("%1 % %2").arg(TrackBar1->value() * 4).arg(Text(1550, "Punktbreite")));
}

// Called through the live preview registration when the colour space changes. The spectrum is
// measured again from the source and the result restored, with all planes for mode 1 and the work
// channels otherwise. "Berechnen" is left open so the filter can be applied anew.
void TForm6::ColourSpaceChanged(int mode) {
  Button3->setEnabled(true);
  MeasureAndDraw(source_);
  CopySourceBack(mode == 1);
  if (IsUsedSlot(result_))
    RedrawImage(result_);
}

// ---- Graph ----

void TForm6::DrawFrequencyGraph() {
  Image1->SetPicture(RenderFrequencyGraph(View()));
}

void TForm6::GraphMouseDown(Qt::MouseButton button, QPoint at, QPoint global) {
  if (button == Qt::RightButton) {
    // The menu opens 16 pixels to the right of the pointer, so that it does not cover the spot
    // that was clicked.
    PopupMenu1->popup(global + QPoint(16, 0));
    return;
  }
  if (button != Qt::LeftButton)
    return;
  pressPoint_ = lastPoint_ = at;
  drawing_ = true;
  if (MouseMode->checkedId() == 1) {
    // The point width applies only where its slider is shown, that is in 2-D mode; in 1-D mode it
    // is 0.
    TCurveEditMode mode{true, TrackBar1->isVisible() ? TrackBar1->value() : 0, KeepCurveShape};
    // Start and end are the same, so a plain click already sets a point without any movement.
    DrawCurveSegment(View(), mode, at.x(), at.y(), at.x(), at.y());
    DrawFrequencyGraph();
  }
}

void TForm6::GraphMouseMove(QPoint at) {
  if (!drawing_)
    return;
  if (MouseMode->checkedId() == 1) {
    // With a point width above 0 just the press draws. Dragging would otherwise lay one wide
    // change over the next.
    if (TrackBar1->isVisible() && TrackBar1->value() > 0)
      return;
    // Joins the last position to this one, because a quick movement skips pixels and single points
    // would leave gaps.
    DrawCurveSegment(View(), TCurveEditMode{true, 0, KeepCurveShape}, lastPoint_.x(), lastPoint_.y(), at.x(), at.y());
    lastPoint_ = at;
    DrawFrequencyGraph();
    return;
  }
  // In line mode the curve stays untouched while dragging; only the band is shown, and the segment
  // is entered on release.
  Image1->SetRubberBand(pressPoint_, at);
}

void TForm6::GraphMouseUp(Qt::MouseButton button, QPoint at) {
  if (button != Qt::LeftButton || !drawing_)
    return;
  if (MouseMode->checkedId() == 0) {
    DrawCurveSegment(View(), TCurveEditMode{false, 0, KeepCurveShape}, pressPoint_.x(), pressPoint_.y(), at.x(),
                     at.y());
    // The new picture also removes the rubber band, as SetPicture clears it.
    DrawFrequencyGraph();
  }
  drawing_ = false;
  Button3->setEnabled(true);
  Button5->setEnabled(true);
}

// Places the displayed graph in a free slot as an image of its own and returns that slot, or -1
// when no slot is free or the conversion fails. The window is opened last, when settings, header
// and name are in place.
int TForm6::MakeImageOfGraph() {
  const int slot = FindFreeSlot();
  if (slot < 1)
    return -1;
  Raster raster;
  if (!RasterFromQImage(Image1->Picture().convertToFormat(QImage::Format_RGB32), raster) ||
      !BitmapToSlot(raster, slot, true))
    return -1;
  const auto s = static_cast<std::size_t>(slot);
  ResetDisplaySettings(slot, 255);
  CreateBasicHeader(slot);
  SlotFileName[s] = GetLangText(1052, "Grafik_") + "0.png";
  MakeDerivedFileName(slot, slot);
  SlotImage[s].Derived = false;
  SlotImage[s].EditFlag = false;
  ShowImageWindow(slot);
  return slot;
}

// ---- Files ----

bool TForm6::ChooseFile(bool save, QString &name) {
  // Opening remembers its last name for the whole program run, saving for this dialog.
  // OpenBtnClick and SaveBtnClick set both, so one follows the other.
  return ChooseToolFile(this, save ? SaveBtn->toolTip() : OpenBtn->toolTip(), save, QfgFilter, QStringLiteral("qfg"),
                        save ? lastSaveName_ : g_lastQfgName, FileDialogScript(), name);
}

void TForm6::OpenBtnClick() {
  QString name;
  // A cancelled choice or a file that cannot be loaded ends here, before any name or control has
  // been changed.
  if (!ChooseFile(false, name) || !LoadFrequencyResponseFile(S(name)))
    return;
  g_lastQfgName = name;
  lastSaveName_ = name;
  suppress_ = true;
  // A loaded curve replaces the equalizer. With "EQ:" still on, the next turn of a knob would
  // calculate over it.
  CheckBox2->setChecked(false);
  suppress_ = false;
  Button5->setEnabled(false);
  Button3->setEnabled(true);
  DrawFrequencyGraph();
}

void TForm6::SaveBtnClick() {
  QString name;
  if (!ChooseFile(true, name))
    return;
  // The dialog asked about the name it showed; a name whose extension is replaced is asked
  // about here.
  const std::string target = FrequencyResponseFileName(S(name));
  std::error_code ec;
  // With the error code, exists() reports a failure as "not there" instead of throwing; a real
  // problem with the path then shows up when writing.
  if (target != S(name) && std::filesystem::exists(std::filesystem::path(target), ec) &&
      MessageDialog(target + " existiert bereits.\nSoll die Datei ersetzt werden?", DialogKind::Confirmation,
                    DialogButtons::YesNo) != DialogAnswer::Yes)
    return;
  // A curve with a bin that is no number (no stand-in exists for it) is not written.
  const std::vector<double> gains = FrequencyResponseGains();
  // Only NaN is refused. An infinite gain passes this test.
  if (std::any_of(gains.begin(), gains.end(), [](double g) { return std::isnan(g); })) {
    MessageDialog("Der Frequenzgang enthält Werte, die keine Zahl sind; " + target + " wurde nicht geschrieben.",
                  DialogKind::Error);
    return;
  }
  std::string written;
  if (!WriteFrequencyResponseFile(S(name), &written)) {
    MessageDialog("Fehler beim Schreiben von " + written, DialogKind::Error);
    return;
  }
  // The name actually written is remembered, which can differ from the chosen one in its
  // extension.
  lastSaveName_ = QString::fromStdString(written);
  g_lastQfgName = lastSaveName_;
}

// ---- Ok, Abbrechen, closing ----

void TForm6::Button2Click() {
  // The history entry uses the window title, which is translated and starts with a blank, hence
  // the trimming.
  if (IsUsedSlot(result_))
    AddHistory(result_, S(CaptionWithoutAmpersand(windowTitle()).trimmed()), 1);
  // Has to be set before close(), because closeEvent calls Finish at once and Finish decides by
  // this flag whether the result is freed.
  discard_ = false;
  close();
  RefreshHistogramWindow();
}

void TForm6::Button1Click() {
  discard_ = true;
  close();
}

void TForm6::closeEvent(QCloseEvent *event) {
  Finish();
  QDialog::closeEvent(event);
}

// Ends the session once, however the window is closed: keeps the curve, frees the work slot, gives
// back the busy lock and frees the result unless Ok was pressed.
void TForm6::Finish() {
  if (finished_)
    return;
  finished_ = true;
  g_kept = TKeptCurve{FrequencyResponseGains(), TwoDMode};
  FreeFilterWorkSlot();
  // The globals get this dialog's own pair back for the unlocking and freeing below, and are set
  // to -1 only at the end.
  SourceSlot = source_;
  ResultSlot = result_;
  if (locked_)
    SetBusyLock(false);
  locked_ = false;
  if (discard_ && result_ > 0 && IsUsedSlot(result_))
    FreeSlot(result_);
  SourceSlot = -1;
  ResultSlot = -1;
}

void TForm6::resizeEvent(QResizeEvent *event) {
  QDialog::resizeEvent(event);
  // The graph may be scaled to the window, so a new size needs a new picture. Before the window is
  // shown there is nothing to redraw.
  if (isVisible())
    RunGuarded([this] { DrawFrequencyGraph(); });
}

// The wheel zooms over the dialog too. A purely horizontal turn does nothing, and the event is
// accepted so that it does not travel on to the parent.
void TForm6::wheelEvent(QWheelEvent *event) {
  if (event->angleDelta().y() > 0)
    ZoomInAtCursor();
  else if (event->angleDelta().y() < 0)
    ZoomOutAtCursor();
  event->accept();
}

// Gives a locked button a tooltip naming what unlocks it and removes the tooltip once it is
// enabled. The eventFilter calls it at every change of the enabled state, so the handlers need not
// think of it.
void TForm6::UpdateButtonHints() {
  const QString calculate =
      TwoDMode ? QString::fromUtf8("Gesperrt, bis die rote Kurve geändert ist:\n„EQ:“ einschalten (die drei Regler "
                                   "wirken nur mit „EQ:“),\nim Diagramm zeichnen oder eine Frequenzänderung öffnen.")
               : QString::fromUtf8("Gesperrt, bis die rote Kurve oder die Berechnung geändert ist:\n„EQ:“ einschalten "
                                   "(die drei Regler wirken nur mit „EQ:“),\nim Diagramm zeichnen, eine "
                                   "Frequenzänderung öffnen\noder „Berechnung“/„Funktion“ wählen.");
  const QString commit = QString::fromUtf8("Gesperrt, bis „EQ:“ eingeschaltet oder im Diagramm gezeichnet ist;\n"
                                           "übernimmt dann die rote Kurve als neue Grundkurve.");
  SetPlainToolTip(Button3, Button3->isEnabled() ? QString() : calculate);
  SetPlainToolTip(Button5, Button5->isEnabled() ? QString() : commit);
}

void TForm6::FitToContents() {
  // The window may be made smaller with the grip, but never so small that a text is cut.
  layout()->activate();
  // expandedTo takes the larger value for width and height separately: a layout minimum of 300 by
  // 180 gives 300 by 200.
  setMinimumSize(QSize(220, 200).expandedTo(layout()->minimumSize()));
  // The window only grows here; a size above the minimum and above 640 by 380 is kept.
  resize(size().expandedTo(minimumSize()).expandedTo(QSize(640, 380)));
}

bool TForm6::eventFilter(QObject *watched, QEvent *event) {
  if ((watched == Button3 || watched == Button5) && event->type() == QEvent::EnabledChange)
    UpdateButtonHints();
  // Moving over the side panel brings a cursor back that a knob turn left hidden.
  if (watched == Panel1 && event->type() == QEvent::MouseMove)
    for (TKnobBox *knob : {PaintBox1, PaintBox2, PaintBox3})
      if (knob->Turning() && !(static_cast<QMouseEvent *>(event)->buttons() & Qt::LeftButton))
        knob->EndTurn();
  // The filter just watches. The events go on to the buttons and the panel as the base class
  // decides.
  return QDialog::eventFilter(watched, event);
}

// ---- Commands ----

namespace {

void OpenFrequencyFilter(QAction *item, bool twoD) {
  auto *dialog = qobject_cast<TForm6 *>(OpenToolFormOnCopy(FormNumber));
  if (!dialog)
    return;
  // Slot and mode must be set before the form is faded in, because showEvent reads both to choose
  // captions, controls and the spectrum.
  dialog->FilterSlot = ResultSlot;
  dialog->TwoDMode = twoD;
  FadeInForm(dialog);
  // Reached only when the dialog was opened, so a refused start is not listed among the last
  // functions.
  if (item)
    AddLastFunction(item);
}

} // namespace

void Frequenzfilter1Click(QAction *item) {
  OpenFrequencyFilter(item, false);
}

void N2DFrequenzfilter1Click(QAction *item) {
  OpenFrequencyFilter(item, true);
}

void InstallFrequencyFilterCommands(TMainForm &form) {
  // Registers a factory, so the dialog is not built here but when the form is asked for under its
  // number.
  RegisterToolForm(
      FormNumber, [] { return static_cast<QWidget *>(new TForm6(MainForm())); }, false);
  QMenu *fft = EditSubmenu(form, QStringLiteral("FFT"));
  // The command needs its own action, which exists only after AddMenuCommand has returned. The
  // shared holder is captured empty and filled by the assignment. As a QPointer it turns null if
  // the action is deleted, and OpenFrequencyFilter accepts null.
  auto one = std::make_shared<QPointer<QAction>>();
  auto two = std::make_shared<QPointer<QAction>>();
  *one = AddMenuCommand(fft, "Frequenzfilter1", g_caption1D, [one] { Frequenzfilter1Click(one->data()); });
  *two = AddMenuCommand(fft, "N2DFrequenzfilter1", g_caption2D, [two] { N2DFrequenzfilter1Click(two->data()); });
}

} // namespace quenlith
