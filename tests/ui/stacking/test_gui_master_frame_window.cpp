// The master-frame window (window 11) offscreen: F6 and "Multifokus" open it in their
// layouts, the folder's file list, drags from it and drops from outside, the waste bin,
// Delete and "Alles auswählen", "Methode" with its refusal, the names, and "&Erstellen" with
// scripted answers.
#include "batch/BatchControl.h"
#include "batch/MasterFrames.h"
#include "core/BatchGlobals.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"
#include "support/main_window_fixture.h"
#include "support/modal_box_watch.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"
#include "ui/base/OwnControls.h"
#include "ui/common/FileNameList.h"
#include "ui/shell/ShellHooksQt.h"
#include "ui/stacking/BatchStatusWindow.h"
#include "ui/stacking/MasterFrameWindow.h"

#include <QAction>
#include <QApplication>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QTreeView>
#include <QUrl>

#include <gtest/gtest.h>

using namespace quenlith;
using testing_support::MainWindowFixture;
using testing_support::TempDir;
using testing_support::WriteBytes;

namespace {

QStringList Texts(const QListWidget *list) {
  QStringList t;
  for (int i = 0; i < list->count(); ++i)
    t << list->item(i)->text();
  return t;
}

// The row under the pointer at the moment a press reaches the tree. The folder model reads
// and sorts in the background, and a test click lets pending events run before the press
// arrives, so the row under a point can change between asking and clicking.
class TRowAtPress : public QObject {
public:
  explicit TRowAtPress(QTreeView *tree) : Tree(tree) { tree->viewport()->installEventFilter(this); }
  QPersistentModelIndex Row;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == Tree->viewport() && event->type() == QEvent::MouseButtonPress)
      Row = Tree->indexAt(static_cast<QMouseEvent *>(event)->position().toPoint());
    return false;
  }

private:
  QTreeView *Tree;
};

class MasterWindowTest : public MainWindowFixture {
protected:
  TempDir tmp{"masterwin_"};
  QString folderName;
  TForm11 *window = nullptr;

  void SetUp() override {
    MainWindowFixture::SetUp();
    ResetBatchControl();
    InstallBatchStatusWindows();
    InstallMasterFrameWindow();
    ShellCommands()->UpdateToolWindowItems();
    std::filesystem::create_directories(tmp.path / "Nacht (1) ä");
    folderName = QString::fromStdString((tmp.path / "Nacht (1) ä").string());
    MasterFileName = {"Masterdark.fit", "Masterflat.fit", ""};
    MultifocusFileName = "Multifokus.fit";
    FitsSaveFormat = -32;
    MultifocusMode = false;
  }
  void TearDown() override {
    delete ToolForm(11);
    delete ToolForm(10);
    RegisterToolForm(11, nullptr, false);
    ResetToolFormRegistry();
    ResetBatchControl();
    MultifocusMode = false;
    MainWindowFixture::TearDown();
  }
  // F6: the window in its master layout.
  void OpenMasters() {
    QAction *item = ShellCommands()->Item(QStringLiteral("Masterdarkflaterstellen1"));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->shortcut(), QKeySequence(Qt::Key_F6));
    item->trigger();
    window = ToolFormAs<TForm11>(11);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());
  }
  std::string Frame(const std::string &name, float level) {
    testing_support::MakeImage(40, 6, 5, 1, [level](int x, int y, int) { return level + x + 2.0f * y; });
    const std::string file = (tmp.path / "Nacht (1) ä" / name).string();
    EXPECT_TRUE(SaveFits(40, -32, file, false, false));
    FreeSlot(40);
    return file;
  }
  void Select(QListWidget *list, const QStringList &names) {
    list->clearSelection();
    for (int i = 0; i < list->count(); ++i)
      if (names.contains(list->item(i)->text()))
        list->item(i)->setSelected(true);
  }
  void DropFromOutside(QWidget *target, const QStringList &files) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString &f : files)
      urls << QUrl::fromLocalFile(f);
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
  }
};

} // namespace

TEST_F(MasterWindowTest, MasterLayoutAndFileList) {
  Frame("dark 1.fit", 10);
  WriteBytes(tmp.path / "Nacht (1) ä" / "DARK 2.FIT", "x");
  WriteBytes(tmp.path / "Nacht (1) ä" / "notiz.txt", "x");
  WriteBytes(tmp.path / "Nacht (1) ä" / "halb.fi", "x");
  std::filesystem::create_directories(tmp.path / "Nacht (1) ä" / "unter.fit");
  OpenMasters();
  EXPECT_EQ(window->windowTitle(), "Masterdark/-flat erstellen");
  ASSERT_EQ(window->TabControl1->count(), 3);
  EXPECT_EQ(window->TabControl1->tabText(0), "Darks");
  EXPECT_EQ(window->TabControl1->tabText(1), "Flats");
  EXPECT_EQ(window->TabControl1->tabText(2), "Flatdarks");
  EXPECT_TRUE(window->RadioGroup1->isVisible());
  EXPECT_EQ(window->Label1->text(), "Masterdark Datei:");
  EXPECT_EQ(window->Edit1->text(), "Masterdark.fit");
  EXPECT_FALSE(window->Edit1->isEnabled());
  EXPECT_TRUE(window->Lists[0]->isVisible());
  EXPECT_FALSE(window->Lists[1]->isVisible());
  EXPECT_EQ(window->Lists[1]->objectName(), "Listbox2");
  // The folder's openable files, any case; no folders, no other extensions.
  window->SetFolder(folderName);
  EXPECT_EQ(window->Folder(), folderName);
  EXPECT_EQ(Texts(window->FileListBox1), (QStringList{"dark 1.fit", "DARK 2.FIT"}));
}

TEST_F(MasterWindowTest, DragsDropsWasteBinAndSelectAll) {
  const QString a = QString::fromStdString(Frame("a.fit", 1));
  const QString b = QString::fromStdString(Frame("bb.fit", 2));
  WriteBytes(tmp.path / "Nacht (1) ä" / "liesmich.txt", "x");
  OpenMasters();
  window->SetFolder(folderName);
  // Dragging marked files of the folder list onto the dark list.
  Select(window->FileListBox1, {"a.fit", "bb.fit"});
  window->ListBox1DragDrop(window->Lists[0]);
  EXPECT_EQ(Texts(window->Lists[0]), (QStringList{a, b}));
  EXPECT_EQ(window->Edit1->text(), folderName + "/Masterdark.fit");
  EXPECT_EQ(MasterFileName[0], (folderName + "/Masterdark.fit").toStdString());
  EXPECT_TRUE(window->Edit1->isEnabled());
  // The same files again: nothing new.
  window->ListBox1DragDrop(window->Lists[0]);
  EXPECT_EQ(window->Lists[0]->count(), 2);

  // Outside drops go to the shown tab's list: whole extensions only, no doubles.
  window->TabControl1->setCurrentIndex(1);
  EXPECT_TRUE(window->Lists[1]->isVisible());
  EXPECT_EQ(window->Label1->text(), "Masterflat Datei:");
  EXPECT_FALSE(window->Edit1->isEnabled());
  const QString txt = folderName + "/liesmich.txt";
  DropFromOutside(window->Lists[1], {a, txt, a, folderName + "/x.fi"});
  EXPECT_EQ(Texts(window->Lists[1]), (QStringList{a}));
  EXPECT_EQ(window->Edit1->text(), folderName + "/Masterflat.fit");
  // The flat-dark tab has no name field; a drop there leaves the names alone.
  window->TabControl1->setCurrentIndex(2);
  EXPECT_FALSE(window->Edit1->isVisible());
  DropFromOutside(window, {b});
  EXPECT_EQ(Texts(window->Lists[2]), (QStringList{b}));
  EXPECT_EQ(MasterFileName[2], "");

  // "Alles auswählen" from the right button, then the waste bin.
  window->TabControl1->setCurrentIndex(0);
  QTest::mouseClick(window->Lists[0]->viewport(), Qt::RightButton);
  QAction *all = window->PopupMenu1->findChild<QAction *>(QStringLiteral("Allesauswhlen1"));
  ASSERT_NE(all, nullptr);
  all->trigger();
  window->PopupMenu1->hide();
  EXPECT_EQ(window->Lists[0]->selectedItems().size(), 2);
  QTest::mouseClick(window->Image2, Qt::LeftButton);
  EXPECT_EQ(window->Lists[0]->count(), 0);
  EXPECT_FALSE(window->Edit1->isEnabled());
  // Delete in a list removes its marked files.
  window->TabControl1->setCurrentIndex(1);
  window->Lists[1]->item(0)->setSelected(true);
  window->Lists[1]->setFocus();
  QTest::keyClick(window->Lists[1], Qt::Key_Delete);
  EXPECT_EQ(window->Lists[1]->count(), 0);
}

TEST_F(MasterWindowTest, MethodNeedsThreeFilesAndIsKeptPerTab) {
  OpenMasters();
  window->SetFolder(folderName);
  window->MethodButtons[3]->click();
  EXPECT_EQ(messages, (std::vector<std::string>{"Diese Methoden machen nur bei mehr als 2 Dateien einen Sinn."}));
  EXPECT_TRUE(window->MethodButtons[0]->isChecked());
  EXPECT_EQ(window->TabMethod[0], 0);
  DropFromOutside(window, {QString::fromStdString(Frame("1.fit", 1)), QString::fromStdString(Frame("2.fit", 2)),
                           QString::fromStdString(Frame("3.fit", 3))});
  window->MethodButtons[1]->click();
  EXPECT_EQ(window->TabMethod[0], 1);
  window->TabControl1->setCurrentIndex(1);
  EXPECT_TRUE(window->MethodButtons[0]->isChecked());
  window->TabControl1->setCurrentIndex(0);
  EXPECT_TRUE(window->MethodButtons[1]->isChecked());
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(MasterWindowTest, ErstellenMakesTheMastersWithScriptedAnswers) {
  OpenMasters();
  QStringList darks, flats;
  for (int i = 0; i < 3; ++i) {
    darks << QString::fromStdString(Frame("d" + std::to_string(i) + ".fit", 100.0f + i));
    flats << QString::fromStdString(Frame("f" + std::to_string(i) + ".fit", 900.0f + 10 * i));
  }
  DropFromOutside(window, darks);
  window->TabControl1->setCurrentIndex(1);
  DropFromOutside(window, flats);
  // The master dark exists already: the rename box gets a new name.
  const std::string old = folderName.toStdString() + "/Masterdark.fit";
  WriteBytes(old, "alt");
  std::vector<std::string> boxes;
  const std::string renamed = folderName.toStdString() + "/Dunkel 2.fit";
  Hooks().inputBox = [&](const std::string &caption, const std::string &, std::string &value) {
    boxes.push_back(caption);
    value = renamed;
    return true;
  };
  window->Button1->click();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(boxes, (std::vector<std::string>{"Die Masterdark-Datei existiert schon"}));
  EXPECT_TRUE(std::filesystem::exists(renamed));
  EXPECT_TRUE(std::filesystem::exists(folderName.toStdString() + "/Masterflat.fit"));
  EXPECT_EQ(MasterFileName[0], renamed);
  // The status window reports the end and offers "&Ok".
  auto *status = ToolFormAs<TForm10>(10);
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->isVisible());
  EXPECT_EQ(status->Label2->text(), "Bearbeitung fertig");
  EXPECT_EQ(status->Button1->text(), "&Ok");
  // ... and names the masters written, under the names they got.
  EXPECT_EQ(MasterFilesWritten, (std::vector<std::string>{renamed, folderName.toStdString() + "/Masterflat.fit"}));
  EXPECT_EQ(BatchStatus.ReportLines,
            (std::vector<std::string>{"Geschrieben: " + renamed,
                                      "Geschrieben: " + folderName.toStdString() + "/Masterflat.fit"}));
  EXPECT_TRUE(status->Report->isVisible());
  EXPECT_TRUE(status->Report->toPlainText().contains(QString::fromStdString(renamed)));
  ASSERT_TRUE(LoadImageFile(1, renamed));
  EXPECT_FLOAT_EQ(GetPixelValue(1, 1, 2, 1), 101.0f + 2 + 2);
}

TEST_F(MasterWindowTest, TooFewFilesKeepsTheWindow) {
  OpenMasters();
  DropFromOutside(window, {QString::fromStdString(Frame("d.fit", 1))});
  window->Button1->click();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(messages, (std::vector<std::string>{"Es sind nicht genug Dateien zur Bearbeitung ausgewählt worden."}));
  window->Button2->click();
  EXPECT_FALSE(window->isVisible());
}

TEST_F(MasterWindowTest, MultifocusLayoutAndBackToMasters) {
  OpenMasters();
  window->hide();
  UnlockTestMenuItems();
  ShellCommands()->UpdateToolWindowItems();
  ShellCommands()->Item(QStringLiteral("Multifokus1"))->trigger();
  EXPECT_TRUE(MultifocusMode);
  ASSERT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Multifokus-Datei erstellen (Mikroskopie)");
  ASSERT_EQ(window->TabControl1->count(), 1);
  EXPECT_EQ(window->TabControl1->tabText(0), "Datein mit unterschiedl. Fokus:");
  EXPECT_FALSE(window->RadioGroup1->isVisible());
  EXPECT_EQ(window->Label1->text(), "Multifokus Datei:");
  EXPECT_EQ(window->Edit1->text(), "Multifokus.fit");
  EXPECT_TRUE(window->Lists[3]->isVisible());
  EXPECT_FALSE(window->Lists[0]->isVisible());
  const QString a = QString::fromStdString(Frame("fokus a.fit", 10));
  const QString b = QString::fromStdString(Frame("fokus b.fit", 20));
  DropFromOutside(window, {a, b});
  EXPECT_EQ(Texts(window->Lists[3]), (QStringList{a, b}));
  EXPECT_EQ(MultifocusFileName, (folderName + "/Multifokus.fit").toStdString());
  window->Button1->click();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(std::filesystem::exists(MultifocusFileName));
  EXPECT_EQ(CountImages(), 1); // the stack, shown in its window
  // F6 again: the master layout with its three tabs.
  OpenMasters();
  EXPECT_FALSE(MultifocusMode);
  EXPECT_EQ(window->TabControl1->count(), 3);
  EXPECT_TRUE(window->RadioGroup1->isVisible());
  EXPECT_TRUE(window->Lists[0]->isVisible());
  EXPECT_FALSE(window->Lists[3]->isVisible());
}

TEST_F(MasterWindowTest, LongPathsShowTheirFileNamesWhole) {
  OpenMasters();
  const QString folder = QString::fromUtf8("/home/beobachter/Astrofotografie/2026-11-03 Orionnebel M42 über dem "
                                           "Garten/Kalibrierung vor dem Stapeln/Darks");
  const QStringList names = {QString::fromUtf8("Dunkelbild 300s Gain 120 Nr 01.fit"),
                             QString::fromUtf8("Dunkelbild 300s Gain 120 Nr 02 (Wärme).fit"), QStringLiteral("d.fit")};
  QListWidget *darks = window->Lists[0];
  for (const QString &name : names)
    InsertSortedListItem(darks, folder + QLatin1Char('/') + name, 0);
  // A narrow window: every entry shows its file name whole and fits the list.
  for (int width : {260, 400, 900}) {
    SCOPED_TRACE(width);
    window->resize(width, window->height());
    QCoreApplication::processEvents();
    const int room = darks->viewport()->width();
    for (int i = 0; i < darks->count(); ++i) {
      const QListWidgetItem *item = darks->item(i);
      const QString path = item->text();
      const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
      const QString shown = ShownFileName(darks, darks->model()->index(i, 0));
      SCOPED_TRACE(shown.toStdString());
      EXPECT_TRUE(path.startsWith(folder)) << "the entry keeps its whole path";
      EXPECT_EQ(item->toolTip(), path);
      EXPECT_LE(darks->fontMetrics().horizontalAdvance(shown), room);
      if (darks->fontMetrics().horizontalAdvance(QString(QChar(0x2026)) + QLatin1Char('/') + name) < room - 8) {
        EXPECT_TRUE(shown.endsWith(QLatin1Char('/') + name)) << "the name whole";
      } else {
        EXPECT_TRUE(shown.endsWith(QStringLiteral(".fit")));
      }
    }
  }
  // The files taken for the master are the whole paths.
  window->Lists[1]->clear();
  EXPECT_EQ(Texts(darks).size(), 3);
  for (const QString &t : Texts(darks))
    EXPECT_TRUE(t.startsWith(folder));
}

// The folder tree has room for folder names, and a click selects the folder under the
// pointer without moving the tree (not even as the clicked folder's subfolders arrive): a
// second click on the same place hits the same folder.
TEST_F(MasterWindowTest, FolderTreeIsWideAndAClickMovesNothing) {
  for (int i = 1; i <= 40; ++i) {
    const std::string name = "Beobachtungsnacht " + std::to_string(100 + i) + " Orionnebel M42 Lichter";
    std::filesystem::create_directories(tmp.path / name / "Unterordner");
  }
  OpenMasters();
  window->SetFolder(QString::fromStdString((tmp.path / "Beobachtungsnacht 101 Orionnebel M42 Lichter").string()));
  QTreeView *tree = window->ShellTreeView1;
  auto *model = qobject_cast<QFileSystemModel *>(tree->model());
  ASSERT_NE(model, nullptr);
  const QModelIndex parent = model->index(QString::fromStdString(tmp.path.string()));
  QTRY_VERIFY_WITH_TIMEOUT(model->rowCount(parent) >= 41, 5000);
  QTest::qWait(50);
  // Long folder names of a level a few folders deep show whole, without scrolling sideways.
  for (int row = 0; row < model->rowCount(parent); ++row) {
    const QModelIndex index = model->index(row, 0, parent);
    const QString name = index.data().toString();
    if (!name.startsWith(QStringLiteral("Beobachtungsnacht")))
      continue;
    SCOPED_TRACE(name.toStdString());
    const QRect r = tree->visualRect(index);
    EXPECT_GE(std::min(r.right(), tree->viewport()->width()) - r.left(),
              tree->fontMetrics().horizontalAdvance(name) + 16 + 8);
  }
  // The lowest row, made to show only in part: a click on it. Until the first press the
  // window scrolls to the chosen folder whenever the model has read a folder again (other
  // programs add and remove folders in the open ones, /tmp among them): the row and the point
  // are taken after the last events, and none run between them and the press.
  QModelIndex target;
  for (int tries = 0; tries < 4 && !target.isValid(); ++tries) {
    QApplication::processEvents();
    const QModelIndex index = tree->indexAt(QPoint(tree->viewport()->width() / 2, tree->viewport()->height() - 2));
    if (index.isValid() && tree->visualRect(index).bottom() >= tree->viewport()->height())
      target = index;
    else
      window->resize(window->width(), window->height() - tree->sizeHintForRow(0) / 2 - 1);
  }
  ASSERT_TRUE(target.isValid()) << "a row cut by the tree's lower edge";
  if (tree->horizontalScrollBar()->maximum() > 0)
    tree->horizontalScrollBar()->setValue(tree->horizontalScrollBar()->maximum() / 2);
  const int horizontal = tree->horizontalScrollBar()->value();
  const QPoint at = tree->visualRect(target).topLeft() + QPoint(tree->indentation() + 20, 2);
  ASSERT_TRUE(tree->viewport()->rect().contains(at)) << "the point lies inside the tree";
  // (The model may still sort the folders it read: the rows are followed by persistent
  // indexes, and the row under the pointer is the one the press finds there.)
  const TRowAtPress under(tree);
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
  const QPersistentModelIndex chosen(tree->currentIndex());
  ASSERT_TRUE(under.Row.isValid()) << "the press landed on a folder";
  EXPECT_EQ(chosen, under.Row) << "the click chose the folder under the pointer";
  EXPECT_EQ(window->Folder(), model->filePath(chosen));
  const int top = tree->visualRect(chosen).top();
  // Where the chosen folder stands each time the model reports folders added, removed or
  // sorted (the tree has taken the report before): it never stands elsewhere, not even
  // until a later event, when a paint or a click could come between.
  std::vector<int> tops;
  std::vector<QPersistentModelIndex> pointed;
  {
    QObject watch;
    const auto look = [&] {
      pointed.push_back(QPersistentModelIndex(tree->indexAt(at)));
      tops.push_back(tree->visualRect(chosen).top());
    };
    QObject::connect(model, &QAbstractItemModel::rowsInserted, &watch, look);
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, &watch, look);
    QObject::connect(model, &QAbstractItemModel::layoutChanged, &watch, look);
    // The clicked folder's subfolders arrive, the time for a double click passes; the tree
    // stays where it was.
    QTest::qWait(QApplication::doubleClickInterval() + 400);
    EXPECT_EQ(tree->visualRect(chosen).top(), top);
    EXPECT_EQ(tree->horizontalScrollBar()->value(), horizontal);
    EXPECT_EQ(QPersistentModelIndex(tree->indexAt(at)), chosen) << "a second click hits the same folder";
    // Folders that arrive above it (sorted before it) leave the chosen folder where it is.
    const int rows = model->rowCount(parent);
    for (const char *name : {"Aaa neu 1", "Aaa neu 2", "Aaa neu 3"})
      std::filesystem::create_directories(tmp.path / name);
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(parent), rows + 3, 10000);
    QTest::qWait(300);
    EXPECT_EQ(QPersistentModelIndex(tree->currentIndex()), chosen);
    EXPECT_EQ(QPersistentModelIndex(tree->indexAt(at)), chosen)
        << "the folder under the pointer is still the chosen one";
  }
  ASSERT_FALSE(tops.empty());
  for (std::size_t i = 0; i < tops.size(); ++i) {
    EXPECT_EQ(tops[i], top) << "the chosen folder as the model reports a change";
    EXPECT_EQ(pointed[i], chosen) << "the folder under the pointer as the model reports a change";
  }
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(QPersistentModelIndex(tree->currentIndex()), chosen);
  // The keys choose the next folder and scroll to it.
  QTest::keyClick(tree, Qt::Key_Down);
  QTest::keyClick(tree, Qt::Key_Down);
  const QRect next = tree->visualRect(tree->currentIndex());
  EXPECT_NE(QPersistentModelIndex(tree->currentIndex()), chosen);
  EXPECT_GE(next.top(), 0);
  EXPECT_LE(next.bottom(), tree->viewport()->height()) << "the chosen folder is scrolled into view";
}

// A run that writes nothing (the rename box of an existing master cancelled) says so, and a
// new run drops the last run's report.
TEST_F(MasterWindowTest, ErstellenWithoutAWrittenMasterSaysSo) {
  OpenMasters();
  BatchStatus.ReportLines = {"Ausgelassen: alt.fit"};
  QStringList darks;
  for (int i = 0; i < 2; ++i)
    darks << QString::fromStdString(Frame("d" + std::to_string(i) + ".fit", 100.0f + i));
  DropFromOutside(window, darks);
  WriteBytes(folderName.toStdString() + "/Masterdark.fit", "alt");
  Hooks().inputBox = [](const std::string &, const std::string &, std::string &) { return false; };
  window->Button1->click();
  EXPECT_TRUE(MasterFilesWritten.empty());
  EXPECT_EQ(BatchStatus.ReportLines, (std::vector<std::string>{"Keine Master-Datei geschrieben"}));
}

// The window's boxes stand above it (it stays on top): "Methode" with too few files opens
// its message as the window's own box, on top and modal.
TEST_F(MasterWindowTest, MessageBoxStandsAboveTheWindow) {
  OpenMasters();
  Hooks().messageDialog = RunMessageDialog;
  ASSERT_TRUE(testing_support::MakeActive(window));
  const auto seen = testing_support::WatchNextBox();
  window->MethodButtons[3]->click();
  ASSERT_TRUE(seen->Seen);
  EXPECT_EQ(seen->Owner.data(), window);
  EXPECT_TRUE(seen->StaysOnTop);
  EXPECT_TRUE(seen->Dialog);
  EXPECT_NE(seen->Modality, Qt::NonModal);
  EXPECT_TRUE(window->MethodButtons[0]->isChecked());
}

// A click on the expander of a folder above the chosen one opens (and closes) that folder
// where it stands: the row under the pointer stays under it, the chosen folder moves down.
TEST_F(MasterWindowTest, ExpanderAboveTheChosenFolderKeepsItsRowUnderThePointer) {
  for (int i = 1; i <= 30; ++i)
    for (int k = 1; k <= (i == 6 ? 12 : 1); ++k)
      std::filesystem::create_directories(tmp.path / ("Nacht " + std::to_string(100 + i)) /
                                          ("Serie " + std::to_string(k)));
  OpenMasters();
  window->resize(760, 520);
  QTreeView *tree = window->ShellTreeView1;
  auto *model = qobject_cast<QFileSystemModel *>(tree->model());
  ASSERT_NE(model, nullptr);
  const QModelIndex parent = model->index(QString::fromStdString(tmp.path.string()));
  window->SetFolder(QString::fromStdString((tmp.path / "Nacht 108").string()));
  QTRY_VERIFY_WITH_TIMEOUT(model->rowCount(parent) >= 31, 5000);
  QTest::qWait(100);
  const QPersistentModelIndex chosen(tree->currentIndex());
  ASSERT_EQ(model->fileName(chosen), QStringLiteral("Nacht 108"));
  tree->scrollTo(chosen, QAbstractItemView::PositionAtCenter);
  QTest::qWait(50);
  const QPersistentModelIndex above(model->index(QString::fromStdString((tmp.path / "Nacht 106").string())));
  ASSERT_TRUE(above.isValid());
  QRect r = tree->visualRect(above);
  ASSERT_TRUE(r.isValid() && r.top() >= 0 && r.bottom() < tree->viewport()->height()) << "both folders in view";
  ASSERT_LT(r.top(), tree->visualRect(chosen).top());
  const QPoint expander(r.left() - tree->indentation() / 2, r.center().y());
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "opens" : "closes");
    const int top = tree->visualRect(above).top();
    const int chosenTop = tree->visualRect(chosen).top();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, expander);
    ASSERT_EQ(tree->isExpanded(above), open);
    if (open)
      QTRY_VERIFY_WITH_TIMEOUT(model->rowCount(above) >= 12, 5000);
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    EXPECT_EQ(tree->visualRect(above).top(), top) << "the clicked folder stays under the pointer";
    EXPECT_EQ(QPersistentModelIndex(tree->indexAt(expander)), above);
    EXPECT_EQ(QPersistentModelIndex(tree->currentIndex()), chosen) << "the chosen folder stays chosen";
    if (open) {
      EXPECT_GT(tree->visualRect(chosen).top(), chosenTop) << "its subfolders open below it";
    }
    EXPECT_EQ(window->Folder(), model->filePath(chosen));
  }
}
