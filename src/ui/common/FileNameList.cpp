// Lists of file names that keep each name whole.
#include "ui/common/FileNameList.h"

#include "ui/common/ImageChoiceDialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QListWidget>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>

#include <algorithm>

namespace quenlith {

namespace {

// Room the style keeps on both sides of an entry's text.
int TextMargins(const QAbstractItemView *view) {
  // Both steps use this style; the application's style stands in when the view has none.
  const QStyle *style = view->style() ? view->style() : QApplication::style();
  // With a focus margin of 2 this gives 2 * (2 + 1) = 6 pixels, taken off the room for the text.
  return 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
}

// Changes the text at painting time, so the model, and with it the entry's text and tooltip, keeps
// the whole name.
class TFileNameDelegate : public QStyledItemDelegate {
public:
  explicit TFileNameDelegate(QAbstractItemView *view) : QStyledItemDelegate(view), view_(view) {}

  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // Must follow initStyleOption, which fills opt.text with the model's full text and would undo
    // the shortening.
    opt.text = ShownFileName(view_, index);
    // The text already fits; a second elision by the style could cut into the file name.
    opt.textElideMode = Qt::ElideNone;
    const QWidget *widget = opt.widget ? opt.widget : view_;
    const QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
  }

private:
  QAbstractItemView *view_;
};

} // namespace

QString ShownFileName(const QAbstractItemView *view, const QModelIndex &index) {
  const QString text = index.data(Qt::DisplayRole).toString();
  if (!view || !view->viewport())
    return text;
  // The entry's rectangle can reach beyond the viewport, so both ends are clipped to the visible
  // part. For a rectangle from 0 to 299 in a viewport 200 wide with margins of 6, right is 199 and
  // room is 199 - 0 + 1 - 6 = 194. A very narrow list still yields a width of at least 1.
  const QRect rect = view->visualRect(index);
  const int right = std::min(rect.right(), view->viewport()->width() - 1);
  const int room = std::max(1, right - std::max(rect.left(), 0) + 1 - TextMargins(view));
  return ShortenedFileName(text, room, view->fontMetrics());
}

void ShowFileNamesWhole(QListWidget *list) {
  if (!list)
    return;
  // The list is the delegate's parent because setItemDelegate does not take ownership.
  list->setItemDelegate(new TFileNameDelegate(list));
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setTextElideMode(Qt::ElideNone);
  // Every entry names its whole file in its tooltip.
  const auto tipNames = [list](int first, int last) {
    for (int row = first; row <= last; ++row)
      if (QListWidgetItem *item = list->item(row); item && item->toolTip() != item->text())
        item->setToolTip(item->text());
  };
  // Tooltips are set at insertion, so an entry needs its text before it is added.
  QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, list,
                   [tipNames](const QModelIndex &, int first, int last) { tipNames(first, last); });
  // Covers entries added before this call; for an empty list last is -1 and the loop does not run.
  tipNames(0, list->count() - 1);
}

} // namespace quenlith
