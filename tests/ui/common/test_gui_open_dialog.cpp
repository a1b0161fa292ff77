// The file dialogs' views show every file name whole: three long names that differ only in
// their middle stay told apart in the list and in the detail view.
#include "ui/common/OpenDialog.h"
#include "ui/common/SaveDialog.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include <memory>

using namespace quenlith;

namespace {

const QStringList Names = {
    QString::fromUtf8("Hubble Deep Field Kanal Rot 300s Gain 120 Offset 30 Nacht 2 gestapelt.tif"),
    QString::fromUtf8("Hubble Deep Field Kanal Grün 300s Gain 120 Offset 30 Nacht 2 gestapelt.tif"),
    QString::fromUtf8("Hubble Deep Field Kanal Blau 300s Gain 120 Offset 30 Nacht 2 gestapelt.tif"),
    QString::fromUtf8("kurz.fit")};

// Every name of the folder in the view: its row's cell is at least as wide as the name.
void ExpectNamesWhole(QFileDialog &dialog, QAbstractItemView *view, const QString &folder) {
  auto *model = qobject_cast<QFileSystemModel *>(view->model());
  ASSERT_NE(model, nullptr);
  const QModelIndex root = model->index(folder);
  QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(root), static_cast<int>(Names.size()), 5000);
  QCoreApplication::processEvents();
  QTest::qWait(20);
  for (int row = 0; row < model->rowCount(root); ++row) {
    const QModelIndex index = model->index(row, 0, root);
    const QString name = index.data().toString();
    SCOPED_TRACE(name.toStdString());
    const int text = view->fontMetrics().horizontalAdvance(name);
    const int icon = view->iconSize().isValid() ? view->iconSize().width() : 16;
    EXPECT_GE(view->visualRect(index).width(), text + icon) << "the cell holds the whole name";
  }
  (void)dialog;
}

} // namespace

TEST(FileDialogNames, NamesThatDifferInTheMiddleStayApart) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.filePath(QString::fromUtf8("Aufnahmen über Nacht"));
  ASSERT_TRUE(QDir().mkpath(folder));
  for (const QString &name : Names) {
    QFile f(folder + QLatin1Char('/') + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  }
  for (const char *kind : {"open", "save"}) {
    for (const QFileDialog::ViewMode mode : {QFileDialog::Detail, QFileDialog::List}) {
      SCOPED_TRACE(std::string(kind) + (mode == QFileDialog::Detail ? " detail" : " list"));
      std::unique_ptr<QFileDialog> dialog;
      if (std::string(kind) == "open")
        dialog = std::make_unique<TPicOpenDialog>();
      else
        dialog = std::make_unique<TJSaveDialog>();
      dialog->setNameFilter(QStringLiteral("Alle (*)"));
      dialog->setViewMode(mode);
      dialog->resize(640, 400);
      dialog->setDirectory(folder);
      dialog->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
      QAbstractItemView *view = mode == QFileDialog::Detail
                                    ? static_cast<QAbstractItemView *>(dialog->findChild<QTreeView *>("treeView"))
                                    : static_cast<QAbstractItemView *>(dialog->findChild<QListView *>("listView"));
      ASSERT_NE(view, nullptr);
      ExpectNamesWhole(*dialog, view, folder);
      dialog->hide();
    }
  }
}

TEST(DistinctShortName, NamesShortenWhereTheyAgree) {
  const QFontMetrics metrics(QFont(QStringLiteral("DejaVu Sans"), 9));
  const QStringList hubble = {QString::fromUtf8("Hubble Deep Field Kanal Blau 300s Gain 120.tif"),
                              QString::fromUtf8("Hubble Deep Field Kanal Grün 300s Gain 120.tif"),
                              QString::fromUtf8("Hubble Deep Field Kanal Rot 300s Gain 120.tif")};
  const QStringList parts = {QStringLiteral("Blau"), QString::fromUtf8("Grün"), QStringLiteral("Rot")};
  for (int width : {120, 160, 220, 400}) {
    SCOPED_TRACE(width);
    QStringList shown;
    for (qsizetype i = 0; i < hubble.size(); ++i) {
      QStringList neighbours;
      if (i > 0)
        neighbours << hubble[i - 1];
      if (i + 1 < hubble.size())
        neighbours << hubble[i + 1];
      const QString text = DistinctShortName(hubble[i], neighbours, width, metrics);
      SCOPED_TRACE(text.toStdString());
      EXPECT_LE(metrics.horizontalAdvance(text), width);
      EXPECT_TRUE(text.contains(parts[i])) << "the part that differs stays whole";
      if (metrics.horizontalAdvance(hubble[i]) <= width) {
        EXPECT_EQ(text, hubble[i]);
      }
      shown << text;
    }
    shown.removeDuplicates();
    EXPECT_EQ(shown.size(), 3) << "three files, three different texts";
  }
  // A name without neighbours that share anything is shortened in its middle.
  const QString lone = QStringLiteral("Ein sehr langer Dateiname ohne Geschwister.fit");
  const QString text = DistinctShortName(lone, {QStringLiteral("anders.fit")}, 100, metrics);
  EXPECT_LE(metrics.horizontalAdvance(text), 100);
  EXPECT_TRUE(text.startsWith(QStringLiteral("Ein")));
}
