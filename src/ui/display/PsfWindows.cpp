// TForm34 "PSF Bestimmung" and TForm35 "PSF Infos": the PSF windows of the locked star.
#include "ui/display/PsfWindows.h"

#include "core/Language.h"
#include "core/Settings.h"
#include "display/InfoPanel.h"
#include "formats/Stamp.h"
#include "measure/StarFit.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/display/InfoPanel.h"
#include "ui/display/LineProfileWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/RasterImage.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableWidget>

#include <cstring>

namespace quenlith {

namespace {

// Shows the locked star's fit in a plot window and collects its values in a table window, both
// working on the shared StarBox. RefreshPsfWindow is the centre: it fits the star again, updates
// the info panel's texts and picture, then redraws the plot if it is visible. The plot window's
// spin boxes change the global fit offsets and call it. Keys pressed in either window are handed
// to the info panel, which in turn reaches these windows through the hooks set in
// InstallProfileWindows.
constexpr int PlotForm = 34;
constexpr int TableForm = 35;
constexpr int KeyL = 76;
constexpr int KeyM = 77;
constexpr int KeyDelete = 46;

// The key code as the star keys take it: letters as upper-case codes, Delete as 46.
int KeyCode(const QKeyEvent *event) {
  // Delete needs its own case: Qt's code for it is 0x01000007, whose low byte would be 7 instead
  // of 46.
  const int key = event->key();
  if (key == Qt::Key_Delete)
    return KeyDelete;
  if (key >= Qt::Key_A && key <= Qt::Key_Z)
    return key; // Qt's letter codes are the upper-case ASCII codes, as the key codes are
  return key & 0xFF;
}

void PassToStarKeys(int key) {
  // Before the panel exists, or after it is gone, the key is dropped.
  if (TInfoPanel *panel = InfoPanelWidget())
    panel->StarKeys(key);
}

QString TranslatedHeader(std::uint32_t id, const std::string &german) {
  // The language text may be written as a field label; one trailing colon is cut so that it reads
  // as a column header. An empty text passes through, as back() needs at least one character.
  std::string text = GetLangText(id, german);
  if (!text.empty() && text.back() == ':')
    text.pop_back();
  return DisplayText(text);
}

} // namespace

// ---- TForm34 ----

TForm34::TForm34(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form34"));
  // CustomizeWindowHint turns off the default title bar buttons, so just the title and the close
  // button named here remain.
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setAttribute(Qt::WA_QuitOnClose, false);
  setWindowTitle(QStringLiteral("PSF Bestimmung"));
  Label2 = new QLabel(QStringLiteral("Überbelichtung:"), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->setGeometry(8, 10, 100, 20);
  SpinEdit2 = new QSpinBox(this);
  SpinEdit2->setObjectName(QStringLiteral("SpinEdit2"));
  SpinEdit2->setRange(-128, 127);
  SpinEdit2->setGeometry(110, 8, 60, 24);
  Label1 = new QLabel(QStringLiteral("Hintergrund:"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(8, 40, 100, 20);
  SpinEdit1 = new QSpinBox(this);
  SpinEdit1->setObjectName(QStringLiteral("SpinEdit1"));
  SpinEdit1->setRange(-128, 127);
  SpinEdit1->setGeometry(110, 38, 60, 24);
  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(8, 70, PsfPlotWidth, PsfPlotHeight);
  Button1 = new QPushButton(QStringLiteral("Ok"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(8 + (PsfPlotWidth - 75) / 2, 70 + PsfPlotHeight + 8, 75, 25);
  // The height adds up from the plot's top at 70: 8 pixels of space, the button's 25 and 8 below
  // it make the 41.
  setFixedSize(PsfPlotWidth + 16, 70 + PsfPlotHeight + 41);
  // Key presses go to the child with the focus, and a spin box would keep the ones it handles. The
  // filter lets the window see them first.
  for (QWidget *w :
       {static_cast<QWidget *>(SpinEdit1), static_cast<QWidget *>(SpinEdit2), static_cast<QWidget *>(Button1)})
    w->installEventFilter(this);

  // The global is set first, then stored, then used: RefreshPsfWindow takes no argument and runs
  // on the globals as they stand.
  connect(SpinEdit1, &QSpinBox::valueChanged, this, [](int v) {
    RunGuarded([v] {
      PsfBackgroundOffset = v;
      StoreFparam3Fields();
      RefreshPsfWindow();
    });
  });
  connect(SpinEdit2, &QSpinBox::valueChanged, this, [](int v) {
    RunGuarded([v] {
      PsfOverexposureOffset = v;
      StoreFparam3Fields();
      RefreshPsfWindow();
    });
  });
  connect(Button1, &QPushButton::clicked, this, [this] { close(); });
}

void TForm34::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  RunGuarded([this] {
    {
      // Without the blockers, setValue would store the fields and fit the star again while the
      // second box still held its old value. They end with this scope, before the one refresh
      // below.
      const QSignalBlocker b1(SpinEdit1), b2(SpinEdit2);
      SpinEdit1->setValue(PsfBackgroundOffset);
      SpinEdit2->setValue(PsfOverexposureOffset);
    }
    if (ConsumeFirstShow(PlotForm)) {
      CentreOnScreen(this);
      if (LangActive) {
        SetCaptionFromLanguage(Button1, 262);
        // The title's text decides for the whole group: a language without it keeps the German
        // title and both labels, so the window does not mix languages there.
        if (!LookupLangText(1310979).empty()) {
          SetTitleFromLanguage(this, 1310979);
          SetCaptionFromLanguage(Label1, 1376515);
          SetCaptionFromLanguage(Label2, 1442051);
        }
      }
    }
    // Runs on every show, because RefreshPsfWindow skips the plot while the window is hidden. The
    // window already counts as visible at this point, so the plot is drawn.
    RefreshPsfWindow();
  });
}

void TForm34::closeEvent(QCloseEvent *event) {
  QWidget::closeEvent(event);
  // The window goes once this event is handled; the panel alone is refreshed, its star
  // drawn without the fit's marks.
  FormCreated[PlotForm] = false;
  RunGuarded([] { RefreshPsfWindow(); });
}

// Passes the key on to the panel and returns true for L and M alone. Other keys, such as digits,
// are still handled by the spin box that has the focus.
bool TForm34::StarKey(int key) {
  const bool letter = key == KeyL || key == KeyM;
  // L and M take the focus out of the spin boxes, so that typing does not go on changing an
  // offset.
  if (letter)
    Button1->setFocus();
  PassToStarKeys(key);
  return letter;
}

bool TForm34::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::KeyPress) {
    auto *key = static_cast<QKeyEvent *>(event);
    // Shortcuts with Ctrl or Alt are left to the widget; Ctrl+L, for instance, does not count as
    // the star key L.
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))
      return QWidget::eventFilter(watched, event);
    bool consumed = false;
    RunGuarded([&] { consumed = StarKey(KeyCode(key)); });
    if (consumed)
      return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TForm34::keyPressEvent(QKeyEvent *event) {
  RunGuarded([this, event] { StarKey(KeyCode(event)); });
  QWidget::keyPressEvent(event);
}

void TForm34::DrawPlot() {
  // Plot is kept between calls so its buffer can be used again. The label gets a pixmap of its own
  // and does not depend on that buffer.
  RenderPsfPlot(StarBox, FitMarks.data(), Plot);
  if (!Plot.Empty())
    Image1->setPixmap(QPixmap::fromImage(WrapRaster(Plot)));
}

void RenderPsfPlot(const TLockedpart &box, const std::uint8_t *marks, Raster &picture) {
  // Memory is allocated on the first call or when the caller hands in a picture of another size or
  // format.
  if (picture.Width != PsfPlotWidth || picture.Height != PsfPlotHeight || picture.Format != RasterFormat::Rgbx32)
    picture.Allocate(PsfPlotWidth, PsfPlotHeight, RasterFormat::Rgbx32);
  // Every byte at 255 is white. This comes before the dots are computed, so a star that yields
  // none leaves an empty plot and not the previous one.
  std::memset(picture.Data(), 255, picture.ByteCount());
  std::vector<TPsfDot> dots;
  if (!PsfPlotDots(box, marks, picture.Width, picture.Height, dots))
    return;
  for (const TPsfDot &d : dots)
    DrawSoftDot(picture, false, d.Colour, d.Diameter, d.X, d.Y);
}

// ---- TForm35 ----

TForm35::TForm35(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form35"));
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_QuitOnClose, false);
  setWindowTitle(QStringLiteral("PSF Infos"));
  StringGrid1 = new QTableWidget(1, PsfTableColumns, this);
  StringGrid1->setObjectName(QStringLiteral("StringGrid1"));
  StringGrid1->verticalHeader()->hide();
  StringGrid1->verticalHeader()->setDefaultSectionSize(20);
  StringGrid1->verticalHeader()->setMinimumSectionSize(20);
  StringGrid1->horizontalHeader()->setSectionsClickable(true);
  StringGrid1->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  StringGrid1->horizontalHeader()->setHighlightSections(false);
  StringGrid1->setSelectionMode(QAbstractItemView::ContiguousSelection);
  StringGrid1->setSelectionBehavior(QAbstractItemView::SelectItems);
  StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Cells clip their text as a string grid does; the full text is what Ctrl+C copies.
  StringGrid1->setTextElideMode(Qt::ElideNone);
  StringGrid1->setWordWrap(false);
  StringGrid1->setColumnWidth(0, 250);
  for (int c = 1; c < PsfTableColumns; ++c)
    StringGrid1->setColumnWidth(c, 64);
  // Both are needed: key presses arrive at the table itself, mouse presses at its viewport.
  StringGrid1->installEventFilter(this);
  StringGrid1->viewport()->installEventFilter(this);
  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  CheckBox1 = new QCheckBox(QStringLiteral("Daten Automatisch hinzufügen"), Panel1);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  Button1 = new QPushButton(QStringLiteral("Schließen"), Panel1);
  Button1->setObjectName(QStringLiteral("Button1"));
  // Gives the table its header row and one empty data row, so Rows() finds a complete table from
  // the start.
  SetRows({PsfTableHeaders});

  // The header is pressed through the event filter (a header click selects the column's
  // data rows, not Qt's whole column).
  disconnect(StringGrid1->horizontalHeader(), &QHeaderView::sectionPressed, nullptr, nullptr);
  connect(StringGrid1->horizontalHeader(), &QHeaderView::sectionPressed, this,
          [this](int column) { RunGuarded([this, column] { HeaderPressed(column); }); });
  connect(CheckBox1, &QCheckBox::toggled, this, [](bool on) { RunGuarded([on] { OptionFlags[33] = on ? 1 : 0; }); });
  connect(Button1, &QPushButton::clicked, this, [this] { close(); });
  // 33 + 250 + 1 + 390 makes 674: the first column and six value columns of 64, with one pixel of
  // grid line for each. showEvent repeats this sum with the real column widths.
  resize(33 + 250 + 1 + 6 * 65, 260);
}

// Reads the grid into the form the table functions work on: index 0 is the header, and grid row r
// is index r + 1. Cells without an item become empty texts.
std::vector<TPsfRow> TForm35::Rows() const {
  std::vector<TPsfRow> rows;
  rows.reserve(static_cast<std::size_t>(StringGrid1->rowCount()) + 1);
  TPsfRow header;
  for (int c = 0; c < PsfTableColumns; ++c) {
    const QTableWidgetItem *h = StringGrid1->horizontalHeaderItem(c);
    header[static_cast<std::size_t>(c)] = h ? h->text().toStdString() : std::string();
  }
  rows.push_back(header);
  for (int r = 0; r < StringGrid1->rowCount(); ++r) {
    TPsfRow row;
    for (int c = 0; c < PsfTableColumns; ++c) {
      const QTableWidgetItem *item = StringGrid1->item(r, c);
      row[static_cast<std::size_t>(c)] = item ? item->text().toStdString() : std::string();
    }
    rows.push_back(row);
  }
  return rows;
}

// The counterpart of Rows(): index 0 goes into the header, the rest into the grid. An empty list
// is ignored because there would be no header to read.
void TForm35::SetRows(const std::vector<TPsfRow> &rows) {
  if (rows.empty())
    return;
  for (int c = 0; c < PsfTableColumns; ++c)
    StringGrid1->setHorizontalHeaderItem(
        c, new QTableWidgetItem(QString::fromStdString(rows[0][static_cast<std::size_t>(c)])));
  // A table keeps at least one data row, as a grid with its header row does.
  const int dataRows = std::max(static_cast<int>(rows.size()) - 1, 1);
  // Surplus grid rows go here. With a header alone, rows.size() is 1, dataRows becomes 1, and the
  // loop fills that row with empty texts because index 1 lies past the end.
  StringGrid1->setRowCount(dataRows);
  for (int r = 0; r < dataRows; ++r)
    for (int c = 0; c < PsfTableColumns; ++c) {
      const std::size_t rr = static_cast<std::size_t>(r) + 1;
      const QString text = rr < rows.size() ? QString::fromStdString(rows[rr][static_cast<std::size_t>(c)]) : QString();
      // Existing items are reused; a new one belongs to the table once setItem has taken it.
      if (QTableWidgetItem *item = StringGrid1->item(r, c))
        item->setText(text);
      else
        StringGrid1->setItem(r, c, new QTableWidgetItem(text));
    }
  WidenColumnsToTexts();
}

void TForm35::WidenColumnsToTexts() {
  // The value columns start at the designed 64 pixels; a value wider than its column (a flux
  // of nine digits and two decimals) widens it, so that no number shows cut. Columns never
  // shrink: a width the user dragged stays.
  const QFontMetrics metrics(StringGrid1->font());
  // Collects how much the columns grew, so that the window can grow by the same amount. A column
  // of 64 that needs 76 adds 12. Column 0 is not measured and keeps its width.
  int added = 0;
  for (int c = 1; c < PsfTableColumns; ++c) {
    int needed = 0;
    for (int r = 0; r < StringGrid1->rowCount(); ++r)
      if (const QTableWidgetItem *item = StringGrid1->item(r, c))
        needed = std::max(needed, metrics.horizontalAdvance(item->text()) + 2 * CellPadding);
    if (needed > StringGrid1->columnWidth(c)) {
      added += needed - StringGrid1->columnWidth(c);
      StringGrid1->setColumnWidth(c, needed);
    }
  }
  // A hidden window is not resized here; its first show works out the width from the columns.
  if (added > 0 && isVisible())
    resize(width() + added, height());
}

int TForm35::AddRow(const TPsfRow &cells) {
  // Works on a copy of the whole table and writes it back, so the place of the new row is decided
  // in AddPsfTableRow and the header passes through unchanged.
  std::vector<TPsfRow> rows = Rows();
  const int row = AddPsfTableRow(rows, cells);
  SetRows(rows);
  return row;
}

bool TForm35::RowSelection() const {
  // The grid's selection behaviour serves as the mode flag: CellPressed and HeaderPressed set it,
  // and the Delete key removes rows only while it is SelectRows.
  return StringGrid1->selectionBehavior() == QAbstractItemView::SelectRows;
}

void TForm35::SelectDataRows(int top, int bottom, int left, int right) {
  StringGrid1->clearSelection();
  // An inverted range is a valid call and leaves nothing selected.
  if (bottom < top || StringGrid1->rowCount() == 0)
    return;
  StringGrid1->setRangeSelected(QTableWidgetSelectionRange(top, left, bottom, right), true);
}

void TForm35::CellPressed(int row, int column) {
  // A press below the last row gives row -1 and changes neither the mode nor the selection here.
  if (row < 0)
    return;
  // A press in the first column selects the row and switches to row mode. In the other columns
  // only the mode is set; the selection is left to Qt, which still receives the press.
  if (column == 0) {
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    SelectDataRows(row, row, 0, PsfTableColumns - 1);
  } else {
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectItems);
  }
}

void TForm35::HeaderPressed(int column) {
  // The first column's header selects nothing. For the others, cell mode is set, so Delete does
  // not remove rows after a column has been chosen.
  if (column < 1 || column >= PsfTableColumns)
    return;
  StringGrid1->setSelectionBehavior(QAbstractItemView::SelectItems);
  SelectDataRows(0, StringGrid1->rowCount() - 1, column, column);
}

void TForm35::DeleteSelectedRows() {
  const QList<QTableWidgetSelectionRange> ranges = StringGrid1->selectedRanges();
  if (ranges.isEmpty())
    return;
  // The ranges are merged into one span from the topmost to the lowest row; rows 1 to 2 together
  // with row 5 would count as 1 to 5.
  int top = ranges.first().topRow(), bottom = ranges.first().bottomRow();
  for (const auto &r : ranges) {
    top = std::min(top, r.topRow());
    bottom = std::max(bottom, r.bottomRow());
  }
  std::vector<TPsfRow> rows = Rows();
  // Grid rows are data rows 1..n of the table.
  const int newBottom = DeletePsfTableRows(rows, top + 1, bottom + 1);
  SetRows(rows);
  // newBottom counts with the header, so 1 is taken off to get a grid row. The limit keeps the
  // selection inside a table that has just become shorter; if nothing is left to select,
  // SelectDataRows clears it.
  SelectDataRows(top, std::min(newBottom - 1, StringGrid1->rowCount() - 1), 0, PsfTableColumns - 1);
}

QString TForm35::SelectionText() const {
  const QList<QTableWidgetSelectionRange> ranges = StringGrid1->selectedRanges();
  if (ranges.isEmpty())
    return QString();
  // Copies the rectangle around the selected ranges. Rows move by 1 because of the header in
  // Rows(), columns stay as they are.
  int top = ranges.first().topRow(), bottom = ranges.first().bottomRow();
  int left = ranges.first().leftColumn(), right = ranges.first().rightColumn();
  for (const auto &r : ranges) {
    top = std::min(top, r.topRow());
    bottom = std::max(bottom, r.bottomRow());
    left = std::min(left, r.leftColumn());
    right = std::max(right, r.rightColumn());
  }
  return QString::fromStdString(PsfTableCopyText(Rows(), top + 1, left, bottom + 1, right));
}

void TForm35::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  RunGuarded([this] {
    if (!ConsumeFirstShow(TableForm))
      return;
    TPsfRow headers = PsfTableHeaders;
    if (LangActive) {
      // Pairs of column and text number. The columns not listed keep their captions from
      // PsfTableHeaders.
      static constexpr std::pair<int, std::uint32_t> Ids[] = {
          {0, 6944}, {3, 655619}, {4, 721155}, {5, 786691}, {6, 852227}};
      for (const auto &[column, id] : Ids)
        headers[static_cast<std::size_t>(column)] =
            TranslatedHeader(id, headers[static_cast<std::size_t>(column)]).toStdString();
      SetCaptionFromLanguage(Button1, 3851);
      SetCaptionFromLanguage(CheckBox1, 2097411);
      SetTitleFromLanguage(this, 1966339);
    }
    // Only the header row is exchanged; data rows already in the grid are read and written back
    // unchanged.
    std::vector<TPsfRow> rows = Rows();
    rows[0] = headers;
    SetRows(rows);
    int width = 33;
    for (int c = 0; c < PsfTableColumns; ++c)
      width += StringGrid1->columnWidth(c) + 1;
    resize(width, height());
    {
      // The box is set from the option; without the blocker, toggled would write the same option
      // straight back.
      const QSignalBlocker block(CheckBox1);
      CheckBox1->setChecked(OptionFlags[33] != 0);
    }
    CentreOnScreen(this);
  });
}

void TForm35::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  constexpr int PanelHeight = 36;
  StringGrid1->setGeometry(0, 0, width(), height() - PanelHeight);
  Panel1->setGeometry(0, height() - PanelHeight, width(), PanelHeight);
  // The check box has to end before the centred button. At width 674 it gets at most 337 - 50 =
  // 287, and the button starts at 292. In very narrow windows the limit stays at 60.
  CheckBox1->setGeometry(8, 8, std::min(CheckBox1->sizeHint().width(), std::max(width() / 2 - 50, 60)), 20);
  const int bw = 90;
  Button1->setGeometry((width() - bw) / 2, 6, bw, 25);
}

bool TForm35::eventFilter(QObject *watched, QEvent *event) {
  if (watched == StringGrid1->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto *mouse = static_cast<QMouseEvent *>(event);
    const QPoint pos = mouse->position().toPoint();
    const int row = StringGrid1->rowAt(pos.y());
    const int column = StringGrid1->columnAt(pos.x());
    RunGuarded([this, row, column] { CellPressed(row, column); });
    if (row >= 0 && column == 0)
      return true; // the row is selected; Qt would select the cell alone
  }
  if (watched == StringGrid1 && event->type() == QEvent::KeyPress) {
    auto *key = static_cast<QKeyEvent *>(event);
    // In cell mode Delete does not stop here but goes on to the panel's star keys as code 46.
    if (key->key() == Qt::Key_Delete && RowSelection()) {
      RunGuarded([this] { DeleteSelectedRows(); });
      return true;
    }
    // The second test also accepts Ctrl+C with further modifiers, such as Shift, which the
    // standard shortcut does not match.
    if (key->matches(QKeySequence::Copy) || ((key->modifiers() & Qt::ControlModifier) && key->key() == Qt::Key_C)) {
      RunGuarded([this] {
        if (QClipboard *clipboard = QGuiApplication::clipboard())
          clipboard->setText(SelectionText());
      });
      return true;
    }
    // Keys without Ctrl go to the panel and afterwards to the table as well, so the arrow keys
    // still move in the grid.
    if (!(key->modifiers() & Qt::ControlModifier))
      RunGuarded([key] { PassToStarKeys(KeyCode(key)); });
  }
  return QWidget::eventFilter(watched, event);
}

// ---- The refresh and the table row ----

bool PsfWindowExists() {
  return ToolForm(PlotForm) != nullptr;
}

bool PsfWindowVisible() {
  QWidget *w = ToolForm(PlotForm);
  return w && w->isVisible();
}

void RefreshPsfWindow() {
  // Without a measured star there is nothing to fit, and the panel and the plot stay as they are.
  if (!StarBox.Measured)
    return;
  // The fit comes first: the texts, the picture and the plot below all show its result.
  FitStarProfile(StarBox.MeasurePlane, StarBox, false, true);
  TInfoPanel *panel = InfoPanelWidget();
  if (panel)
    panel->ShowStarInfo();
  // The panel draws the star box only when this flag is set. The box has not moved, but its marks
  // may have changed with the fit, so the flag is set by hand.
  StarBox.Changed = true;
  if (panel)
    panel->DrawLockedStar();
  // A closed or hidden plot window is passed over; it draws itself through the refresh in its
  // showEvent.
  auto *plot = ToolFormAs<TForm34>(PlotForm);
  if (plot && plot->isVisible())
    plot->DrawPlot();
}

void AddPsfRow() {
  if (!EnsureToolForm(TableForm))
    return;
  auto *table = ToolFormAs<TForm35>(TableForm);
  if (!table)
    return;
  // Shown before the row is added, so the first show has already set the translated headers and
  // the column widths.
  if (!table->isVisible())
    FadeInForm(table);
  // Brings the texts up to date before they are copied. Without a measured star or with a width of
  // 0.01 or less, the row takes StarInfoTexts as they stand.
  if (StarBox.Measured && StarBox.FwhmA > 0.01f)
    FormatStarInfo(StarBox);
  TPsfRow cells;
  // StarInfoTexts must hold at least as many entries as the table has columns, in the same order.
  for (std::size_t c = 0; c < cells.size(); ++c)
    cells[c] = StarInfoTexts[c];
  table->AddRow(cells);
}

void OpenPsfWindow() {
  // The star is tested first, so no window is created without one. The fit is not started here but
  // by the window's showEvent.
  if (!StarBox.Measured || !EnsureToolForm(PlotForm))
    return;
  FadeInForm(ToolForm(PlotForm));
}

void InstallProfileWindows(TMainForm &) {
  InstallLineProfileWindow();
  RegisterToolForm(
      PlotForm, [] { return static_cast<QWidget *>(new TForm34(MainForm())); }, false);
  RegisterToolForm(
      TableForm, [] { return static_cast<QWidget *>(new TForm35(MainForm())); }, true);
  // The hooks keep no window pointer: the functions behind them look the window up on each call,
  // so they stay valid while windows are closed and created again.
  TInfoPanelPsfHooks &hooks = InfoPanelPsfHooks();
  hooks.refresh = [] { RefreshPsfWindow(); };
  hooks.addRow = [] { AddPsfRow(); };
  hooks.open = [] { OpenPsfWindow(); };
  hooks.exists = [] { return PsfWindowExists(); };
  hooks.visible = [] { return PsfWindowVisible(); };
}

} // namespace quenlith
