/*
 * Builds the tool strip docked at the right edge of the main window and turns its controls into
 * shared tool state. A tool button leads to SetToolMode, which first fits the panel's fields to
 * the mode, then passes mode and stamp size on and gives the focus to the main window. Edits of
 * size, font and colour go straight into globals and settings. Code that asks for the stamp size
 * or text font gets it from the live widgets, or from the stored settings while there is no panel.
 * InstallMouseTools creates the panel and fills the hooks through which other code reaches it.
 */
#include "ui/display/ToolPanel.h"

#include "core/GuideLines.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "display/MouseTools.h"
#include "display/StarBox.h"
#include "display/ToolPreview.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/GuideLinePrompt.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/TextDialog.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/ImageWindowTools.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/RasterImage.h"

#include <QButtonGroup>
#include <QColorDialog>
#include <QComboBox>
#include <QDockWidget>
#include <QFontDialog>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quenlith {

// True for one change of SpinEdit1 only: ChooseTextFont sets it and SpinEdit1Change clears it.
bool FontSizeFromDialog = false;

namespace {

// Guarded pointers that turn null by themselves when Qt destroys the widgets, so InfoPanel and
// ToolPanel never hand out a dangling pointer at shutdown.
QPointer<QWidget> g_panel;
QPointer<TToolPanel> g_tools;

constexpr int GlyphSize = 20;

// Hints of the tool controls: section 3 of the language file.
constexpr std::uint32_t HintId(int entry, int sub = 0) {
  // The entry sits in bits 8 to 15 and the sub-entry from bit 16 up, so an entry above 255 would
  // run into the sub-entry. HintId(5, 1) is 3 + 1280 + 65536 = 66819.
  return 3u + (static_cast<std::uint32_t>(entry) << 8) + (static_cast<std::uint32_t>(sub) << 16);
}

// Family and style come from the settings, and an empty family name leaves Qt's default. The 10
// points are only the size of the button caption; the real text size is kept in FontOptions.
QFont FontFromSettings() {
  QFont font;
  if (!TextFontName.empty())
    font.setFamily(QString::fromStdString(TextFontName));
  font.setBold((TextFontStyle & 1) != 0);
  font.setItalic((TextFontStyle & 2) != 0);
  font.setUnderline((TextFontStyle & 4) != 0);
  font.setStrikeOut((TextFontStyle & 8) != 0);
  font.setPointSize(10);
  return font;
}

// The callback runs before this returns, so it may capture locals. Antialiasing is already on when
// it starts, and a callback that wants hard edges has to turn it off.
QIcon Glyph(const std::function<void(QPainter &)> &draw) {
  QPixmap pixmap(GlyphSize, GlyphSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing, true);
  draw(p);
  return QIcon(pixmap);
}

QToolButton *ToolButton(QWidget *parent, const char *name, const QString &hint) {
  auto *b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoRaise(true);
  b->setFixedSize(30, 28);
  b->setIconSize(QSize(GlyphSize, GlyphSize));
  if (!hint.isEmpty())
    SetPlainToolTip(b, hint);
  return b;
}

QString Hint(std::uint32_t id, const char *german) {
  return DisplayText(GetLangText(id, german));
}

} // namespace

TToolPanel::TToolPanel(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ToolPanel"));
  auto *grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(2);

  SpeedButton1 = ToolButton(this, "SpeedButton1", Hint(HintId(1), "Infomodus - normaler Modus"));
  SpeedButton1->setIcon(Glyph([](QPainter &p) {
    p.setPen(QPen(QColor(0, 0, 160), 1.5));
    p.drawEllipse(QRectF(2.5, 2.5, 15, 15));
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(12);
    p.setFont(f);
    p.drawText(QRect(0, 0, GlyphSize, GlyphSize), Qt::AlignCenter, QStringLiteral("i"));
  }));
  SpeedButton2 = ToolButton(this, "SpeedButton2", Hint(HintId(5), "Stempel: Rechtsklick->Auswahl, Linksklick->malen"));
  SpeedButton2->setIcon(Glyph([](QPainter &p) {
    QRadialGradient g(QPointF(10, 10), 8);
    g.setColorAt(0, Qt::white);
    g.setColorAt(1, QColor(60, 60, 60));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QRectF(2, 2, 16, 16));
  }));
  SpeedButton4 = ToolButton(this, "SpeedButton4",
                            Hint(HintId(10), "Kopier Stempel:  Rechtsklick->markieren, Linke Maustaste->kopieren"));
  SpeedButton4->setIcon(Glyph([](QPainter &p) {
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(QColor(150, 150, 150));
    p.drawEllipse(QRectF(1.5, 1.5, 10, 10));
    p.setBrush(QColor(230, 230, 230));
    p.drawEllipse(QRectF(8.5, 8.5, 10, 10));
  }));
  SpeedButton6 = ToolButton(this, "SpeedButton6", Hint(HintId(4), "Text einfügen"));
  SpeedButton6->setText(QStringLiteral("T "));
  SpeedButton6->setFont(FontFromSettings());
  SpeedButton5y = ToolButton(this, "SpeedButton5y", Hint(HintId(3), "Pfeil malen. 1.Klick: Ende, 2.Klick: Spitze"));
  SpeedButton5y->setIcon(Glyph([](QPainter &p) {
    p.setPen(QPen(Qt::black, 1.5));
    p.drawLine(QPointF(3, 17), QPointF(16, 4));
    p.setBrush(Qt::black);
    p.drawPolygon(QPolygonF({QPointF(17, 3), QPointF(10, 5), QPointF(15, 10)}));
  }));
  SpeedButton5x = ToolButton(this, "SpeedButton5x", Hint(HintId(2), "Farbauswahl Text/Pfeil"));
  SpeedButton5 = ToolButton(this, "SpeedButton5", QString());
  SpeedButton5->setText(QStringLiteral("="));
  SpeedButton5->setCheckable(true);

  // The group lets exactly one of the five mode buttons be down. SpeedButton5 is checkable too but
  // stays outside, because it is an independent switch and must not release the chosen tool.
  tools_ = new QButtonGroup(this);
  tools_->setExclusive(true);
  for (QToolButton *b : {SpeedButton1, SpeedButton2, SpeedButton4, SpeedButton6, SpeedButton5y}) {
    b->setCheckable(true);
    tools_->addButton(b);
  }
  SpeedButton1->setChecked(true);

  ComboBox1 = new QComboBox(this);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  // The index of an item is used directly as StampModeChoice, so the order here must match the
  // constants from StampPaste to StampSub.
  ComboBox1->addItems({QStringLiteral("paste"), QStringLiteral("max"), QStringLiteral("min"), QStringLiteral("add"),
                       QStringLiteral("sub")});
  SetPlainToolTip(ComboBox1, Hint(HintId(9), "Stempelfunktion"));
  SpinEdit2 = new QSpinBox(this);
  SpinEdit2->setObjectName(QStringLiteral("SpinEdit2"));
  // The wider copy stamp range is set first, so a stored size of 50 survives at this point;
  // ShowMode lowers the maximum later if the mode asks for it.
  SpinEdit2->setRange(StampSizeMin, StampSizeMaxCopy);
  SpinEdit2->setValue(std::clamp(GetFparam3Digits(15), StampSizeMin, StampSizeMaxCopy));
  SetPlainToolTip(SpinEdit2, Hint(HintId(5, 1), "Stempel Größe"));
  SpinEdit1 = new QSpinBox(this);
  SpinEdit1->setObjectName(QStringLiteral("SpinEdit1"));
  SpinEdit1->setRange(6, 100);
  // FontOptions holds the size times 16, with other options in the low four bits: 195 is size 12
  // plus 3. The clamp catches stored values outside the field's range.
  SpinEdit1->setValue(std::clamp(FontOptions / 16, 6, 100));
  SetPlainToolTip(SpinEdit1, Hint(HintId(7), "Font Größe"));
  // Nothing is connected yet, so the values set above triggered no handler and the matching
  // globals have to be set by hand.
  StampRadiusSq = StampRadiusSqOfSize(SpinEdit2->value());
  StampModeChoice = StampPaste;

  grid->addWidget(SpeedButton1, 0, 0);
  grid->addWidget(SpeedButton2, 0, 1);
  grid->addWidget(SpeedButton4, 1, 0);
  grid->addWidget(SpeedButton6, 1, 1);
  grid->addWidget(SpeedButton5y, 2, 0);
  grid->addWidget(SpeedButton5x, 2, 1);
  grid->addWidget(ComboBox1, 3, 0, 1, 2);
  grid->addWidget(SpinEdit2, 4, 0, 1, 2);
  grid->addWidget(SpeedButton5, 5, 0);
  grid->addWidget(SpinEdit1, 6, 0, 1, 2);

  const auto tool = [this](QToolButton *b, int mode, bool newSource) {
    // Uses clicked, not toggled: ShowMode presses buttons with setChecked, which emits no clicked,
    // so SetToolMode does not call itself through the button.
    connect(b, &QToolButton::clicked, this, [mode, newSource] {
      RunGuarded([mode, newSource] {
        // Only the copy stamp passes newSource, so each click on its button, even while it is
        // already down, starts without a source slot.
        if (newSource)
          CopySourceSlot = 0;
        SetToolMode(mode);
      });
    });
  };
  tool(SpeedButton1, ToolInfo, false);
  tool(SpeedButton2, ToolStamp, false);
  tool(SpeedButton4, ToolCopyStamp, true);
  tool(SpeedButton6, ToolText, false);
  tool(SpeedButton5y, ToolArrow, false);
  connect(SpeedButton5x, &QToolButton::clicked, this, [this] { RunGuarded([this] { SpeedButton5xClick(); }); });
  connect(SpeedButton5, &QToolButton::toggled, this, [](bool down) { CopyFromSameSpot = down; });
  connect(ComboBox1, &QComboBox::currentIndexChanged, this,
          [](int index) { StampModeChoice = std::clamp(index, StampPaste, StampSub); });
  // While a key is down in the field the change is held back; eventFilter makes up for it on
  // release. Changes by mouse or by setMaximum pass at once.
  connect(SpinEdit2, &QSpinBox::valueChanged, this, [this] {
    if (!sizeKeyDown_)
      RunGuarded([this] { SpinEdit2Change(); });
  });
  connect(SpinEdit1, &QSpinBox::valueChanged, this, [this] { RunGuarded([this] { SpinEdit1Change(); }); });
  SpinEdit2->installEventFilter(this);
  // The spin box contains its own line edit, so both are watched and a key is noticed whichever of
  // them receives it.
  if (QLineEdit *edit = SpinEdit2->findChild<QLineEdit *>())
    edit->installEventFilter(this);
  SpeedButton6->installEventFilter(this);

  PaintColourSwatch();
  fontDialog = [this](QFont &font) {
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, font, this);
    if (ok)
      font = chosen;
    return ok;
  };
  colourDialog = [this](QColor &colour) {
    const QColor chosen = QColorDialog::getColor(colour, this);
    // A cancelled colour dialog returns an invalid colour; the caller's colour is then left as it
    // was.
    if (!chosen.isValid())
      return false;
    colour = chosen;
    return true;
  };
  // Comes last because it needs all the fields and connections: with the stamp as current mode, a
  // stored size of 50 is cut to 31 here and SpinEdit2Change already runs.
  ShowMode(ToolMode);
}

void TToolPanel::ShowMode(int mode) {
  SpinEdit1->setVisible(mode == ToolText);
  ComboBox1->setVisible(mode == ToolStamp || mode == ToolCopyStamp);
  SpinEdit2->setVisible(mode == ToolStamp || mode == ToolCopyStamp);
  SpeedButton5->setVisible(mode == ToolCopyStamp);
  for (QToolButton *b : {SpeedButton1, SpeedButton2, SpeedButton4, SpeedButton6, SpeedButton5y})
    b->setEnabled(mode != ToolPsfMarking);
  // Lowering the maximum below the value makes Qt cut the value and emit valueChanged, so
  // SpinEdit2Change stores the cut size. After going from copy stamp at 50 to stamp, the size is
  // 31 and stays 31 on the way back.
  if (mode == ToolStamp)
    SpinEdit2->setMaximum(StampSizeMaxStar);
  else if (mode == ToolCopyStamp)
    SpinEdit2->setMaximum(StampSizeMaxCopy);
  QToolButton *pressed = nullptr;
  switch (mode) {
  case ToolInfo:
    pressed = SpeedButton1;
    break;
  case ToolStamp:
    pressed = SpeedButton2;
    break;
  case ToolText:
    pressed = SpeedButton6;
    break;
  case ToolArrow:
    pressed = SpeedButton5y;
    break;
  case ToolCopyStamp:
    pressed = SpeedButton4;
    break;
  // PSF marking and guide lines have no button here, so the last chosen tool button stays pressed.
  default:
    break;
  }
  if (pressed)
    pressed->setChecked(true);
}

void TToolPanel::SpinEdit2Change() {
  const int size = std::clamp(SpinEdit2->value(), StampSizeMin, SpinEdit2->maximum());
  StampRadiusSq = StampRadiusSqOfSize(size);
  StampSource.Changed = true;
  if (ImageWindowHooks().updateInfoPanel)
    ImageWindowHooks().updateInfoPanel(-2, 0, 0);
  // Slot 15 is the one the constructor and CurrentStampSize read back, so the size outlives the
  // panel.
  SetFparam3Digits(15, size);
}

void TToolPanel::SpinEdit1Change() {
  if (!FontSizeFromDialog)
    FontOptions = SpinEdit1->value() * 16 + (FontOptions & 15);
  FontSizeFromDialog = false;
}

void TToolPanel::ChooseTextFont() {
  QFont font = SpeedButton6->font();
  // The button's font is fixed at 10 points, so the dialog is given the size from the field
  // instead.
  font.setPointSize(SpinEdit1->value());
  if (!fontDialog || !fontDialog(font))
    return;
  // pointSize is -1 for a font defined in pixels; the size shown so far is then kept.
  const int size = std::clamp(font.pointSize() > 0 ? font.pointSize() : SpinEdit1->value(), 6, 100);
  QFont button(font);
  button.setPointSize(10);
  SpeedButton6->setFont(button);
  TextFontName = font.family().toStdString();
  // The same bits that FontFromSettings reads: bold and underlined gives 1 + 4 = 5.
  TextFontStyle =
      (font.bold() ? 1 : 0) | (font.italic() ? 2 : 0) | (font.underline() ? 4 : 0) | (font.strikeOut() ? 8 : 0);
  if (MouseToolHooks().textFontChanged)
    MouseToolHooks().textFontChanged(button);
  // The size shown comes from the dialog; only the next edit of the field takes a size
  // into FontOptions. A size equal to the shown one changes nothing at all.
  FontSizeFromDialog = SpinEdit1->value() != size;
  // Emits valueChanged before it returns, so the flag has to be set first. With 12 shown and 20
  // chosen, SpinEdit1Change runs inside this call, leaves FontOptions alone and clears the flag.
  SpinEdit1->setValue(size);
}

void TToolPanel::SpeedButton5xClick() {
  QColor colour(ColorRed(static_cast<TColor>(TextColour)), ColorGreen(static_cast<TColor>(TextColour)),
                ColorBlue(static_cast<TColor>(TextColour)));
  if (colourDialog && colourDialog(colour)) {
    TextColour = static_cast<int>(MakeColor(colour.red(), colour.green(), colour.blue()));
    PaintColourSwatch();
  }
  SpeedButton5x->setDown(false);
}

void TToolPanel::PaintColourSwatch() {
  const TColor c = static_cast<TColor>(TextColour);
  const QColor colour(ColorRed(c), ColorGreen(c), ColorBlue(c));
  SpeedButton5x->setIcon(Glyph([colour](QPainter &p) {
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::black);
    p.setBrush(colour);
    // With the one-pixel outline this covers pixels 1 to 18 of 20, which leaves a transparent
    // margin of one pixel on each side.
    p.drawRect(1, 1, GlyphSize - 3, GlyphSize - 3);
  }));
}

bool TToolPanel::eventFilter(QObject *watched, QEvent *event) {
  const QEvent::Type type = event->type();
  if (watched == SpeedButton6 && type == QEvent::MouseButtonPress &&
      static_cast<QMouseEvent *>(event)->button() == Qt::RightButton) {
    RunGuarded([this] { ChooseTextFont(); });
    // The right press is consumed here, so the button itself never sees it and the tool does not
    // change.
    return true;
  }
  if ((watched == SpinEdit2 || watched == SpinEdit2->findChild<QLineEdit *>()) &&
      (type == QEvent::KeyPress || type == QEvent::KeyRelease)) {
    const auto *key = static_cast<QKeyEvent *>(event);
    if (type == QEvent::KeyPress) {
      sizeKeyDown_ = true;
    } else if (!key->isAutoRepeat() && sizeKeyDown_) {
      // Let the field take the key first, then the size changes once.
      sizeKeyDown_ = false;
      RunGuarded([this] { SpinEdit2Change(); });
    }
  }
  // Key events are only observed and go on to the field, which still has to handle them.
  return QWidget::eventFilter(watched, event);
}

QWidget *InfoPanel() {
  return g_panel.data();
}

TToolPanel *ToolPanel() {
  return g_tools.data();
}

int CurrentStampSize() {
  if (TToolPanel *p = ToolPanel())
    return p->SpinEdit2->value();
  return std::clamp(GetFparam3Digits(15), StampSizeMin, StampSizeMaxCopy);
}

QFont TextToolFont() {
  if (TToolPanel *p = ToolPanel())
    return p->SpeedButton6->font();
  return FontFromSettings();
}

void SetToolMode(int mode) {
  TToolPanel *panel = ToolPanel();
  if (panel)
    panel->ShowMode(mode); // a size above the stamp's 31 becomes 31 here
  // Any mode change with a source slot set hides that window's first mark; the window may be gone
  // already, hence the null test.
  if (CopySourceSlot > 0)
    if (TMDIChild *source = SlotWindow(CopySourceSlot)) {
      source->Mark(MarkPoint1)->hide();
      source->SyncSlotMarks();
    }
  // Must follow ShowMode, because CurrentStampSize reads the field that ShowMode may just have
  // cut.
  SetToolModeState(mode, CurrentStampSize());
  if (ImageWindowHooks().updateInfoPanel)
    ImageWindowHooks().updateInfoPanel(-1, 0, 0);
  if (TMainForm *form = MainForm())
    form->setFocus();
}

void InstallMouseTools(TMainForm &form) {
  // The dock is the panel that "&Info/Werkzeugleiste" shows and hides; its contents take the
  // tools at the top and the info panel's pictures below them.
  auto *dock = new QDockWidget(&form);
  dock->setObjectName(QStringLiteral("Panel1"));
  // An empty widget as title bar removes the bar, and with no dock features the user cannot close,
  // move or float the panel.
  dock->setTitleBarWidget(new QWidget(dock));
  dock->setFeatures(QDockWidget::NoDockWidgetFeatures);
  auto *panel = new QWidget(dock);
  panel->setObjectName(QStringLiteral("Panel1Contents"));
  auto *layout = new QVBoxLayout(panel);
  layout->setContentsMargins(2, 2, 2, 2);
  auto *tools = new TToolPanel(panel);
  layout->addWidget(tools);
  layout->addStretch(1);
  dock->setWidget(panel);
  form.addDockWidget(Qt::RightDockWidgetArea, dock);
  dock->setVisible(InfoPanelItemChecked);
  g_panel = panel;
  g_tools = tools;
  MainToolBarHooks().setToolMode = [](int mode) { SetToolMode(mode); };
  TMouseToolHooks &hooks = MouseToolHooks();
  hooks.runTextDialog = [](int slot) { return AskTextToolText(slot); };
  hooks.guideLinesReady = [] { EnableGuideLinePromptOk(true); };
  hooks.textFontChanged = [](const QFont &font) {
    // The font is passed on only if form 21 exists; nothing is created here.
    if (auto *dialog = ToolFormAs<TForm21>(21)) {
      dialog->SetTextToolFont(font);
      dialog->update();
    }
  };
  // The commands that need guide lines may now be offered.
  GuideLineToolAvailable = true;

  // The size is passed times 16 as in FontOptions, so 12 becomes 192 with the low option bits at
  // zero. The factor handed back is not used by the preview.
  ToolPreviewHooks().renderText = [](const std::string &text, int fontSize, Raster &mask) {
    int factor = 1;
    return RenderTextMask(QString::fromStdString(text), TextToolFont(), fontSize * 16, mask, factor);
  };
}

} // namespace quenlith
