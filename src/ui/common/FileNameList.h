#pragma once
// Lists of file names with their folders: each entry shows the file name whole and
// shortens only the folder before it to the list's visible width (as the image choosers
// do); the whole name is the entry's tooltip. The entries' texts stay the whole names.
#include <QString>

class QAbstractItemView;
class QListWidget;
class QModelIndex;

namespace quenlith {

// Makes the list show its entries so (no horizontal scrolling; entries added later too).
void ShowFileNamesWhole(QListWidget *list);

// The text the list shows for an entry: ShortenedFileName of its text for the room the
// entry has in the list's visible width.
QString ShownFileName(const QAbstractItemView *view, const QModelIndex &index);

} // namespace quenlith
