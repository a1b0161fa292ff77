// TForm17 "Text+Rahmen einfügen".
#include "ui/processing/TextFrameDialog.h"

#include "core/Histogram.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColorDialog>
#include <QFontDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSizeGrip>
#include <QSlider>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace quenlith {

// The slot the dialog is to work on, or -1. OpenTextFrameDialog sets it before the window is
// shown, showEvent copies it to slot_, and closeEvent clears both.
int TextFrameSlot = -1;

namespace {

// Holds the item's caption from the last opening, so that showEvent can use its translated text as
// the window title.
QString g_menuCaption = QStringLiteral("&Text+Rahmen einfügen");

QColor ToQColor(TColor c) {
  return QColor(ColorRed(c), ColorGreen(c), ColorBlue(c));
}
TColor FromQColor(const QColor &c) {
  return MakeColor(c.red(), c.green(), c.blue());
}

// The image borrows the raster's memory without copying, so painting on it changes the raster
// directly. The raster must outlive the image and must not be reallocated meanwhile, and its
// pixels must be four bytes wide to match the format.
QImage Wrap(Raster &r) {
  return QImage(r.Data(), r.Width, r.Height, static_cast<qsizetype>(r.Stride), QImage::Format_RGBX8888);
}

} // namespace

// ---- Painter ----

QFont TQtTextPainter::ToQFont(const TTextFont &f, bool antiAlias) {
  QFont font(QString::fromStdString(f.Name));
  // The height comes from PixelHeight, not from Size, so a caller that has only a point size must
  // convert it with FontPixelHeight first. Qt refuses a pixel size of zero or less, hence the
  // lower limit of 1.
  font.setPixelSize(std::max(1, f.PixelHeight));
  font.setBold(f.Bold);
  font.setItalic(f.Italic);
  font.setUnderline(f.Underline);
  font.setStrikeOut(f.StrikeOut);
  font.setStyleStrategy(antiAlias ? QFont::PreferAntialias : QFont::NoAntialias);
  return font;
}

int TQtTextPainter::TextWidth(const TTextFont &font, std::string_view text) {
  // Measures with the smooth font in every case. The view need not end in a zero byte, so its
  // length in bytes is passed along.
  return QFontMetrics(ToQFont(font, true))
      .horizontalAdvance(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void TQtTextPainter::DrawProbe(const TTextFont &font, bool antiAliasQuality, Raster &probe) {
  // The raster gets its memory before it is wrapped, because the image keeps the pointer it is
  // given. The white letter on black then stays in the probe when the painter and the image are
  // gone.
  probe.Allocate(16, 32, RasterFormat::Rgbx32);
  QImage image = Wrap(probe);
  image.fill(Qt::black);
  QPainter p(&image);
  // First as the platform draws the font by default, then asking for smooth letters.
  QFont f = ToQFont(font, true);
  if (!antiAliasQuality)
    f.setStyleStrategy(QFont::PreferDefault);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QPoint(0, QFontMetrics(f).ascent()), QStringLiteral("Y"));
}

void TQtTextPainter::DrawTexts(Raster &target, const TTextFont &font, const std::vector<TItem> &items,
                               bool antiAlias) {
  // Wrap assumes the four-byte format; another format would make the painter misread the rows, so
  // such a raster is left unchanged.
  if (target.Empty() || target.Format != RasterFormat::Rgbx32)
    return;
  QImage image = Wrap(target);
  QPainter p(&image);
  const QFont f = ToQFont(font, antiAlias);
  p.setRenderHint(QPainter::TextAntialiasing, antiAlias);
  p.setFont(f);
  p.setPen(ToQColor(font.Color));
  // An item's Y is the top of its line, while drawText expects the baseline. With Y 10 and an
  // ascent of 12 the text is drawn at 22.
  const int ascent = QFontMetrics(f).ascent();
  for (const TItem &item : items)
    p.drawText(QPoint(item.X, item.Y + ascent), QString::fromStdString(item.Text));
}

// ---- Dialog ----

TForm17::TForm17(QWidget *parent) : QDialog(parent, Qt::Tool) {
  // The start values are set before the signals are connected, so they do not run the handlers.
  // ApplyMemoLook comes last because it needs the memo, the title field and the colour box.
  setWindowTitle(QStringLiteral("Text+Rahmen einfügen"));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setMinimumSize(338, 402);

  auto *outer = new QHBoxLayout(this);
  auto *left = new QVBoxLayout;
  auto *right = new QVBoxLayout;
  outer->addLayout(left, 1);
  outer->addLayout(right);

  auto *frameRow = new QHBoxLayout;
  CheckBox1 = new QCheckBox(QStringLiteral("Rahmen hinzufügen"), this);
  CheckBox1->setChecked(true);
  Label1 = new QLabel(QStringLiteral("Breite:"), this);
  Edit1 = new QSpinBox(this);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setRange(FrameWidthMin, FrameWidthMax);
  Edit1->setValue(FrameWidthDefault);
  SpeedButton3 = new QToolButton(this);
  SpeedButton3->setText(QStringLiteral("Rahmenfarbe ändern"));
  SpeedButton3->setToolTip(QStringLiteral("Rahmenfarbe ändern"));
  Shape1 = new QFrame(this);
  Shape1->setFixedSize(20, 20);
  Shape1->setFrameShape(QFrame::Box);
  Shape1->setLineWidth(3);
  frameRow->addWidget(CheckBox1);
  frameRow->addWidget(Label1);
  frameRow->addWidget(Edit1);
  frameRow->addWidget(SpeedButton3);
  frameRow->addWidget(Shape1);
  frameRow->addStretch(1);
  left->addLayout(frameRow);

  auto *borderRow = new QHBoxLayout;
  Label6 = new QLabel(QStringLiteral("Randbreite:"), this);
  Edit3 = new QSpinBox(this);
  Edit3->setObjectName(QStringLiteral("Edit3"));
  Edit3->setRange(BorderWidthMin, BorderWidthMax);
  Edit3->setValue(BorderWidthDefault);
  CheckBox15 = new QCheckBox(QStringLiteral("Übergang zum Rahmen"), this);
  borderRow->addWidget(Label6);
  borderRow->addWidget(Edit3);
  borderRow->addWidget(CheckBox15);
  borderRow->addStretch(1);
  left->addLayout(borderRow);

  auto *titleRow = new QHBoxLayout;
  Label3 = new QLabel(QStringLiteral("Titel:"), this);
  Edit2 = new QLineEdit(this);
  Label5 = new QLabel(QStringLiteral("Größe:"), this);
  TrackBar1 = new QSlider(Qt::Horizontal, this);
  TrackBar1->setRange(TitleSizeMin, TitleSizeMax);
  TrackBar1->setValue(TitleSizeDefault);
  TrackBar1->setMaximumWidth(100);
  titleRow->addWidget(Label3);
  titleRow->addWidget(Edit2, 1);
  titleRow->addWidget(Label5);
  titleRow->addWidget(TrackBar1);
  left->addLayout(titleRow);

  auto *textRow = new QHBoxLayout;
  Label4 = new QLabel(QStringLiteral("Text:"), this);
  SpeedButton2 = new QToolButton(this);
  SpeedButton2->setText(QStringLiteral("|<"));
  SpeedButton5 = new QToolButton(this);
  SpeedButton5->setText(QStringLiteral("><"));
  SpeedButton7 = new QToolButton(this);
  SpeedButton7->setText(QStringLiteral(">|"));
  // A button group is exclusive by default, so checking one alignment button releases the other
  // two. The choice itself is kept in align_.
  auto *alignGroup = new QButtonGroup(this);
  for (QToolButton *b : {SpeedButton2, SpeedButton5, SpeedButton7}) {
    b->setCheckable(true);
    b->setAutoRaise(true);
    alignGroup->addButton(b);
  }
  SpeedButton2->setChecked(true);
  CheckBox9 = new QCheckBox(QStringLiteral("Abgerundet (im Bild)"), this);
  textRow->addWidget(Label4);
  textRow->addWidget(SpeedButton2);
  textRow->addWidget(SpeedButton5);
  textRow->addWidget(SpeedButton7);
  textRow->addWidget(CheckBox9);
  textRow->addStretch(1);
  left->addLayout(textRow);

  Memo1 = new QTextEdit(this);
  Memo1->setAcceptRichText(false);
  // The text wraps at the width set by UpdateMemoWidth, not at the edge of the widget, so resizing
  // the dialog does not change the line breaks.
  Memo1->setLineWrapMode(QTextEdit::FixedPixelWidth);
  // Mouse events of a scrolling text field arrive at its viewport, so the filter must sit there
  // and not on the memo itself.
  Memo1->viewport()->installEventFilter(this);
  left->addWidget(Memo1, 1);

  auto *buttons = new QHBoxLayout;
  SpeedButton4 = new QToolButton(this);
  SpeedButton4->setText(QStringLiteral("Schriftart ändern"));
  SpeedButton4->setToolTip(QStringLiteral("Schriftart ändern"));
  SpeedButton1 = new QToolButton(this);
  SpeedButton1->setText(QStringLiteral("Hintergrundfarbe ändern"));
  SpeedButton1->setToolTip(QStringLiteral("Hintergrundfarbe ändern"));
  SpeedButton6 = new QToolButton(this);
  SpeedButton6->setText(QStringLiteral("Einstellungen speichern"));
  SpeedButton6->setToolTip(QStringLiteral("Einstellungen speichern"));
  Button2 = new QPushButton(QStringLiteral("&Generier Bild"), this);
  Button1 = new QPushButton(QStringLiteral("&Fenster zu"), this);
  Image1 = new QSizeGrip(this);
  buttons->addWidget(SpeedButton4);
  buttons->addWidget(SpeedButton1);
  buttons->addWidget(SpeedButton6);
  buttons->addStretch(1);
  buttons->addWidget(Button2);
  buttons->addWidget(Button1);
  buttons->addWidget(Image1, 0, Qt::AlignBottom | Qt::AlignRight);
  left->addLayout(buttons);

  // The index of a box is also its number in HeaderBoxAvailable and in the array given to
  // ComposeHeaderText, so the three must keep the same order.
  for (int b = 0; b < HeaderBoxCount; ++b) {
    HeaderBox[static_cast<std::size_t>(b)] =
        new QCheckBox(QString::fromUtf8(HeaderBoxes[static_cast<std::size_t>(b)].Caption), this);
    right->addWidget(HeaderBox[static_cast<std::size_t>(b)]);
  }
  Button3 = new QPushButton(QStringLiteral("&Header-Infos einfügen"), this);
  right->addWidget(Button3);
  right->addStretch(1);

  // The two choosers are replaceable function members. Their contract is to change the argument
  // only when they return true; a cancelled colour dialog returns an invalid colour and leaves it
  // alone.
  chooseColour = [this](TColor &c) {
    const QColor q = QColorDialog::getColor(ToQColor(c), this);
    if (!q.isValid())
      return false;
    c = FromQColor(q);
    return true;
  };
  chooseFont = [this](TTextFont &f) {
    bool ok = false;
    QFont start(QString::fromStdString(f.Name), f.Size);
    start.setBold(f.Bold);
    start.setItalic(f.Italic);
    start.setUnderline(f.Underline);
    start.setStrikeOut(f.StrikeOut);
    const QFont q = QFontDialog::getFont(&ok, start, this);
    if (!ok)
      return false;
    f.Name = q.family().toStdString();
    // pointSize is -1 for a font defined in pixels; the old size is then kept. The text colour is
    // not part of a QFont and stays as it was.
    f.Size = std::clamp(q.pointSize() > 0 ? q.pointSize() : f.Size, FontSizeMin, FontSizeMax);
    f.Bold = q.bold();
    f.Italic = q.italic();
    f.Underline = q.underline();
    f.StrikeOut = q.strikeOut();
    return true;
  };

  // Wraps a handler in RunGuarded, because an exception must not travel out of a slot into Qt's
  // event dispatch.
  const auto guarded = [this](void (TForm17::*fn)()) { return [this, fn] { RunGuarded([this, fn] { (this->*fn)(); }); }; };
  // The clicked signal comes only from user action, not from setChecked. That is why ShowParams
  // calls CheckBox1Click itself.
  connect(CheckBox1, &QCheckBox::clicked, this, guarded(&TForm17::CheckBox1Click));
  connect(Button3, &QPushButton::clicked, this, guarded(&TForm17::Button3Click));
  connect(Button2, &QPushButton::clicked, this, guarded(&TForm17::Button2Click));
  connect(Button1, &QPushButton::clicked, this, &QDialog::close);
  connect(SpeedButton6, &QToolButton::clicked, this, guarded(&TForm17::SpeedButton6Click));
  connect(SpeedButton3, &QToolButton::clicked, this, [this] {
    RunGuarded([this] {
      if (chooseColour && chooseColour(frameColour_)) {
        ApplyMemoLook();
        SettingChanged();
      }
    });
  });
  connect(SpeedButton1, &QToolButton::clicked, this, [this] {
    RunGuarded([this] {
      if (chooseColour && chooseColour(background_)) {
        ApplyMemoLook();
        SettingChanged();
      }
    });
  });
  connect(SpeedButton4, &QToolButton::clicked, this, [this] {
    RunGuarded([this] {
      if (chooseFont && chooseFont(font_)) {
        ApplyMemoLook();
        // The memo width is computed with the font among its inputs, so it has to be worked out
        // again after a change. A new colour does not need this.
        UpdateMemoWidth();
        SettingChanged();
      }
    });
  });
  for (QToolButton *b : {SpeedButton2, SpeedButton5, SpeedButton7})
    connect(b, &QToolButton::clicked, this, [this, b] {
      align_ = b == SpeedButton5 ? TTextAlign::Centre : b == SpeedButton7 ? TTextAlign::Right : TTextAlign::Left;
      ApplyMemoLook();
      SettingChanged();
    });
  connect(Edit1, &QSpinBox::valueChanged, this, [this] {
    UpdateMemoWidth();
    SettingChanged();
  });
  connect(Edit3, &QSpinBox::valueChanged, this, [this] { SettingChanged(); });
  // The title can change the memo width but is not one of the stored settings, so it does not
  // enable the save button.
  connect(Edit2, &QLineEdit::textChanged, this, [this] { UpdateMemoWidth(); });
  connect(TrackBar1, &QSlider::valueChanged, this, [this] {
    UpdateMemoWidth();
    SettingChanged();
  });
  for (QCheckBox *c : {CheckBox15, CheckBox9})
    connect(c, &QCheckBox::clicked, this, [this] { SettingChanged(); });
  ApplyMemoLook();
}

void TForm17::SettingChanged() {
  // Spin boxes and the slider report changes made by code too; loading_ keeps ShowParams from
  // marking those as changes by the user.
  if (!loading_)
    SpeedButton6->setEnabled(true);
}

void TForm17::ApplyMemoLook() {
  // The pixel height is set on a copy, so font_ keeps the values that were chosen or loaded.
  TTextFont f = font_;
  f.PixelHeight = FontPixelHeight(f.Size);
  Memo1->setFont(TQtTextPainter::ToQFont(f, true));
  Memo1->setStyleSheet(QStringLiteral("QTextEdit { color: %1; background-color: %2; }")
                           .arg(ToQColor(f.Color).name(), ToQColor(background_).name()));
  Edit2->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background-color: %2; }")
                           .arg(ToQColor(f.Color).name(), ToQColor(background_).name()));
  Shape1->setStyleSheet(QStringLiteral("QFrame { border: 3px solid %1; }").arg(ToQColor(frameColour_).name()));
  const Qt::Alignment a = align_ == TTextAlign::Centre  ? Qt::AlignHCenter
                          : align_ == TTextAlign::Right ? Qt::AlignRight
                                                        : Qt::AlignLeft;
  // The alignment belongs to each paragraph, not to the widget, so it is applied to the whole
  // document. Merging a format that holds only the alignment leaves other paragraph properties as
  // they are.
  QTextCursor cursor(Memo1->document());
  cursor.select(QTextCursor::Document);
  QTextBlockFormat format;
  format.setAlignment(a);
  cursor.mergeBlockFormat(format);
}

TTextFrameSettings TForm17::ReadParams() const {
  // Colours, font and alignment come from the members, since the widgets only display them; the
  // rest is read from the controls.
  TTextFrameSettings s;
  s.Frame = CheckBox1->isChecked();
  s.FrameColor = frameColour_;
  s.FrameWidth = Edit1->value();
  s.Font = font_;
  s.Background = background_;
  s.TitleSize = TrackBar1->value();
  s.Rounded = CheckBox9->isChecked();
  s.BorderWidth = Edit3->value();
  s.Transition = CheckBox15->isChecked();
  s.Align = align_;
  return s;
}

void TForm17::ShowParams(const TTextFrameSettings &s) {
  loading_ = true;
  CheckBox1->setChecked(s.Frame);
  frameColour_ = s.FrameColor;
  Edit1->setValue(s.FrameWidth);
  font_ = s.Font;
  background_ = s.Background;
  TrackBar1->setValue(s.TitleSize);
  CheckBox9->setChecked(s.Rounded);
  Edit3->setValue(s.BorderWidth);
  CheckBox15->setChecked(s.Transition);
  align_ = s.Align;
  (align_ == TTextAlign::Centre ? SpeedButton5 : align_ == TTextAlign::Right ? SpeedButton7 : SpeedButton2)
      ->setChecked(true);
  loading_ = false;
  // Runs after loading_ is cleared, so it enables the save button as a side effect; showEvent
  // disables it again afterwards.
  CheckBox1Click();
  ApplyMemoLook();
}

void TForm17::CheckBox1Click() {
  const bool on = CheckBox1->isChecked();
  Edit1->setEnabled(on);
  SpeedButton3->setEnabled(on);
  UpdateMemoWidth();
  SettingChanged();
}

TTextFrameInput TForm17::Input() const {
  // Lines is left empty here. That is enough for the width calculation; Button2Click fills it in
  // before generating.
  TTextFrameInput in;
  in.Settings = ReadParams();
  in.Title = Edit2->text().toStdString();
  return in;
}

void TForm17::UpdateMemoWidth() {
  // Before the first show, and after closing, there is no valid slot, and the last width stays in
  // place.
  if (!IsUsedSlot(slot_))
    return;
  TQtTextPainter painter;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot_)];
  memoWidth_ = TextFrameMemoWidth(img.Width, img.Height, Input(), painter);
  // The widget gets at least one pixel, but memoWidth_ keeps the computed value, so MemoLines can
  // still recognise a width of zero or less.
  Memo1->setLineWrapColumnOrWidth(std::max(1, memoWidth_));
}

// Breaks the text the way the memo shows it, using the same font and width. With a width of 300, a
// paragraph 700 pixels long gives at least three lines. An empty paragraph stays one empty line,
// and without a usable width each paragraph is taken whole.
std::vector<std::string> TForm17::MemoLines() const {
  TTextFont f = font_;
  f.PixelHeight = FontPixelHeight(f.Size);
  const QFont font = TQtTextPainter::ToQFont(f, true);
  std::vector<std::string> lines;
  const QStringList paragraphs = Memo1->toPlainText().split(QLatin1Char('\n'));
  for (const QString &paragraph : paragraphs) {
    if (paragraph.isEmpty() || memoWidth_ <= 0) {
      lines.push_back(paragraph.toStdString());
      continue;
    }
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(memoWidth_);
      // Trimming removes the space at which a line was broken, but also any blanks typed at the
      // start of a paragraph.
      lines.push_back(paragraph.mid(line.textStart(), line.textLength()).trimmed().toStdString());
    }
    layout.endLayout();
  }
  return lines;
}

void TForm17::Button3Click() {
  if (!IsUsedSlot(slot_))
    return;
  std::array<bool, HeaderBoxCount> checked{};
  // A box counts only if it is both enabled and checked, so an entry the image does not offer is
  // never requested.
  for (int b = 0; b < HeaderBoxCount; ++b)
    checked[static_cast<std::size_t>(b)] =
        HeaderBox[static_cast<std::size_t>(b)]->isEnabled() && HeaderBox[static_cast<std::size_t>(b)]->isChecked();
  std::string title = Edit2->text().toStdString();
  std::string memo = Memo1->toPlainText().toStdString();
  // Takes the title and the memo by reference and may change both, so both are written back to
  // their fields below.
  ComposeHeaderText(slot_, checked, title, memo);
  Edit2->setText(QString::fromStdString(title));
  Memo1->setPlainText(QString::fromStdString(memo));
  // The new plain text replaces the paragraphs, so the alignment has to be merged into them again.
  ApplyMemoLook();
}

void TForm17::Button2Click() {
  // Cleared first, so an early return or an exception does not leave the number of an earlier
  // result behind.
  lastResult_ = -1;
  if (!IsUsedSlot(slot_))
    return;
  TTextFrameInput in = Input();
  // The lines are taken at the last moment, so they match the current text and the current memo
  // width.
  in.Lines = MemoLines();
  TQtTextPainter painter;
  const int r = GenerateTextFrameImage(slot_, std::move(in), painter);
  // The generated slot is already held in r, so the shared globals can be released before the
  // result is shown. If r is not positive, no window opens, but the value is still kept in
  // lastResult_.
  SourceSlot = -1;
  ResultSlot = -1;
  if (r > 0) {
    ComputeHistogram(r, false, true);
    ShowImageWindow(r);
  }
  lastResult_ = r;
}

void TForm17::SpeedButton6Click() {
  // The button goes grey only after a successful save, so a failed one can be tried again.
  if (SaveTextFrameSettings(ProgramDir, ReadParams()))
    SpeedButton6->setEnabled(false);
}

void TForm17::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  slot_ = TextFrameSlot;
  if (slot_ > 0 && IsUsedSlot(slot_)) {
    // Each show resets the boxes: everything the image offers is checked, the rest is unchecked
    // and locked. An earlier selection is not kept.
    for (int b = 0; b < HeaderBoxCount; ++b) {
      const bool available = HeaderBoxAvailable(slot_, b);
      HeaderBox[static_cast<std::size_t>(b)]->setChecked(available);
      HeaderBox[static_cast<std::size_t>(b)]->setEnabled(available);
    }
    // Starts from the values now in the controls, so a setting that is not read keeps its current
    // value.
    TTextFrameSettings s = ReadParams();
    std::string error;
    const bool ok = LoadTextFrameSettings(ProgramDir, s, error);
    // A load that fails without a message leaves the controls alone; one that fails with a message
    // applies what was read and then reports the error.
    if (ok || !error.empty())
      ShowParams(s); // the lines read before a bad one stay applied
    if (!error.empty())
      MessageDialog(error, DialogKind::Error);
    UpdateMemoWidth();
  }
  // Must follow ShowParams, which ends by enabling the button; otherwise freshly loaded settings
  // would look unsaved.
  SpeedButton6->setEnabled(false);
  // The first-show flag is tested first and so is used up even when no language is active; the
  // captions are translated on that one show at most.
  if (ConsumeFirstShow(17) && LangActive) {
    setWindowTitle(CaptionWithoutAmpersand(g_menuCaption));
    TranslateFormByTags(this);
    const std::pair<QToolButton *, std::pair<std::uint32_t, const char *>> hints[] = {
        {SpeedButton3, {2581, "Rahmenfarbe ändern"}},
        {SpeedButton4, {2837, "Schriftart ändern"}},
        {SpeedButton1, {3093, "Hintergrundfarbe ändern"}},
        {SpeedButton6, {3349, "Einstellungen speichern"}}};
    for (const auto &[button, text] : hints)
      button->setToolTip(QString::fromStdString(GetLangText(text.first, text.second)));
  }
}

void TForm17::resizeEvent(QResizeEvent *event) {
  // The layout gives the title field the width left of the header panel.
  QDialog::resizeEvent(event);
}

bool TForm17::eventFilter(QObject *watched, QEvent *event) {
  if (watched == Memo1->viewport() && event->type() == QEvent::MouseButtonPress) {
    // A click below the last line adds an empty line to write in.
    const auto *mouse = static_cast<QMouseEvent *>(event);
    // The end of the text is estimated as 1.3 times the font height per paragraph plus 4. With
    // three paragraphs and a height of 20 the limit is 82, so a click at 90 adds a line. The event
    // is passed on afterwards, so the click still reaches the memo.
    const int lines = Memo1->document()->blockCount();
    const double h = FontPixelHeight(font_.Size);
    if (mouse->position().y() > lines * 1.3 * h + 4)
      Memo1->append(QString());
  }
  return QDialog::eventFilter(watched, event);
}

void TForm17::closeEvent(QCloseEvent *event) {
  // Undoes the ReduceBorderIcons call made on opening. The image may have been closed in the
  // meantime, so the slot is checked first, and slot_ is cleared only after this.
  if (slot_ > 0 && IsUsedSlot(slot_))
    RestoreBorderIcons(slot_);
  TextFrameSlot = -1;
  SourceSlot = -1;
  ResultSlot = -1;
  slot_ = -1;
  QDialog::closeEvent(event); // the registry frees the window and resets its flags
}

void OpenTextFrameDialog(QAction *item) {
  const int slot = ActiveSlot();
  // Nothing has been changed yet at this point, so a missing image or a form that cannot be
  // created leaves no trace.
  if (slot <= 0 || !EnsureToolForm(17))
    return;
  if (item)
    g_menuCaption = item->text();
  // The caption and the slot must be set before FadeInForm, because showEvent reads both when the
  // window appears.
  TextFrameSlot = slot;
  ReduceBorderIcons(slot);
  FadeInForm(ToolForm(17));
  if (item)
    AddLastFunction(item);
}

void InstallTextFrameCommand(TMainForm &form) {
  // The factory runs later, when the form is wanted, so the main window is looked up at that time.
  // The number 17 must match the one used for opening and for the first-show flag.
  RegisterToolForm(
      17, [] { return static_cast<QWidget *>(new TForm17(MainForm())); }, false);
  QMenu *more = EditSubmenu(form, QStringLiteral("Weitere Funktionen"));
  // The handler needs the action that is created only by the same call, so it reads it from a
  // holder filled afterwards.
  auto self = std::make_shared<QPointer<QAction>>();
  QAction *a = AddMenuCommand(more, "TextRahmeneinfgen1", QStringLiteral("&Text+Rahmen einfügen"),
                              [self] { OpenTextFrameDialog(self->data()); });
  *self = a;
}

} // namespace quenlith
