// tPicOpenDialog: the picture open dialog with its preview panel.
#include "ui/common/OpenDialog.h"

#include "core/Language.h"
#include "core/Settings.h"
#include "formats/Avi.h"
#include "formats/OpenPreview.h"
#include "ui/base/LanguageQt.h"
#include "ui/frame/BusyState.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHideEvent>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace quenlith {

namespace {
constexpr int PreviewIntervalMs = 100;
} // namespace

void CloseNameCompleter(QFileDialog &dialog) {
  for (auto *edit : dialog.findChildren<QLineEdit *>(QStringLiteral("fileNameEdit")))
    if (QCompleter *completer = edit->completer())
      if (QWidget *popup = completer->popup(); popup && popup->isVisible())
        popup->hide();
}

QString DistinctShortName(const QString &name, const QStringList &neighbours, int width, const QFontMetrics &metrics) {
  if (metrics.horizontalAdvance(name) <= width)
    return name;
  // The start and the end the name shares with the others; what lies between tells it apart.
  qsizetype head = 0, tail = 0;
  for (const QString &other : neighbours) {
    if (other == name)
      continue;
    qsizetype p = 0;
    while (p < name.size() && p < other.size() && name[p] == other[p])
      ++p;
    qsizetype q = 0;
    while (q < name.size() - p && q < other.size() && name[name.size() - 1 - q] == other[other.size() - 1 - q])
      ++q;
    head = std::max(head, p);
    tail = std::max(tail, q);
  }
  tail = std::min(tail, name.size() - head);
  const QString own = name.mid(head, name.size() - head - tail);
  const int ownWidth = metrics.horizontalAdvance(own);
  if (own.isEmpty() || ownWidth >= width)
    return metrics.elidedText(name, Qt::ElideMiddle, width);
  // The shared start and end give way (each in its middle, the extension stays), never the
  // part that differs.
  const QString start = name.left(head), end = name.right(tail);
  const int rest = width - ownWidth;
  const int startWidth = metrics.horizontalAdvance(start), endWidth = metrics.horizontalAdvance(end);
  int startRoom = rest / 2, endRoom = rest - startRoom;
  if (startWidth < startRoom) {
    endRoom += startRoom - startWidth;
    startRoom = startWidth;
  } else if (endWidth < endRoom) {
    startRoom += endRoom - endWidth;
    endRoom = endWidth;
  }
  return metrics.elidedText(start, Qt::ElideMiddle, startRoom) + own +
         metrics.elidedText(end, Qt::ElideMiddle, endRoom);
}

namespace {

// Draws the names of a file list within the visible width, shortened where a name agrees
// with its neighbours (the list is sorted, so names that look alike stand together).
class TDistinctNameDelegate : public QStyledItemDelegate {
public:
  explicit TDistinctNameDelegate(QAbstractItemView *view) : QStyledItemDelegate(view), view_(view) {}

  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget *widget = opt.widget ? opt.widget : view_;
    const QStyle *style = widget ? widget->style() : QApplication::style();
    if (index.column() == 0 && !opt.text.isEmpty()) {
      // The room the style leaves the text inside the part of the cell that can be seen.
      QStyleOptionViewItem visible = opt;
      visible.rect.setRight(std::min(opt.rect.right(), view_->viewport()->width() - 1));
      const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &visible, widget);
      const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
      const int room = std::max(1, text.width() - 2 * margin);
      if (opt.fontMetrics.horizontalAdvance(opt.text) > room) {
        QStringList neighbours;
        for (int row : {index.row() - 1, index.row() + 1})
          if (const QModelIndex n = index.sibling(row, 0); n.isValid())
            neighbours << n.data().toString();
        opt.text = DistinctShortName(opt.text, neighbours, room, opt.fontMetrics);
      }
      opt.textElideMode = Qt::ElideNone;
    }
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
  }

private:
  QAbstractItemView *view_;
};

} // namespace

void KeepFileNamesWhole(QFileDialog &dialog) {
  // The detail view's name column grows to the longest name of the folder shown (its
  // start width is the least): files that differ only in the middle of a long name would
  // otherwise all show the same start and end.
  if (auto *tree = dialog.findChild<QTreeView *>(QStringLiteral("treeView"))) {
    tree->setTextElideMode(Qt::ElideNone);
    const int least = tree->header()->sectionSize(0);
    // The other columns (size, type, date) are never narrower than their texts: the last one
    // stretched into what the widened name column left and showed "15:2" for a time. It
    // keeps its width now; the view scrolls sideways where the columns need it.
    tree->header()->setStretchLastSection(false);
    const auto fit = [tree, least] {
      if (!tree->model() || tree->model()->columnCount(tree->rootIndex()) < 1)
        return;
      tree->resizeColumnToContents(0);
      if (tree->header()->sectionSize(0) < least)
        tree->header()->resizeSection(0, least);
      QHeaderView *header = tree->header();
      for (int c = 1; c < header->count(); ++c) {
        if (header->isSectionHidden(c))
          continue;
        const int before = header->sectionSize(c);
        tree->resizeColumnToContents(c);
        if (header->sectionSize(c) < before)
          header->resizeSection(c, before);
      }
    };
    // The folder's entries arrive in batches from the file system model's own thread: the
    // column is fitted once after each batch.
    auto *refit = new QTimer(tree);
    refit->setSingleShot(true);
    refit->setInterval(0);
    QObject::connect(refit, &QTimer::timeout, tree, fit);
    const auto later = [refit] { refit->start(); };
    if (QAbstractItemModel *model = tree->model()) {
      QObject::connect(model, &QAbstractItemModel::rowsInserted, refit, later);
      QObject::connect(model, &QAbstractItemModel::layoutChanged, refit, later);
      QObject::connect(model, &QAbstractItemModel::modelReset, refit, later);
    }
    QObject::connect(&dialog, &QFileDialog::directoryEntered, refit, later);
  }
  // The list view shortens a name too long for it where it agrees with its neighbours.
  if (auto *list = dialog.findChild<QListView *>(QStringLiteral("listView"))) {
    list->setTextElideMode(Qt::ElideNone);
    list->setItemDelegate(new TDistinctNameDelegate(list));
  }
}

namespace {

// Room left beside a dialog for the window manager's frame.
constexpr int FrameAllowance = 40;

int ComboFrameWidth(QComboBox &combo) {
  QStyleOptionComboBox opt;
  opt.initFrom(&combo);
  opt.editable = combo.isEditable();
  opt.frame = combo.hasFrame();
  opt.subControls = QStyle::SC_All;
  const QRect edit = combo.style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, &combo);
  return std::max(0, combo.width() - edit.width());
}

// Keeps a file dialog's folder box, type box and completion list readable (see
// KeepFileDialogReadable).
class TFileDialogFit : public QObject {
public:
  explicit TFileDialogFit(QFileDialog &dialog)
      : QObject(&dialog), dialog_(dialog), lookIn_(dialog.findChild<QComboBox *>(QStringLiteral("lookInCombo"))),
        type_(dialog.findChild<QComboBox *>(QStringLiteral("fileTypeCombo"))) {
    dialog.installEventFilter(this);
    if (type_)
      type_->installEventFilter(this);
    if (auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
      if (QCompleter *completer = edit->completer()) {
        QAbstractItemView *popup = completer->popup();
        popup_ = popup;
        popup->installEventFilter(this);
        popup->setTextElideMode(Qt::ElideNone);
        popup->setItemDelegate(new TDistinctNameDelegate(popup));
      }
  }

  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == &dialog_ && event->type() == QEvent::Show)
      WidenForTexts();
    else if (watched == type_ && event->type() == QEvent::Paint)
      return PaintTypeBox();
    else if (watched == popup_ &&
             (event->type() == QEvent::Show || event->type() == QEvent::Resize || event->type() == QEvent::Move))
      WidenPopup();
    return false;
  }

  void WidenNow() { WidenForTexts(); }

private:
  QRect Available() const {
    QScreen *screen = dialog_.screen() ? dialog_.screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  }

  // The width a box needs for text (its icon beside it), no more than its share of the screen.
  int Wanted(QComboBox &combo, const QString &text, bool icon) const {
    const int iconWidth = icon ? combo.iconSize().width() + 4 : 0;
    const int need = combo.fontMetrics().horizontalAdvance(text) + iconWidth + ComboFrameWidth(combo) + 8;
    return std::min(need, static_cast<int>(Available().width() * FileDialogBoxScreenShare));
  }

  void WidenForTexts() {
    // The boxes' widths at this size (the layout has not placed them yet when the dialog
    // is about to show).
    if (QLayout *l = dialog_.layout()) {
      l->activate();
      l->setGeometry(dialog_.rect());
    }
    int missing = 0;
    if (lookIn_) {
      QString path = lookIn_->currentText();
      if (path.isEmpty())
        path = QDir::toNativeSeparators(dialog_.directory().absolutePath());
      missing = std::max(missing, Wanted(*lookIn_, path, true) - lookIn_->width());
    }
    if (type_) {
      int widest = 0;
      for (int i = 0; i < type_->count(); ++i)
        widest = std::max(widest, Wanted(*type_, type_->itemText(i), false));
      missing = std::max(missing, widest - type_->width());
    }
    // Wider by what the boxes miss, no larger than the screen (less a window frame). Only
    // the size: the dialog places itself over its parent (on the screen) right after.
    const QRect free = Available();
    const int width = std::min(dialog_.width() + std::max(missing, 0), free.width() - FrameAllowance);
    const int height = std::min(dialog_.height(), free.height() - FrameAllowance);
    if (width != dialog_.width() || height != dialog_.height())
      dialog_.resize(width, height);
  }

  bool PaintTypeBox() {
    // The type box draws its entry shortened at the end: a long list of patterns gives way,
    // the entry's name stays (the box itself would cut the text off where it ends).
    QStylePainter painter(type_);
    QStyleOptionComboBox opt;
    opt.initFrom(type_);
    opt.editable = false;
    opt.frame = type_->hasFrame();
    opt.subControls = QStyle::SC_All;
    opt.iconSize = type_->iconSize();
    opt.currentIcon = type_->itemIcon(type_->currentIndex());
    if (type_->view() && type_->view()->isVisible())
      opt.state |= QStyle::State_On;
    const QRect edit = type_->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, type_);
    const int iconWidth = opt.currentIcon.isNull() ? 0 : opt.iconSize.width() + 4;
    opt.currentText = type_->fontMetrics().elidedText(type_->currentText(), Qt::ElideRight,
                                                      std::max(1, edit.width() - iconWidth - 4));
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
    return true;
  }

  // The completion list as wide as its widest entry (within the screen; moved left when it
  // would leave it), so that long names that agree at their start are told apart.
  void WidenPopup() {
    auto *view = qobject_cast<QAbstractItemView *>(popup_);
    if (widening_ || !view || !view->isVisible() || !view->model())
      return;
    const QFontMetrics metrics = view->fontMetrics();
    int widest = 0;
    const int rows = std::min(view->model()->rowCount(view->rootIndex()), 500);
    for (int row = 0; row < rows; ++row)
      widest = std::max(widest,
                        metrics.horizontalAdvance(view->model()->index(row, 0, view->rootIndex()).data().toString()));
    const int icon = view->iconSize().isValid() ? view->iconSize().width() : 16;
    int chrome = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1) +
                 view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
    if (const auto *area = qobject_cast<QAbstractScrollArea *>(view))
      chrome += 2 * area->frameWidth();
    const QRect free = Available();
    const int wanted = std::min(widest + icon + 12 + chrome, free.width());
    if (view->width() >= wanted)
      return;
    const int left = std::clamp(view->x(), free.left(), free.right() + 1 - wanted);
    widening_ = true;
    view->setGeometry(left, view->y(), wanted, view->height());
    widening_ = false;
  }

  QFileDialog &dialog_;
  QComboBox *lookIn_ = nullptr;
  QComboBox *type_ = nullptr;
  QWidget *popup_ = nullptr;
  bool widening_ = false;
};

} // namespace

namespace {
const char *const ReadableMark = "quenlithReadable";

// Catches the first showing of every file dialog that was not made readable where it was
// made.
class TFileDialogWatch : public QObject {
public:
  using QObject::QObject;
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() != QEvent::Show)
      return false;
    auto *dialog = qobject_cast<QFileDialog *>(watched);
    // A dialog the platform draws itself has none of the widgets to fit.
    if (!dialog || dialog->property(ReadableMark).toBool() ||
        !dialog->findChild<QComboBox *>(QStringLiteral("lookInCombo")))
      return false;
    dialog->setProperty(ReadableMark, true);
    KeepFileNamesWhole(*dialog);
    // This showing is under way: the boxes are widened for it now, later ones by the fit.
    (new TFileDialogFit(*dialog))->WidenNow();
    return false;
  }
};
} // namespace

void KeepFileDialogReadable(QFileDialog &dialog) {
  dialog.setProperty(ReadableMark, true);
  KeepFileNamesWhole(dialog);
  // The program's tool windows (histogram, FITS header ...) stay on top: a file dialog must
  // not go behind them.
  dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  new TFileDialogFit(dialog);
}

void KeepEveryFileDialogReadable() {
  static QPointer<TFileDialogWatch> watch;
  if (watch || !QCoreApplication::instance())
    return;
  watch = new TFileDialogWatch(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(watch);
}

QStringList QtNameFilters(const std::string &filter) {
  const QStringList parts = QString::fromStdString(filter).split(QLatin1Char('|'));
  QStringList out;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (const QString &p : parts[i + 1].split(QLatin1Char(';')))
      if (!p.trimmed().isEmpty())
        patterns << p.trimmed();
    out << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return out;
}

bool ChooseToolFile(QWidget *parent, const QString &title, bool save, const std::string &filter, const QString &suffix,
                    const QString &selected, const TFileDialogScript &script, QString &name) {
  QFileDialog dialog(parent, title);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog.setNameFilters(QtNameFilters(filter));
  dialog.setDefaultSuffix(suffix);
  KeepFileDialogReadable(dialog);
  if (!selected.isEmpty())
    dialog.selectFile(selected);
  const bool ok = script ? script(dialog) : dialog.exec() == QDialog::Accepted;
  CloseNameCompleter(dialog);
  const QStringList chosen = dialog.selectedFiles();
  if (!ok || chosen.isEmpty())
    return false;
  name = chosen.first();
  return true;
}

TPicOpenDialog::Script &TPicOpenDialog::ScriptHook() {
  static Script script;
  return script;
}

TPicOpenDialog::TPicOpenDialog(QWidget *parent) : QFileDialog(parent) {
  setObjectName(QStringLiteral("tPicOpenDialog1"));
  setOption(QFileDialog::DontUseNativeDialog, true);
  setFileMode(QFileDialog::ExistingFiles);
  setAcceptMode(QFileDialog::AcceptOpen);
  setSizeGripEnabled(true);
  KeepFileDialogReadable(*this);
  AviPreviewReader = &ReadAviFirstFrame;

  ClientPanel = new QFrame(this);
  ClientPanel->setObjectName(QStringLiteral("ClientPanel"));
  static_cast<QFrame *>(ClientPanel)->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  auto *box = new QVBoxLayout(ClientPanel);
  PreviewCheck = new QCheckBox(QStringLiteral("Vorschau"), ClientPanel);
  PreviewCheck->setObjectName(QStringLiteral("showhidepreview"));
  SetPlainToolTip(PreviewCheck, QStringLiteral("Vorschau ein-/ausschalten"));
  SizeLabel = new QLabel(ClientPanel);
  SizeLabel->setObjectName(QStringLiteral("Bildgroesse"));
  SizeLabel->setTextFormat(Qt::PlainText);
  SizeLabel->setAlignment(Qt::AlignCenter);
  PreviewImage = new QLabel(ClientPanel);
  PreviewImage->setObjectName(QStringLiteral("PreviewImage"));
  PreviewImage->setFixedSize(PreviewBoxWidth, PreviewBoxHeight);
  PreviewImage->setAlignment(Qt::AlignCenter);
  box->addWidget(PreviewCheck, 0, Qt::AlignRight);
  box->addWidget(SizeLabel);
  box->addWidget(PreviewImage);
  box->addStretch(1);
  // The panel keeps the picture's width while it shows none: the dialog's controls do not
  // jump aside when the first picture comes (and the dialog's first size makes room for it).
  const QMargins margins = box->contentsMargins();
  ClientPanel->setMinimumWidth(PreviewBoxWidth + margins.left() + margins.right() +
                               2 * static_cast<QFrame *>(ClientPanel)->frameWidth());
  // The non-native dialog lays its controls out in a grid: the panel goes to the right.
  if (auto *grid = qobject_cast<QGridLayout *>(layout()))
    grid->addWidget(ClientPanel, 0, grid->columnCount(), grid->rowCount(), 1);

  Timer2 = new QTimer(this);
  Timer2->setObjectName(QStringLiteral("Timer2"));
  Timer2->setInterval(PreviewIntervalMs);
  connect(Timer2, &QTimer::timeout, this, &TPicOpenDialog::PreviewTimerTick);
  connect(PreviewCheck, &QCheckBox::toggled, this, &TPicOpenDialog::PreviewCheckToggled);
  connect(this, &QFileDialog::currentChanged, this, [this](const QString &path) {
    current_ = path;
    UpdateOpenPreview();
  });
  // A name typed into the file name field is the dialog's current file as well: the view's
  // selection does not follow typing, so the field is watched itself.
  if (auto *edit = findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
    connect(edit, &QLineEdit::textEdited, this, [this](const QString &text) {
      if (!TypedFileName(text))
        ClearPreviewWhenNothingChosen();
    });
  // Another folder, or a selection that became empty: no picture of a file no longer chosen.
  connect(this, &QFileDialog::directoryEntered, this, [this] { ClearPreviewWhenNothingChosen(); });
  if (auto *list = findChild<QListView *>(QStringLiteral("listView")))
    if (QItemSelectionModel *selection = list->selectionModel())
      connect(selection, &QItemSelectionModel::selectionChanged, this, [this] { ClearPreviewWhenNothingChosen(); });
}

void TPicOpenDialog::ClearPreviewWhenNothingChosen() {
  if (auto *list = findChild<QListView *>(QStringLiteral("listView")))
    if (QItemSelectionModel *selection = list->selectionModel(); selection && selection->hasSelection())
      return;
  // A name in the field that names a file of the folder shown is the file chosen.
  if (auto *edit = findChild<QLineEdit *>(QStringLiteral("fileNameEdit")); edit && TypedFileName(edit->text()))
    return;
  ClearPreview();
}

void TPicOpenDialog::ClearPreview() {
  current_.clear();
  PreviewLastFile.clear();
  PreviewImage->clear();
  PreviewImage->setVisible(false);
  SizeLabel->clear();
}

bool TPicOpenDialog::TypedFileName(const QString &text) {
  // Several names stand in quotes ("a.fits" "b.fits"): the first one is previewed.
  QString name = text.trimmed();
  if (name.startsWith(QLatin1Char('"')))
    name = name.section(QLatin1Char('"'), 1, 1);
  if (name.isEmpty())
    return false;
  const QString path = QDir(directory()).absoluteFilePath(name);
  if (!QFileInfo(path).isFile())
    return false;
  current_ = path;
  UpdateOpenPreview();
  return true;
}

void TPicOpenDialog::SetFilterText(const std::string &filter) {
  setNameFilters(QtNameFilters(filter));
}

void TPicOpenDialog::SetCurrentFileName(const QString &name) {
  // Selecting a file of another folder first empties the selection (and with it the
  // preview): the name is taken after.
  if (!name.isEmpty())
    selectFile(name);
  current_ = name;
}

bool TPicOpenDialog::Execute() {
  PreviewCheck->setChecked(OptionFlags[0] != 0);
  PreviewShown = OptionFlags[0] != 0;
  Timer2->start();
  bool accepted = false;
  if (ScriptHook())
    accepted = ScriptHook()(*this);
  else
    accepted = exec() == QDialog::Accepted;
  CloseNameCompleter(*this);
  Timer2->stop();
  QToolTip::hideText();
  OptionFlags[0] = PreviewCheck->isChecked() ? 1 : 0;
  return accepted;
}

void TPicOpenDialog::hideEvent(QHideEvent *event) {
  CloseNameCompleter(*this);
  QFileDialog::hideEvent(event);
}

void TPicOpenDialog::PreviewCheckToggled(bool on) {
  if (on)
    return;
  PreviewImage->setVisible(false);
  SizeLabel->clear();
}

void TPicOpenDialog::PreviewTimerTick() {
  if (!PreviewCheck->isChecked()) {
    PreviewShown = false;
  } else if (!PreviewShown) {
    PreviewShown = true;
    UpdateOpenPreview();
  }
}

void TPicOpenDialog::UpdateOpenPreview() {
  if (!PreviewCheck->isChecked() || PreviewRunning)
    return;
  PreviewRunning = true;
  struct Reset {
    bool &flag;
    ~Reset() { flag = false; }
  } reset{PreviewRunning};
  ScopedCursor cursor;
  const QString name = current_;
  if (!name.isEmpty() && name == PreviewLastFile) {
    PreviewImage->setVisible(true);
    return;
  }
  TOpenPreview preview;
  if (!name.isEmpty())
    MakeFilePreview(name.toStdString(), preview);
  SizeLabel->setText(DisplayText(PreviewLabelText(preview.Width, preview.Height)));
  if (preview.Width < 1 || preview.Height < 1 || preview.Picture.Empty()) {
    PreviewImage->clear();
    PreviewImage->setVisible(false);
    return;
  }
  const TPreviewImage &p = preview.Picture;
  const QImage image(p.Rgb.data(), p.Width, p.Height, static_cast<qsizetype>(p.Width) * 3, QImage::Format_RGB888);
  PreviewImage->setPixmap(QPixmap::fromImage(
      image.scaled(PreviewBoxWidth, PreviewBoxHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  PreviewImage->setVisible(true);
  PreviewLastFile = name;
}

} // namespace quenlith
