// The file dialogs: every file name whole in their views (three long names that differ only
// in their middle stay told apart in the list and in the detail view), the folder and the
// types readable, the preview only of a chosen file, the completion list wide enough, and
// the dialogs in front of the tool windows.
#include "formats/OpenableFiles.h"
#include "formats/SaveOptions.h"
#include "ui/common/OpenDialog.h"
#include "ui/common/SaveDialog.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QRegularExpression>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QWindow>
#include <gtest/gtest.h>

#include <memory>

using namespace quenlith;

namespace {

const QStringList Names = {
    QString::fromUtf8("Hubble Deep Field Kanal Rot 300s Gain 120 Offset 30 Nacht 2 gestapelt.tif"),
    QString::fromUtf8("Hubble Deep Field Kanal Grün 300s Gain 120 Offset 30 Nacht 2 gestapelt.tif"),
    QString::fromUtf8("Hubble Deep Field Kanal Blau 300s Gain 120 Offset 30 Nacht 2 gestapelt.tif"),
    QString::fromUtf8("kurz.fit")};

// The program's open ("open") or save dialog.
std::unique_ptr<QFileDialog> NewFileDialog(const std::string &kind) {
  if (kind == "open")
    return std::make_unique<TPicOpenDialog>();
  return std::make_unique<TJSaveDialog>();
}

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
      std::unique_ptr<QFileDialog> dialog = NewFileDialog(kind);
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

// ---- What the dialogs show of their folder, their types and the chosen file ----

namespace {

// The room a combo box's text gets: its width less the frame and arrow the style draws.
int ComboTextRoom(QComboBox &combo) {
  QStyleOptionComboBox opt;
  opt.initFrom(&combo);
  opt.editable = combo.isEditable();
  opt.frame = combo.hasFrame();
  opt.subControls = QStyle::SC_All;
  return combo.style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, &combo).width();
}

QRect Available(const QWidget &w) {
  return w.screen()->availableGeometry();
}

void WritePicture(const QString &path, int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  image.fill(QColor(90, 120, 200));
  ASSERT_TRUE(image.save(path));
}

} // namespace

// At its first showing, at the size it chooses itself, each dialog shows the folder's path in
// "Suchen in:" and the name of each type whole ("Alle Formate (*.*)", not "Alle Formate (*.");
// an entry too long for a box's share of the screen (the camera RAW patterns) is shortened,
// and the dialog stays on the screen.
TEST(FileDialogTexts, FolderAndTypeBoxesHoldTheirText) {
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/qn-XXXXXX"));
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.filePath(QString::fromUtf8("M42 ä"));
  ASSERT_TRUE(QDir().mkpath(folder));
  for (const char *kind : {"open", "save"}) {
    SCOPED_TRACE(kind);
    std::unique_ptr<QFileDialog> dialog;
    if (std::string(kind) == "open") {
      auto open = std::make_unique<TPicOpenDialog>();
      open->SetFilterText(BuildOpenDialogFilter(".ABC.XYZ"));
      dialog = std::move(open);
    } else {
      auto save = std::make_unique<TJSaveDialog>();
      save->setNameFilters(QtNameFilters(SaveDialogFilter()));
      dialog = std::move(save);
    }
    dialog->setDirectory(folder);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    auto *lookIn = dialog->findChild<QComboBox *>(QStringLiteral("lookInCombo"));
    auto *type = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
    ASSERT_NE(lookIn, nullptr);
    ASSERT_NE(type, nullptr);
    const int share = static_cast<int>(Available(*dialog).width() * FileDialogBoxScreenShare);
    const QString path = QDir::toNativeSeparators(folder);
    const int pathWidth = lookIn->fontMetrics().horizontalAdvance(path) + lookIn->iconSize().width() + 4;
    ASSERT_LT(pathWidth, share) << "the folder's path is meant to fit";
    // The whole path, or as much as a dialog as wide as the screen (less a frame) gives.
    EXPECT_TRUE(ComboTextRoom(*lookIn) >= pathWidth || dialog->width() >= Available(*dialog).width() - 40)
        << "\"Suchen in:\" shows the whole path: " << ComboTextRoom(*lookIn) << " for " << pathWidth << " in "
        << dialog->width();
    int longest = 0;
    for (int i = 0; i < type->count(); ++i) {
      const QString text = type->itemText(i);
      SCOPED_TRACE(text.toStdString());
      const int width = type->fontMetrics().horizontalAdvance(text);
      longest = std::max(longest, width);
      if (width + 60 < share) {
        EXPECT_GE(ComboTextRoom(*type), width) << "the type's name and patterns are whole";
      }
    }
    if (std::string(kind) == "open") {
      EXPECT_GT(longest, share) << "the RAW entry is longer than a box may be";
    }
    const QRect frame = dialog->frameGeometry();
    EXPECT_TRUE(Available(*dialog).contains(frame)) << "the dialog stays on the screen";
    dialog->hide();
  }
}

// The picture of a file stays only while that file is chosen: another folder, or nothing
// selected, empty the preview (no picture, no size); choosing the file again shows it again.
TEST(FileDialogTexts, PreviewIsEmptyWhenNothingIsChosen) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString a = dir.filePath(QStringLiteral("Nacht 1")), b = dir.filePath(QStringLiteral("Nacht 2"));
  ASSERT_TRUE(QDir().mkpath(a));
  ASSERT_TRUE(QDir().mkpath(b));
  WritePicture(a + QStringLiteral("/m42.png"), 64, 48);
  WritePicture(b + QStringLiteral("/m31.png"), 32, 24);
  TPicOpenDialog dialog;
  dialog.setNameFilter(QStringLiteral("Alle (*)"));
  dialog.PreviewCheck->setChecked(true);
  dialog.setDirectory(a);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto *list = dialog.findChild<QListView *>(QStringLiteral("listView"));
  ASSERT_NE(list, nullptr);
  auto *model = qobject_cast<QFileSystemModel *>(list->model());
  ASSERT_NE(model, nullptr);
  const auto shown = [&] { return !dialog.PreviewImage->isHidden() && !dialog.PreviewImage->pixmap().isNull(); };
  const auto empty = [&] {
    return dialog.PreviewImage->isHidden() && dialog.PreviewImage->pixmap().isNull() &&
           dialog.SizeLabel->text().isEmpty();
  };
  const auto choose = [&](const QString &file) {
    QTRY_VERIFY_WITH_TIMEOUT(model->index(file).isValid(), 5000);
    list->selectionModel()->setCurrentIndex(model->index(file), QItemSelectionModel::ClearAndSelect);
  };
  QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(model->index(a)), 1, 5000);
  choose(a + QStringLiteral("/m42.png"));
  QTRY_VERIFY(shown());
  EXPECT_EQ(dialog.SizeLabel->text(), QStringLiteral("64 x 48 Pixel"));

  // Another folder, nothing selected in it.
  dialog.setDirectory(b);
  QTRY_VERIFY(empty());
  EXPECT_TRUE(dialog.CurrentFileName().isEmpty());
  // Back, the file chosen again: its picture and size are back.
  dialog.setDirectory(a);
  QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(model->index(a)), 1, 5000);
  choose(a + QStringLiteral("/m42.png"));
  QTRY_VERIFY(shown());
  EXPECT_EQ(dialog.SizeLabel->text(), QStringLiteral("64 x 48 Pixel"));
  // The selection emptied in the same folder (the name field emptied with it).
  if (auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
    edit->clear();
  list->selectionModel()->clearSelection();
  QTRY_VERIFY(empty());
  dialog.hide();
}

// Eight long names that agree at their start: the completion list of the name field shows
// each one whole (as wide as its widest entry), one row per file.
TEST(FileDialogTexts, CompletionListShowsLongNamesWholeAndOnce) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QStringList names;
  for (int i = 1; i <= 8; ++i)
    names << QStringLiteral("M42 Lichter 300s Gain 120 Offset 30 Nacht %1 Filter L gestapelt.fits").arg(i);
  for (const QString &name : names) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  }
  for (const char *kind : {"open", "save"}) {
    SCOPED_TRACE(kind);
    std::unique_ptr<QFileDialog> dialog = NewFileDialog(kind);
    dialog->setNameFilter(QStringLiteral("Alle (*)"));
    dialog->setDirectory(dir.path());
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    QApplication::setActiveWindow(dialog.get());
    auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    ASSERT_NE(edit->completer(), nullptr);
    auto *model = qobject_cast<QFileSystemModel *>(dialog->findChild<QListView *>(QStringLiteral("listView"))->model());
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(model->index(dir.path())), 8, 5000);
    edit->setFocus();
    QTest::keyClicks(edit, QStringLiteral("M42"));
    auto *popup = qobject_cast<QAbstractItemView *>(edit->completer()->popup());
    ASSERT_NE(popup, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(popup->isVisible(), 5000);
    QTRY_COMPARE(popup->model()->rowCount(), 8);
    QStringList shown;
    int widest = 0;
    for (int row = 0; row < popup->model()->rowCount(); ++row) {
      const QString text = popup->model()->index(row, 0).data().toString();
      shown << text;
      widest = std::max(widest, popup->fontMetrics().horizontalAdvance(text));
    }
    shown.removeDuplicates();
    EXPECT_EQ(shown.size(), 8) << "one row per file";
    EXPECT_GE(popup->viewport()->width(), widest + popup->iconSize().width()) << "each name whole";
    EXPECT_TRUE(Available(*dialog).contains(popup->geometry())) << "the list stays on the screen";
    popup->hide();
    dialog->hide();
  }
}

// The program's file dialogs stay in front of its tool windows (which stay on top), and
// belong to the window that opened them.
TEST(FileDialogTexts, FileDialogsStayInFrontOfToolWindows) {
  QWidget owner;
  owner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
  QWidget tool(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
  tool.show();
  bool chosen = false;
  QString name;
  ChooseToolFile(
      &owner, QStringLiteral("Laden"), false, "Kurven|*.qfg", QStringLiteral("qfg"), QString(),
      [&](QFileDialog &d) {
        d.show();
        EXPECT_TRUE(d.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(d.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_EQ(d.windowHandle()->transientParent(), owner.windowHandle());
        chosen = true;
        return false;
      },
      name);
  EXPECT_TRUE(chosen);
  TPicOpenDialog open(&owner);
  TJSaveDialog save(&owner);
  for (QFileDialog *d : {static_cast<QFileDialog *>(&open), static_cast<QFileDialog *>(&save)}) {
    SCOPED_TRACE(d->objectName().toStdString());
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    EXPECT_TRUE(d->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(d->windowHandle()->transientParent(), owner.windowHandle());
    d->hide();
  }
}

// In the detail view every column shows its texts whole: the open dialog's date column
// showed "15:2" beside the widened name column. Also in a plain file dialog made without
// the program's fitting (the "VListe" chooser, the static choosers): once the program
// watches every file dialog, it shows the folder's path in "Suchen in:" and whole columns.
TEST(FileDialogTexts, EveryColumnOfTheDetailViewShowsItsTextsWhole) {
  KeepEveryFileDialogReadable();
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/qn-XXXXXX"));
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.filePath(QString::fromUtf8("Nacht über M 42"));
  ASSERT_TRUE(QDir().mkpath(folder));
  for (const QString &name : Names) {
    QFile f(folder + QLatin1Char('/') + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(123456, 'x'));
  }
  for (const char *kind : {"open", "save", "plain"}) {
    SCOPED_TRACE(kind);
    std::unique_ptr<QFileDialog> dialog;
    if (std::string(kind) == "plain") {
      dialog = std::make_unique<QFileDialog>();
      dialog->setOption(QFileDialog::DontUseNativeDialog);
      dialog->setFileMode(QFileDialog::ExistingFile);
    } else {
      dialog = NewFileDialog(kind);
    }
    dialog->setNameFilter(QStringLiteral("Alle (*)"));
    dialog->setViewMode(QFileDialog::Detail);
    dialog->setDirectory(folder);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    auto *tree = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
    ASSERT_NE(tree, nullptr);
    auto *model = qobject_cast<QFileSystemModel *>(tree->model());
    ASSERT_NE(model, nullptr);
    const QModelIndex root = model->index(folder);
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(root), static_cast<int>(Names.size()), 5000);
    QTest::qWait(50);
    QHeaderView *header = tree->header();
    const int margin = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
    for (int c = 0; c < header->count(); ++c) {
      if (header->isSectionHidden(c))
        continue;
      for (int row = 0; row < model->rowCount(root); ++row) {
        const QString text = model->index(row, c, root).data().toString();
        SCOPED_TRACE(std::to_string(c) + ": " + text.toStdString());
        const int icon = c == 0 ? (tree->iconSize().isValid() ? tree->iconSize().width() : 16) + 4 : 0;
        EXPECT_GE(header->sectionSize(c), tree->fontMetrics().horizontalAdvance(text) + margin + icon)
            << "the column shows its text whole";
      }
    }
    // A date and time of the day: the minutes whole.
    const QString date = model->index(0, 3, root).data().toString();
    EXPECT_TRUE(date.contains(QRegularExpression(QStringLiteral("\\d:\\d\\d")))) << date.toStdString();
    auto *lookIn = dialog->findChild<QComboBox *>(QStringLiteral("lookInCombo"));
    ASSERT_NE(lookIn, nullptr);
    const int pathWidth =
        lookIn->fontMetrics().horizontalAdvance(QDir::toNativeSeparators(folder)) + lookIn->iconSize().width() + 4;
    EXPECT_TRUE(ComboTextRoom(*lookIn) >= pathWidth || dialog->width() >= Available(*dialog).width() - 40)
        << "\"Suchen in:\" shows the whole path: " << ComboTextRoom(*lookIn) << " for " << pathWidth;
    dialog->hide();
  }
}
