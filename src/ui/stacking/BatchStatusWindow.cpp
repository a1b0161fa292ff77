// TForm10: the batch status window.
#include "ui/stacking/BatchStatusWindow.h"

#include "batch/BatchControl.h"
#include "batch/BatchEngine.h"
#include "core/Language.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ScreenFit.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/stacking/StarCheckWindow.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMdiArea>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <tuple>

namespace quenlith {

namespace {

// The histogram window's number among the tool forms.
constexpr int HistogramToolForm = 2;

void CheckPlacementLater(QWidget *window, int checks, const std::optional<QRect> &placed = std::nullopt);

QString Q(const std::string &text) {
  return QString::fromStdString(text);
}

QLabel *MakeLabel(QWidget *parent, const char *name, int y, int height) {
  auto *label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  label->setTextFormat(Qt::PlainText);
  label->setGeometry(8, y, 217, height);
  return label;
}

QPushButton *MakeButton(QWidget *parent, const char *name, const QString &caption, int x, int width) {
  auto *button = new QPushButton(caption, parent);
  button->setObjectName(QLatin1String(name));
  button->setGeometry(x, 106, width, 25);
  button->setAutoDefault(false);
  return button;
}

} // namespace

TForm10::TForm10(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form10"));
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setAttribute(Qt::WA_QuitOnClose, false);
  setWindowTitle(QStringLiteral("Batch Status"));
  Label2 = MakeLabel(this, "Label2", 8, 17);
  Label3 = MakeLabel(this, "Label3", 27, 17);
  Label1 = MakeLabel(this, "Label1", 46, 40);
  Label1->setWordWrap(true);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label4 = MakeLabel(this, "Label4", 87, 16);
  Label4->setWordWrap(true);
  Label4->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPalette blue = Label4->palette();
  blue.setColor(QPalette::WindowText, Qt::blue);
  Label4->setPalette(blue);
  Report = new QPlainTextEdit(this);
  Report->setObjectName(QStringLiteral("Report"));
  Report->setReadOnly(true);
  Report->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Report->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  Report->setFocusPolicy(Qt::ClickFocus);
  Report->hide();
  Button2 = MakeButton(this, "Button2", QStringLiteral("&Kontrolle an"), 3, 84);
  Button3 = MakeButton(this, "Button3", QStringLiteral("&Pause"), 89, 62);
  Button1 = MakeButton(this, "Button1", QStringLiteral("&Ok"), 153, 78);
  QFont bold = Button1->font();
  bold.setBold(true);
  Button1->setFont(bold);
  Button2->hide();
  Button3->setEnabled(false);
  ArrangeControls();

  // Key preview: Esc on any control of the window reaches the window.
  for (QWidget *child : findChildren<QWidget *>())
    child->installEventFilter(this);
  connect(Button1, &QPushButton::clicked, this, [this] {
    RunGuarded([] { PressStatusRunButton(); });
    ShowState();
  });
  connect(Button2, &QPushButton::clicked, this, [this] {
    PressStatusCheckButton();
    ShowState();
  });
  connect(Button3, &QPushButton::clicked, this, [this] {
    RunGuarded([] { PressStatusPauseButton(); });
    ShowState();
  });
}

namespace {
constexpr int BaseWidth = 233;   // the window without a report
constexpr int ReportWidth = 460; // while the report shows: room for a folder and a name
constexpr int ReportHeight = 120;
} // namespace

void TForm10::ArrangeControls() {
  // The window manager cut "Batch Status" at the window's 233 pixels: the window is as wide
  // as its title needs. The report's lines name files: it gets a wider window.
  const bool report = !BatchStatus.ReportLines.empty();
  const int w = std::max({BaseWidth, TitleBarWidth(this), report ? ReportWidth : 0});
  for (QLabel *label : {Label2, Label3, Label1, Label4})
    label->resize(w - 16, label->height());
  // The spare line says how many files had problems: wrapped, never cut.
  const int spare = Label4->text().isEmpty() ? 16 : std::max(16, Label4->heightForWidth(w - 16));
  Label4->setGeometry(8, 87, w - 16, spare);
  int y = 87 + spare + 3;
  Report->setVisible(report);
  if (report) {
    Report->setGeometry(8, y, w - 16, ReportHeight);
    y += ReportHeight + 6;
  }
  const int buttonsTop = std::max(106, y);
  for (QPushButton *b : {Button2, Button3, Button1})
    b->move(b->x(), buttonsTop);
  setFixedSize(w, buttonsTop + 33);
}
QString StatusFileLineText(const QLabel *label) {
  if (!BatchStatus.FileLineFitted)
    return Q(BatchStatus.FileLine);
  const QFontMetrics metrics(label->font());
  return Q(FitTextFromLeft(BatchStatus.FileLine, StatusFileLineWidth,
                           [&metrics](const std::string &text) { return metrics.horizontalAdvance(Q(text)); }));
}

void TForm10::ShowState() {
  const TBatchStatusState &s = BatchStatus;
  enum class TReportView { Kept, Start, NewestLine } reportView = TReportView::Kept;
  Label2->setText(Q(s.StatusLine));
  Label3->setText(Q(s.CountLine));
  Label1->setText(StatusFileLineText(Label1));
  Label4->setText(Q(s.SpareLine));
  {
    QStringList lines;
    for (const std::string &line : s.ReportLines)
      lines << Q(line);
    const QString text = lines.join(QLatin1Char('\n'));
    // The report opens at its start, and is read from the start when the run ends; a line
    // that comes while the run goes on shows from its beginning (the lines are long and wrap).
    const bool ended = reportRunActive_ && !s.RunActive;
    reportRunActive_ = s.RunActive;
    if (Report->toPlainText() != text) {
      reportView = Report->document()->isEmpty() || !s.RunActive ? TReportView::Start : TReportView::NewestLine;
      Report->setPlainText(text);
    } else if (ended && !text.isEmpty()) {
      reportView = TReportView::Start;
    }
  }
  const QSize before = size();
  ArrangeControls();
  if (reportView != TReportView::Kept) {
    QTextCursor cursor(Report->document());
    if (reportView == TReportView::NewestLine) {
      cursor.movePosition(QTextCursor::End);
      cursor.movePosition(QTextCursor::StartOfBlock);
    }
    Report->setTextCursor(cursor);
    Report->verticalScrollBar()->setValue(0);
    Report->ensureCursorVisible();
  }
  if (isVisible() && size() != before) {
    KeepBatchWindowsClear(this);
    // The window manager may move a window that grew (back onto the screen, say).
    CheckPlacementLater(this, 0);
  }
  Button1->setText(Q(s.RunActive ? GetLangText(1286, "&Abbruch") : GetLangText(262, "&Ok")));
  Button3->setText(Q(s.Paused ? GetLangText(1041, "&Weiter") : GetLangText(785, "&Pause")));
  Button3->setEnabled(s.PauseEnabled);
  Button2->setVisible(s.CheckButtonVisible);
  if (!s.Visible) {
    hide();
    return;
  }
  if (!isVisible())
    show();
  if (s.BringToFront) {
    BatchStatus.BringToFront = false;
    raise();
  }
}

void TForm10::showEvent(QShowEvent *event) {
  const bool first = ConsumeFirstShow(10);
  if (first) {
    SetTitleFromLanguage(this, 273);
    SetCaptionFromLanguage(Button2, 529);
    ArrangeControls();
  }
  // The top right of the main window's screen, beside the star check and the quality window
  // when they show; a window kept from the last run moves only when it stands over them.
  KeepBatchWindowsClear(this, first);
  QWidget::showEvent(event);
}

void TForm10::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape)
    PressBatchEscape();
  QWidget::keyPressEvent(event);
}

bool TForm10::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape)
    PressBatchEscape();
  if (event->type() == QEvent::MouseButtonPress) {
    const bool left = static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton;
    if (watched == Button1) {
      // The abort acts when the button goes down, not only when it is released.
      RunGuarded([left] { PressStatusRunButtonDown(left); });
      ShowState();
    } else if (watched == Button2 && left) {
      PressStatusCheckButton();
      ShowState();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- Placing the windows of a batch run ----

namespace {

constexpr int PlaceEdge = 8; // from the screen's edges, where the screen allows
constexpr int PlaceGap = 8;  // between the windows

std::int64_t Area(const QRect &r) {
  return r.isEmpty() ? 0 : static_cast<std::int64_t>(r.width()) * r.height();
}

std::int64_t Overlap(const QRect &a, const QRect &b) {
  return Area(a.intersected(b));
}

} // namespace

namespace {

struct TPlaceCost {
  std::int64_t keep = 0;  // title bars and buttons covered, the others' and the window's own
  std::int64_t frame = 0; // the others' frames (with the gap) overlapped
  bool clear() const { return keep == 0 && frame == 0; }
};

// The frame corners a window of the given size may take in the area: inside the edges when
// it fits there, else in the whole area.
QRect CornerRange(const QRect &area, QSize size) {
  QRect inner = area.adjusted(PlaceEdge, PlaceEdge, -PlaceEdge, -PlaceEdge);
  if (inner.width() < size.width() || inner.height() < size.height())
    inner = area;
  return QRect(QPoint(inner.left(), inner.top()), QPoint(std::max(inner.left(), inner.right() - size.width() + 1),
                                                         std::max(inner.top(), inner.bottom() - size.height() + 1)));
}

std::pair<QPoint, TPlaceCost> BestPlace(const QRect &area, const TWindowToPlace &window,
                                        const std::vector<TPlacedWindow> &others,
                                        const std::optional<QPoint> &current) {
  const QSize size = window.Frame;
  const QRect corners = CornerRange(area, size);
  const int minX = corners.left(), maxX = corners.right();
  const int minY = corners.top(), maxY = corners.bottom();
  const auto cost = [&](QPoint at) {
    TPlaceCost c;
    const QRect frame(at, size);
    for (const TPlacedWindow &o : others) {
      c.frame += Overlap(frame, o.Frame.marginsAdded(QMargins(PlaceGap, PlaceGap, PlaceGap, PlaceGap)));
      for (const QRect &k : o.Keep)
        c.keep += Overlap(frame, k);
      for (const QRect &k : window.Keep)
        c.keep += Overlap(o.Frame, k.translated(at));
    }
    return c;
  };
  // Where the window stands, moved back wholly into the area when it ran out of it (a
  // window that grew keeps its left edge and top): kept when clear of the others.
  if (current) {
    const QPoint near = FitFrameInArea(QRect(*current, size), area).topLeft();
    const TPlaceCost c = cost(near);
    if (c.clear())
      return {near, c};
  }

  // Candidate corners: the edges of the area, and beside, above and below every other window
  // and every title bar and button of it.
  std::vector<int> xs{maxX, minX}, ys{minY, maxY};
  const auto addAround = [&](const QRect &r, int gap) {
    xs.push_back(r.left() - gap - size.width());
    xs.push_back(r.right() + 1 + gap);
    xs.push_back(r.left());
    xs.push_back(r.right() + 1 - size.width());
    ys.push_back(r.top() - gap - size.height());
    ys.push_back(r.bottom() + 1 + gap);
    ys.push_back(r.top());
  };
  for (const TPlacedWindow &o : others) {
    addAround(o.Frame, PlaceGap);
    for (const QRect &k : o.Keep)
      addAround(k, 2);
  }
  for (int &x : xs)
    x = std::clamp(x, minX, maxX);
  for (int &y : ys)
    y = std::clamp(y, minY, maxY);
  std::sort(xs.begin(), xs.end(), std::greater<>());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());

  // The best: nothing covered, then the least of title bars and buttons, then the least of
  // the frames; among equals the topmost, then the rightmost (the reading order of the
  // candidates).
  QPoint best(maxX, minY);
  TPlaceCost bestCost{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()};
  for (int y : ys)
    for (int x : xs) {
      const TPlaceCost c = cost({x, y});
      if (std::tie(c.keep, c.frame) < std::tie(bestCost.keep, bestCost.frame)) {
        bestCost = c;
        best = {x, y};
      }
    }
  return {best, bestCost};
}

} // namespace

QPoint PlaceBatchWindowIn(const QRect &area, const TWindowToPlace &window, const std::vector<TPlacedWindow> &others,
                          const std::optional<QPoint> &current) {
  return BestPlace(area, window, others, current).first;
}

TBatchPlacement PlaceBatchWindowsIn(const QRect &area, const TWindowToPlace &window,
                                    const std::vector<TPlacedWindow> &others, int movable,
                                    const std::optional<QPoint> &current) {
  const auto [at, cost] = BestPlace(area, window, others, current);
  if (cost.clear() || movable < 0 || movable >= static_cast<int>(others.size()))
    return {at, std::nullopt};
  // No room beside the movable window where it stands: moved to the left or the right edge
  // of the area (the nearer first), it may leave room for both.
  const TPlacedWindow &m = others[static_cast<std::size_t>(movable)];
  const QRect corners = CornerRange(area, m.Frame.size());
  const int top = std::clamp(m.Frame.top(), corners.top(), corners.bottom());
  std::vector<QPoint> moves{{corners.left(), top}, {corners.right(), top}};
  std::sort(moves.begin(), moves.end(),
            [&](QPoint a, QPoint b) { return std::abs(a.x() - m.Frame.left()) < std::abs(b.x() - m.Frame.left()); });
  for (const QPoint to : moves) {
    std::vector<TPlacedWindow> moved = others;
    TPlacedWindow &w = moved[static_cast<std::size_t>(movable)];
    const QPoint by = to - m.Frame.topLeft();
    w.Frame.translate(by);
    for (QRect &k : w.Keep)
      k.translate(by);
    // Never under a window that stands over it: the dialog keeps its title bar and buttons free.
    bool keepFree = true;
    for (std::size_t j = 0; j < moved.size(); ++j)
      if (j != static_cast<std::size_t>(movable))
        for (const QRect &k : w.Keep)
          keepFree = keepFree && !moved[j].Frame.intersects(k);
    if (!keepFree)
      continue;
    const auto [there, c] = BestPlace(area, window, moved, std::nullopt);
    if (c.clear())
      return {there, to};
  }
  return {at, std::nullopt};
}

namespace {

// The title bar and the buttons of a window, relative to its frame's top left corner.
std::vector<QRect> KeepRects(const QWidget *window, const QMargins &frame) {
  std::vector<QRect> keep;
  keep.emplace_back(0, 0, window->width() + frame.left() + frame.right(), std::max(1, frame.top()));
  for (const QAbstractButton *b : window->findChildren<QAbstractButton *>()) {
    if (!b->isVisibleTo(window) || (!qobject_cast<const QPushButton *>(b) && !qobject_cast<const QToolButton *>(b)))
      continue;
    const QPoint at = b->mapTo(window, QPoint(0, 0)) + QPoint(frame.left(), frame.top());
    keep.emplace_back(at, b->size());
  }
  return keep;
}

} // namespace

namespace {

// How often a window is looked at again after it was placed (see CheckPlacementLater).
int g_placementChecks = 0;
constexpr int PlacementCheckLimit = 12;

// The window manager frames a window some time after it shows (longer while the program
// starts) and may put a window that grew elsewhere than asked: the window is placed again
// once it has its frame, where the frame then differs from the one it was placed with (a
// title bar taller than assumed, a window moved by the window manager). One that stands as
// placed stays: placed again on a screen too small for all of the run's windows, an earlier
// window would jump under the title bar of one that opened after it. Looked at every 250 ms
// until framed, a limited number of times.
void CheckPlacementLater(QWidget *window, int checks, const std::optional<QRect> &placed) {
  if (checks >= PlacementCheckLimit)
    return;
  // The frame as its placement took it: measured once framed, else assumed.
  const QRect asPlaced = placed ? *placed : window->geometry().marginsAdded(FrameMarginsOf(window, MainForm()));
  QTimer::singleShot(250, window, [w = QPointer<QWidget>(window), checks, asPlaced] {
    if (!w || !w->isVisible())
      return;
    if (w->frameGeometry() == w->geometry()) {
      CheckPlacementLater(w, checks + 1, asPlaced);
      return;
    }
    if (w->frameGeometry() == asPlaced)
      return;
    const int outer = g_placementChecks;
    g_placementChecks = checks + 1;
    KeepBatchWindowsClear(w);
    g_placementChecks = outer;
  });
}

// Moves a window so that its frame's top left corner comes to at. A framed window moves by
// its frame; one the window manager has not framed yet is placed by its client area (X11
// window managers take the position of a window they map so), below and right of the frame
// it will get. Either is looked at again once the window manager has answered.
void MoveFrameTo(QWidget *window, QPoint at) {
  const bool framed = window->isVisible() && window->frameGeometry() != window->geometry();
  if (framed) {
    window->move(at);
  } else {
    const QMargins m = FrameMarginsOf(window, MainForm());
    window->move(at + QPoint(m.left(), m.top()));
  }
  CheckPlacementLater(window, g_placementChecks);
}

} // namespace

QRect UncoveredPlaceIn(const QRect &area, const QRect &frame, const std::vector<QRect> &covers, const QSize &minimum) {
  constexpr int Gap = 4;
  std::vector<QRect> grown;
  for (const QRect &c : covers)
    if (c.isValid() && c.intersects(area))
      grown.push_back(c.marginsAdded(QMargins(Gap, Gap, Gap, Gap)));
  const auto clear = [&](const QRect &r) {
    return std::none_of(grown.begin(), grown.end(), [&](const QRect &g) { return g.intersects(r); });
  };
  if (area.contains(frame) && clear(frame))
    return frame;
  // The free parts of the area: rectangles whose edges are the area's or those of a cover.
  std::vector<int> lefts{area.left()}, rights{area.right()}, tops{area.top()}, bottoms{area.bottom()};
  for (const QRect &g : grown) {
    lefts.push_back(g.right() + 1);
    rights.push_back(g.left() - 1);
    tops.push_back(g.bottom() + 1);
    bottoms.push_back(g.top() - 1);
  }
  QRect best;
  std::int64_t bestShown = -1, bestMove = 0;
  for (int l : lefts)
    for (int r : rights)
      for (int t : tops)
        for (int b : bottoms) {
          const QRect part(QPoint(l, t), QPoint(r, b));
          if (part.width() < minimum.width() || part.height() < minimum.height() || !area.contains(part) ||
              !clear(part))
            continue;
          const QRect placed = FitFrameInArea(frame, part, minimum);
          const std::int64_t shown = Area(placed);
          const std::int64_t move = std::abs(placed.left() - frame.left()) + std::abs(placed.top() - frame.top()) +
                                    std::abs(placed.width() - frame.width()) +
                                    std::abs(placed.height() - frame.height());
          if (shown > bestShown || (shown == bestShown && move < bestMove)) {
            best = placed;
            bestShown = shown;
            bestMove = move;
          }
        }
  // No free part large enough: at least wholly in the area.
  return bestShown < 0 ? FitFrameInArea(frame, area, minimum) : best;
}

void KeepMarkedImageClear(bool showWhole) {
  const TBatchEngine &engine = BatchEngine();
  const int slot = engine.ReferencePending ? engine.BatchTargetSlot : engine.BatchWorkSlot;
  TMDIChild *image = slot >= 0 ? SlotWindow(slot) : nullptr;
  QMdiArea *mdi = image ? image->mdiArea() : nullptr;
  if (!mdi || !image->isVisible() || image->isMinimized())
    return;
  const QWidget *viewport = mdi->viewport();
  const QPoint origin = viewport->mapToGlobal(QPoint(0, 0));
  // The run's windows and the histogram window stay on top of the main window.
  std::vector<QRect> covers;
  for (int n : {HistogramToolForm, 7, 9, 10, 37})
    if (const QWidget *o = ToolForm(n); o && o->isVisible())
      covers.push_back(o->geometry().marginsAdded(FrameMarginsOf(o, MainForm())).translated(-origin));
  bool moved = false;
  if (!covers.empty()) {
    const QRect screenRect(origin, viewport->size());
    const bool covered = std::any_of(covers.begin(), covers.end(),
                                     [&](const QRect &c) { return c.translated(origin).intersects(screenRect); });
    // A maximised image window fills the area: it comes back to its normal size first.
    if (image->isMaximized() && covered)
      image->showNormal();
    if (!image->isMaximized()) {
      const QRect placed = UncoveredPlaceIn(viewport->rect(), image->geometry(), covers);
      if (placed != image->geometry()) {
        image->setGeometry(placed);
        moved = true;
      }
    }
  }
  // Where the room is short the zoom gives way, not the view: the marks to set and the marks
  // found stay in sight.
  if (showWhole || moved)
    image->ShowWholePicture();
}

void KeepBatchWindowsClear(QWidget *window, bool firstPlacement) {
  if (!window)
    return;
  const QScreen *screen = MainWindowScreen(window);
  if (!screen)
    return;
  std::vector<TPlacedWindow> others;
  QPoint dialogFrame(std::numeric_limits<int>::min(), 0);
  for (int n : {7, 9, 10, 37}) {
    const QWidget *o = ToolForm(n);
    if (!o || o == window || !o->isVisible())
      continue;
    const QMargins m = FrameMarginsOf(o, MainForm());
    TPlacedWindow placed;
    placed.Frame = o->geometry().marginsAdded(m);
    if (n == 7)
      dialogFrame = placed.Frame.topLeft();
    for (const QRect &k : KeepRects(o, m))
      placed.Keep.push_back(k.translated(placed.Frame.topLeft()));
    others.push_back(std::move(placed));
  }
  const QMargins m = FrameMarginsOf(window, MainForm());
  TWindowToPlace toPlace{window->size().grownBy(m), KeepRects(window, m)};
  // The frame's top left corner where the window stands (a window placed before, or moved
  // by the user).
  const std::optional<QPoint> current =
      firstPlacement ? std::nullopt : std::optional<QPoint>(window->geometry().topLeft() - QPoint(m.left(), m.top()));
  // The batch dialog may make room for the quality list or the run's windows.
  int movable = -1;
  for (std::size_t i = 0; i < others.size(); ++i)
    if (others[i].Frame.topLeft() == dialogFrame)
      movable = static_cast<int>(i);
  const TBatchPlacement placed = PlaceBatchWindowsIn(screen->availableGeometry(), toPlace, others, movable, current);
  if (placed.Moved)
    if (QWidget *dialog = ToolForm(7))
      MoveFrameTo(dialog, *placed.Moved);
  if (!current || placed.Window != *current)
    MoveFrameTo(window, placed.Window);
  // The image the star check asks about stays visible beside the run's windows, whole when
  // the check opens (not when it is looked at again: the user may have zoomed in since).
  if (const QWidget *check = ToolForm(9); check && check->isVisible())
    KeepMarkedImageClear(window == check && g_placementChecks == 0);
}

void InstallBatchStatusWindows() {
  RegisterToolForm(
      10, [] { return static_cast<QWidget *>(new TForm10(nullptr)); }, false);
  RegisterToolForm(
      9, [] { return static_cast<QWidget *>(new TForm9(nullptr)); }, false);
  TBatchWindowHooks &hooks = BatchWindowHooks();
  hooks.statusChanged = [] {
    if (BatchStatus.Visible)
      EnsureToolForm(10);
    if (auto *window = ToolFormAs<TForm10>(10))
      window->ShowState();
  };
  hooks.starCheckChanged = [] {
    if (StarCheck.Visible)
      EnsureToolForm(9);
    if (auto *window = ToolFormAs<TForm9>(9))
      window->ShowState();
  };
}

} // namespace quenlith
