#pragma once
// TForm11: the master-frame window "Masterdark/-flat erstellen" (tool window 11, kept once
// created), and in multifocus mode "Multifokus-Datei erstellen (Mikroskopie)". The user picks
// a folder in the tree, drags files from the folder's file list (or from outside) onto the
// list of the shown tab, chooses the method of each tab and the master names, and starts
// the run; the engine (batch/MasterFrames) does the work while the batch status window
// shows its progress.
#include <QLabel>
#include <QListWidget>
#include <QPersistentModelIndex>
#include <QTreeView>
#include <QWidget>

#include <array>
#include <functional>

class QButtonGroup;
class QFileSystemModel;
class QGroupBox;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QSplitter;
class QTabBar;
class QTimer;

namespace quenlith {

// A file list of the window: drag source, drop target, Delete key and right button go to
// the window's handlers.
class TMasterFileList : public QListWidget {
  Q_OBJECT
public:
  using QListWidget::QListWidget;
  std::function<bool(QDragMoveEvent *)> acceptsDrag;
  std::function<void(QDropEvent *)> dropped;
  std::function<void()> deletePressed;
  std::function<void(const QPoint &globalPos)> rightPressed;

protected:
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dragMoveEvent(QDragMoveEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
};

// The waste bin: a click, or a list dragged onto it, removes the marked files.
class TWasteBin : public QLabel {
  Q_OBJECT
public:
  using QLabel::QLabel;
  std::function<void()> clicked;
  std::function<bool(QDragEnterEvent *)> acceptsDrag;
  std::function<void(QDropEvent *)> dropped;

protected:
  void mousePressEvent(QMouseEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dragMoveEvent(QDragMoveEvent *event) override;
  void dropEvent(QDropEvent *event) override;
};

// The folder tree: a click selects the row under the pointer and moves nothing. (The view
// scrolled to the clicked folder half a second after the click, sideways too, and the second
// click of a double click hit another folder.) Folders that arrive or go above the clicked
// row (the model reads and sorts them in the background, an expander opens or closes a
// folder) leave the clicked row where it is in the view, under the pointer. The keys still
// scroll to the folder they choose. pressed runs at every mouse press.
class TFolderTree : public QTreeView {
public:
  explicit TFolderTree(QWidget *parent = nullptr);
  void setModel(QAbstractItemModel *model) override;
  std::function<void()> pressed;

protected:
  void mousePressEvent(QMouseEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

private:
  void KeepChosenRowInPlace();
  QPersistentModelIndex chosen_; // the row last clicked, held in place (until the user scrolls)
  int chosenTop_ = 0;            // its top in the view at the click
  QTimer *replace_ = nullptr;    // puts it back once the model's changes are laid out
};

class TForm11 : public QWidget {
  Q_OBJECT
public:
  explicit TForm11(QWidget *parent = nullptr);
  ~TForm11() override;

  // The combine method of each tab (0 "Mitteln" ... 3 "Median").
  std::array<int, 3> TabMethod{};

  // Handlers (tests call them as the events would).
  void FormShow();
  void TabControl1Change(int tab);
  void RadioGroup1Click(int index);
  void Edit1Change(const QString &text);
  void DirTree1Change();
  // Drop of FileListBox1's marked files onto a list.
  void ListBox1DragDrop(QListWidget *target);
  // Files dropped from outside onto the window.
  void DropFiles(const QStringList &names);
  void Allesauswhlen1Click();
  void Image1Click();
  void Button1Click();
  void Button2Click();
  // The folder the tree shows (the file list's folder); empty when none.
  QString Folder() const;
  // Selects a folder in the tree and shows its files.
  void SetFolder(const QString &folder);
  // Reads the folder's file list again.
  void RefreshFileList();
  // The list of the shown tab (ListBox4 in multifocus mode).
  QListWidget *ShownList() const;
  int CurrentTab() const;

  QTabBar *TabControl1 = nullptr;
  QTreeView *ShellTreeView1 = nullptr;
  TMasterFileList *FileListBox1 = nullptr;
  std::array<TMasterFileList *, 4> Lists{}; // ListBox1..ListBox4 (Tag 1..4)
  TWasteBin *Image2 = nullptr;
  QLabel *Label1 = nullptr;
  QLineEdit *Edit1 = nullptr;
  QGroupBox *RadioGroup1 = nullptr;
  std::array<QRadioButton *, 4> MethodButtons{};
  QPushButton *Button1 = nullptr;
  QPushButton *Button2 = nullptr;
  QMenu *PopupMenu1 = nullptr;

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dropEvent(QDropEvent *event) override;

private:
  void BuildMasterLayout();
  void BuildMultifocusLayout();
  void ShowOnlyList(int index);
  void UpdateNameFieldEnabled();
  void RemoveSelectedFiles(QListWidget *list);
  void SetMethod(int index);
  void FitFileListScrollWidth();
  // After a master run: the status window's report names the masters written.
  void ReportWrittenMasters();
  std::vector<std::string> Items(const QListWidget *list) const;

  QSplitter *Splitter1 = nullptr;
  QFileSystemModel *DirModel = nullptr;
  QButtonGroup *MethodGroup = nullptr;
  int PopupTag = 0;
  bool SettingMethod = false;
  bool MultifocusLayout = false;
  // The tree opens down to a folder the program chose as its subfolders arrive, until the
  // user clicks into it.
  bool FollowChosenFolder = false;
};

// Registers window 11: "&Masterdark/-flat erstellen" (F6) and "Multifokus" open it.
void InstallMasterFrameWindow();

} // namespace quenlith
