/*
 * Builds the dock panel at the bottom of the main window that steers a network training, and keeps
 * it in step with the shared NNTraining.Controls. User input goes straight into those controls,
 * into the stop flag or to the training's phase and step functions. Changes made elsewhere come
 * back through the two hooks set on installation: one runs SyncControls, which rewrites the
 * widgets and the panel's visibility from the controls, the other shows the neuron count and the
 * learning rate. The panel also fits its height to its rows and moves covering tool windows aside
 * while it shows.
 */
#include "ui/colour/TrainingPanel.h"

#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "core/StopFlags.h"
#include "ui/base/RunGuarded.h"
#include "ui/frame/MainForm.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace quenlith {

namespace {

// A QPointer turns null by itself when the main window deletes the panel as its child, so
// TrainingPanel() then returns null instead of a dangling pointer.
QPointer<TTrainingPanel> g_panel;

QString Q(const std::string &s) {
  return QString::fromStdString(s);
}

// Five decimals, so 0.075 becomes "0.07500"; snprintf cuts an overlong number to the buffer
// instead of overrunning it.
QString Fixed5(double v) {
  char text[48];
  std::snprintf(text, sizeof text, "%.5f", v);
  return QString::fromLatin1(text);
}

// The object name given here is the key by which Part() finds the widget later.
template <class W> W *Named(W *w, const char *name, QLayout *layout) {
  w->setObjectName(QString::fromLatin1(name));
  layout->addWidget(w);
  return w;
}

// An up-down: two small arrow buttons, each calling step(up).
void AddUpDown(QWidget *parent, QLayout *layout, const char *name, const std::function<void(bool)> &step) {
  // The buttons get the name plus a suffix: "UpDown1" gives "UpDown1Up" and "UpDown1Down".
  for (bool up : {true, false}) {
    auto *b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name) + (up ? QStringLiteral("Up") : QStringLiteral("Down")));
    b->setArrowType(up ? Qt::UpArrow : Qt::DownArrow);
    b->setAutoRepeat(true);
    // The lambda copies step, because the caller's function object is gone by the time of a click.
    // With auto-repeat, holding the button down calls step again and again.
    QObject::connect(b, &QToolButton::clicked, parent, [step, up] { RunGuarded([&] { step(up); }); });
    layout->addWidget(b);
  }
}

} // namespace

TTrainingPanel::TTrainingPanel(TMainForm &form) : QDockWidget(&form) {
  setObjectName(QStringLiteral("Panel2"));
  // The empty widget replaces the dock's title bar; together with the missing features this leaves
  // the user no way to close, float or move the panel.
  setTitleBarWidget(new QWidget(this));
  setFeatures(QDockWidget::NoDockWidgetFeatures);
  // Short rows, so that the panel fits a main window of ordinary width: which images the
  // run learns from, the buttons that steer it, its state, then the options. In a very
  // narrow main window the rows scroll sideways instead of widening it.
  auto *body = new QWidget(this);
  auto *rows = new QVBoxLayout(body);
  rows->setContentsMargins(4, 2, 4, 2);
  rows->setSpacing(2);
  images_ = new QLabel(body);
  images_->setObjectName(QStringLiteral("LabelImages"));
  // Plain text keeps a name that looks like markup from being rendered as such.
  images_->setTextFormat(Qt::PlainText);
  // A long name is cut rather than widening the panel; the hint shows the whole line.
  images_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  images_->hide();
  rows->addWidget(images_);
  auto *row = new QHBoxLayout;
  auto *state = new QHBoxLayout;
  auto *options = new QHBoxLayout;
  auto *augment = new QHBoxLayout;
  for (QHBoxLayout *r : {row, state, options, augment})
    rows->addLayout(r);
  TrainingControls &c = NNTraining.Controls;

  Named(new QLabel(QStringLiteral("Netzwerk Training:"), body), "Label9", row);
  start_ = Named(new QPushButton(QStringLiteral("Start"), body), "SpeedButton9", row);
  connect(start_, &QPushButton::clicked, this, [this] {
    // The flag must be cleared as well as the button hidden, or the next SyncControls would show
    // the button again.
    NNTraining.Controls.StartVisible = false;
    start_->hide();
  });
  // The buttons right of "Start" stay where they are when it hides.
  QSizePolicy keep = start_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  start_->setSizePolicy(keep);
  auto *stop = Named(new QPushButton(QStringLiteral("&Unterbrechen (ESC)"), body), "Button1", row);
  // The click only raises the flag; it ends nothing by itself.
  connect(stop, &QPushButton::clicked, this, [] { StopRequested = true; });
  autoDecrease_ = Named(new QCheckBox(QStringLiteral("Autom. verringern"), body), "CheckBox6", options);
  autoPhase_ = Named(new QCheckBox(QStringLiteral("Autom. Phasen Weiterschaltung"), body), "CheckBox4", options);

  auto *group = new QButtonGroup(this);
  // Index 0 stays unused, so that the phase numbers 1 to 3 index the arrays directly.
  const char *phaseNames[4] = {nullptr, "SpeedButton5nn", "SpeedButton7", "SpeedButton8"};
  const char *phaseHints[4] = {nullptr, "Die Verknüpfungen werden trainiert",
                               "Die Funktionen von Layer1 werden geändert",
                               "Die Funktionen von Layer2 werden geändert"};
  for (int p = 1; p <= 3; ++p) {
    phase_[p] = Named(new QToolButton(body), phaseNames[p], row);
    phase_[p]->setText(QStringLiteral("Phase%1").arg(p));
    phase_[p]->setToolTip(QString::fromUtf8(phaseHints[p]));
    phase_[p]->setCheckable(true);
    group->addButton(phase_[p], p);
    // Connected to clicked, not toggled: setChecked in SyncControls emits no clicked, so mirroring
    // the state cannot enter a phase again.
    connect(phase_[p], &QToolButton::clicked, this, [this, p] {
      RunGuarded([&] {
        if (p == 1)
          ReturnToTrainingPhase1();
        else if (p == 2)
          EnterTrainingPhase2();
        else
          EnterTrainingPhase3();
        ShowRate();
        // Entering a phase can change the controls, so the buttons are redrawn from them,
        // including which phase counts as pressed.
        SyncControls();
      });
    });
  }
  phase_[1]->setChecked(true);
  row->addStretch(1);

  Named(new QLabel(QStringLiteral("Trainingsstärke:"), body), "Label10", state);
  // This text and the "9" below are only starting values; they stand until ShowRate or
  // ShowProgress first runs.
  rate_ = Named(new QLabel(QStringLiteral("0.07500"), body), "Label12", state);
  AddUpDown(body, state, "UpDown1", [this](bool up) {
    StepLearningRate(up);
    ShowRate();
  });
  threshold_ = Named(new QLabel(Fixed5(c.SwitchThreshold), body), "Label15", state);
  AddUpDown(body, state, "UpDown2", [this](bool up) {
    StepSwitchThreshold(up);
    ShowThreshold();
  });
  state->addSpacing(12);
  Named(new QLabel(QStringLiteral("Aktuelle Neuronenanzahl:"), body), "Label11", state);
  neurons_ = Named(new QLabel(QStringLiteral("9"), body), "Label13", state);
  state->addStretch(1);
  options->addSpacing(12);
  auto *its = Named(new QLabel(QStringLiteral("Its:"), body), "Label23", options);
  its->setToolTip(QStringLiteral("Iterations for each phase"));
  const char *roundNames[4] = {nullptr, "UpDown4", "UpDown3", "UpDown5"};
  for (int p = 1; p <= 3; ++p) {
    rounds_[p] = Named(new QSpinBox(body), roundNames[p], options);
    // The range has to come before the value: a spin box starts with 0 to 99 and would cut a
    // larger number of rounds to 99. Connecting last keeps this first setValue from writing back.
    rounds_[p]->setRange(1, PhaseRoundsMax);
    rounds_[p]->setValue(c.PhaseRounds[static_cast<std::size_t>(p)]);
    connect(rounds_[p], &QSpinBox::valueChanged, this,
            [p](int v) { NNTraining.Controls.PhaseRounds[static_cast<std::size_t>(p)] = v; });
  }
  options->addStretch(1);
  rotations_ = Named(new QCheckBox(QStringLiteral("Gedrehte,"), body), "CheckBox2", augment);
  mirrors_ = Named(new QCheckBox(QStringLiteral("gespiegelte  Versionen des Bildes mit trainieren."), body),
                   "CheckBox3", augment);
  render_ =
      Named(new QCheckBox(QStringLiteral("Bild gut berechnen (verlangsamt das Training)"), body), "CheckBox1", augment);
  augment->addStretch(1);
  // toggled also fires on setChecked, so syncing_ separates the user's changes from those
  // SyncControls makes. The member pointer lets one handler serve all five boxes.
  const auto bind = [this](QCheckBox *box, bool TrainingControls::*field) {
    connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
      if (!syncing_)
        NNTraining.Controls.*field = on;
    });
  };
  bind(autoDecrease_, &TrainingControls::AutoDecrease);
  bind(autoPhase_, &TrainingControls::AutoPhaseAdvance);
  bind(rotations_, &TrainingControls::Rotations);
  bind(mirrors_, &TrainingControls::Mirrors);
  bind(render_, &TrainingControls::RenderEveryEpoch);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("Panel2Rows"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  // Without a vertical bar, rows beyond the height would be out of reach, so FitHeight has to keep
  // the area tall enough.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setWidget(body);
  setWidget(scroll_);
  FitHeight();
  form.addDockWidget(Qt::BottomDockWidgetArea, this);
  SyncControls();
  // SyncControls has just applied PanelVisible; hiding afterwards makes a new panel start hidden
  // whatever that flag says.
  hide();
}

// The height is what the rows ask for, plus the horizontal bar when they cannot shrink to the
// present width: rows of 120 and a bar of 15 give 135.
void TTrainingPanel::FitHeight() {
  QWidget *body = scroll_->widget();
  int height = body->sizeHint().height();
  if (body->minimumSizeHint().width() > scroll_->width())
    height += scroll_->horizontalScrollBar()->sizeHint().height();
  // Setting the height can cause a resize, which calls FitHeight again; the comparison ends that
  // circle once the height is right.
  if (scroll_->height() != height)
    scroll_->setFixedHeight(height);
}

void TTrainingPanel::ShowImages(const QString &text) {
  images_->setText(text);
  images_->setToolTip(text);
  images_->setVisible(!text.isEmpty());
  FitHeight();
}

QString TTrainingPanel::ImagesText() const {
  // Asks for visibility relative to the rows, since isVisible would be false whenever the whole
  // panel is hidden, even with a text set.
  return images_->isVisibleTo(scroll_->widget()) ? images_->text() : QString();
}

void TTrainingPanel::resizeEvent(QResizeEvent *event) {
  QDockWidget::resizeEvent(event);
  FitHeight();
}

void TTrainingPanel::showEvent(QShowEvent *event) {
  QDockWidget::showEvent(event);
  // Tool windows that stay on top (the histogram) would hide the panel's controls: they
  // move up out of its way while it shows and go back to their places afterwards.
  moved_.clear();
  // Pending layout work is done first, so that the position and size read next are the final ones.
  if (QLayout *layout = window()->layout())
    layout->activate();
  const QRect panel(mapToGlobal(QPoint(0, 0)), size());
  for (QWidget *w : QApplication::topLevelWidgets()) {
    // The type is compared as a whole because Qt::Tool shares bits with other window types;
    // testing its bits would also match dialogs.
    if (w == window() || !w->isVisible() || !(w->windowFlags() & Qt::WindowStaysOnTopHint) ||
        w->windowType() != Qt::Tool)
      continue;
    const QRect frame = w->frameGeometry();
    if (!frame.intersects(panel))
      continue;
    // The window keeps its x and ends where the panel begins: panel top 700 and frame height 200
    // give y 500. With the top at 150 the result is 0, not -50.
    const QPoint to(frame.x(), std::max(0, panel.top() - frame.height()));
    moved_.push_back({w, frame.topLeft(), to});
    w->move(to);
  }
}

void TTrainingPanel::hideEvent(QHideEvent *event) {
  // Only a window still where showEvent put it goes back; one the user has moved since stays
  // there.
  for (const TMovedWindow &m : moved_)
    if (m.Window && m.Window->frameGeometry().topLeft() == m.To)
      m.Window->move(m.From);
  moved_.clear();
  QDockWidget::hideEvent(event);
}

// Searches all descendants and returns null when no widget has the name.
QWidget *TTrainingPanel::Part(const char *objectName) const {
  return findChild<QWidget *>(QString::fromLatin1(objectName));
}

void TTrainingPanel::ShowRate() {
  rate_->setText(Q(LearningRateText(Network.NNLearningRate)));
}

void TTrainingPanel::ShowThreshold() {
  threshold_->setText(Fixed5(NNTraining.Controls.SwitchThreshold));
}

void TTrainingPanel::ShowProgress(int activeNeurons, int neuronCount) {
  neurons_->setText(Q(NeuronCountText(activeNeurons, neuronCount)));
  ShowRate();
}

void TTrainingPanel::SyncControls() {
  const TrainingControls &c = NNTraining.Controls;
  syncing_ = true;
  autoDecrease_->setChecked(c.AutoDecrease);
  autoPhase_->setChecked(c.AutoPhaseAdvance);
  rotations_->setChecked(c.Rotations);
  mirrors_->setChecked(c.Mirrors);
  render_->setChecked(c.RenderEveryEpoch);
  rotations_->setVisible(c.AugmentVisible);
  mirrors_->setVisible(c.AugmentVisible);
  rotations_->setEnabled(c.AugmentEnabled);
  mirrors_->setEnabled(c.AugmentEnabled);
  render_->setVisible(c.RenderBoxVisible);
  start_->setVisible(c.StartVisible);
  phase_[2]->setEnabled(c.Phase2Enabled);
  phase_[3]->setEnabled(c.Phase3Enabled);
  phase_[3]->setVisible(c.Phase3Visible);
  // Any other value leaves the present button pressed. The group is exclusive, so checking one
  // releases the others.
  if (c.PressedPhase >= 1 && c.PressedPhase <= 3)
    phase_[c.PressedPhase]->setChecked(true);
  // The spin boxes do not look at syncing_; a value within their range is simply written back
  // unchanged.
  for (int p = 1; p <= 3; ++p)
    rounds_[p]->setValue(c.PhaseRounds[static_cast<std::size_t>(p)]);
  ShowThreshold();
  syncing_ = false;
  // Comes last, so that showEvent or hideEvent runs with the widgets already up to date.
  setVisible(c.PanelVisible);
}

TTrainingPanel *TrainingPanel() {
  return g_panel.data();
}

void InstallTrainingPanel(TMainForm &form) {
  // The old panel goes first, so two panels with the same object names never exist side by side.
  if (g_panel)
    delete g_panel.data();
  g_panel = new TTrainingPanel(form);
  NNTrainingHooks &t = TrainingHooks();
  // The hooks look the panel up at each call instead of capturing it, so they do nothing once it
  // is gone.
  t.controlsChanged = [] {
    if (TTrainingPanel *p = TrainingPanel())
      p->SyncControls();
  };
  t.showTrainingProgress = [](int a, int n) {
    if (TTrainingPanel *p = TrainingPanel())
      p->ShowProgress(a, n);
  };
}

} // namespace quenlith
