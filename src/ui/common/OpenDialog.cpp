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
#include <QCompleter>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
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
    const auto fit = [tree, least] {
      if (!tree->model() || tree->model()->columnCount(tree->rootIndex()) < 1)
        return;
      tree->resizeColumnToContents(0);
      if (tree->header()->sectionSize(0) < least)
        tree->header()->resizeSection(0, least);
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
  KeepFileNamesWhole(dialog);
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
  KeepFileNamesWhole(*this);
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
    connect(edit, &QLineEdit::textEdited, this, [this](const QString &text) { TypedFileName(text); });
}

void TPicOpenDialog::TypedFileName(const QString &text) {
  // Several names stand in quotes ("a.fits" "b.fits"): the first one is previewed.
  QString name = text.trimmed();
  if (name.startsWith(QLatin1Char('"')))
    name = name.section(QLatin1Char('"'), 1, 1);
  if (name.isEmpty())
    return;
  const QString path = QDir(directory()).absoluteFilePath(name);
  if (!QFileInfo(path).isFile())
    return;
  current_ = path;
  UpdateOpenPreview();
}

void TPicOpenDialog::SetFilterText(const std::string &filter) {
  setNameFilters(QtNameFilters(filter));
}

void TPicOpenDialog::SetCurrentFileName(const QString &name) {
  current_ = name;
  if (!name.isEmpty())
    selectFile(name);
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
