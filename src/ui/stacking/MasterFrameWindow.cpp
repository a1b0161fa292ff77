// TForm11: the master-frame window "Masterdark/-flat erstellen" and its "Multifokus" layout.
#include "ui/stacking/MasterFrameWindow.h"

#include "batch/BatchControl.h"
#include "batch/MasterFrames.h"
#include "core/BatchGlobals.h"
#include "core/Language.h"
#include "core/ShellHooks.h"
#include "formats/OpenableFiles.h"
#include "ui/base/OwnControls.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/FileNameList.h"

#include <QButtonGroup>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QTabBar>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace quenlith {

namespace {

// The caption above the name field of each tab, and of multifocus mode (index 3).
std::array<QString, 4> MasterLabelCaption = {QStringLiteral("Masterdark Datei:"), QStringLiteral("Masterflat Datei:"),
                                             QString(), QStringLiteral("Multifokus Datei:")};

QString Q(const std::string &text) {
  return QString::fromStdString(text);
}

QString LangOr(std::uint32_t id, const char *text) {
  return Q(GetLangText(id, text));
}

// Web addresses and other non-local URLs in the drag are dropped; without mime data the list is
// empty.
QStringList LocalFiles(const QMimeData *mime) {
  QStringList names;
  if (!mime)
    return names;
  for (const QUrl &url : mime->urls())
    if (url.isLocalFile())
      names << url.toLocalFile();
  return names;
}

} // namespace

// ---- TMasterFileList ----

void TMasterFileList::dragEnterEvent(QDragEnterEvent *event) {
  // Without a hook the list refuses every drag, as FileListBox1 does. The hook replaces Qt's own
  // decision, which goes by the item view's mime formats.
  if (acceptsDrag && acceptsDrag(event))
    event->acceptProposedAction();
  else
    event->ignore();
}

// Asked again at each move with the same hook, so enter and move cannot disagree.
void TMasterFileList::dragMoveEvent(QDragMoveEvent *event) {
  if (acceptsDrag && acceptsDrag(event))
    event->acceptProposedAction();
  else
    event->ignore();
}

// The base class is not called: Qt would insert the dragged items itself, as bare names, beside
// the full paths that the hook adds.
void TMasterFileList::dropEvent(QDropEvent *event) {
  if (dropped)
    RunGuarded([&] { dropped(event); });
  event->acceptProposedAction();
}

void TMasterFileList::keyPressEvent(QKeyEvent *event) {
  // Delete is taken only with a hook set; all other keys, such as arrows and select all, keep
  // their normal list behaviour.
  if (event->key() == Qt::Key_Delete && deletePressed) {
    RunGuarded(deletePressed);
    return;
  }
  QListWidget::keyPressEvent(event);
}

void TMasterFileList::mousePressEvent(QMouseEvent *event) {
  // The press does not reach the base class, so opening the menu leaves the selection as it is. On
  // an empty list there is nothing to select and no menu.
  if (event->button() == Qt::RightButton && rightPressed && count() > 0) {
    rightPressed(event->globalPosition().toPoint());
    return;
  }
  QListWidget::mousePressEvent(event);
}

// ---- TWasteBin ----

void TWasteBin::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton && clicked)
    RunGuarded(clicked);
  QLabel::mousePressEvent(event);
}

void TWasteBin::dragEnterEvent(QDragEnterEvent *event) {
  if (acceptsDrag && acceptsDrag(event))
    event->acceptProposedAction();
  else
    event->ignore();
}

// No second check: Qt sends moves only after dragEnterEvent has accepted the drag.
void TWasteBin::dragMoveEvent(QDragMoveEvent *event) {
  event->acceptProposedAction();
}

void TWasteBin::dropEvent(QDropEvent *event) {
  if (dropped)
    RunGuarded([&] { dropped(event); });
  event->acceptProposedAction();
}

// ---- TFolderTree ----

TFolderTree::TFolderTree(QWidget *parent) : QTreeView(parent) {
  // No scrolling to the current folder on its own: not at a click, nor after it.
  setAutoScroll(false);
  // KeepChosenRowInPlace adds a pixel distance to the scroll bar value, which is right only while
  // the bar counts pixels and not rows.
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  replace_ = new QTimer(this);
  replace_->setSingleShot(true);
  // An interval of 0 fires once the pending events are handled. Starting it again while it waits
  // merges a burst of model changes into one late correction.
  replace_->setInterval(0);
  connect(replace_, &QTimer::timeout, this, &TFolderTree::KeepChosenRowInPlace);
  // The user moving the view himself ends the hold.
  connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { chosen_ = QPersistentModelIndex(); });
}

void TFolderTree::setModel(QAbstractItemModel *model) {
  // The base class connects itself to the model first. Qt calls slots in the order of connection,
  // so the view has taken in a change before the correction below runs.
  QTreeView::setModel(model);
  if (!model)
    return;
  // Put back at once, as the model reports the change: a paint or a click between the change
  // and a later correction showed the tree a row off and chose the folder beside the clicked
  // one. The timer puts it back again once everything pending is laid out.
  const auto later = [this] {
    if (!chosen_.isValid())
      return;
    KeepChosenRowInPlace();
    replace_->start();
  };
  connect(model, &QAbstractItemModel::layoutChanged, replace_, later);
  connect(model, &QAbstractItemModel::rowsInserted, replace_, later);
  connect(model, &QAbstractItemModel::rowsRemoved, replace_, later);
}

// Scrolls by the distance the held row has moved. A persistent index follows its row through
// inserts and becomes invalid when the row is removed, which ends the hold.
void TFolderTree::KeepChosenRowInPlace() {
  if (!chosen_.isValid())
    return;
  // The view delays its layout; without this visualRect would still give the position before the
  // change.
  executeDelayedItemsLayout();
  const QRect r = visualRect(chosen_);
  // With chosenTop_ 120 and the row now at 160, the bar goes up by 40 and the row is back at 120.
  // setValue does not emit actionTriggered, so this correction does not end the hold as a user's
  // scrolling does.
  if (r.isValid() && r.top() != chosenTop_)
    verticalScrollBar()->setValue(verticalScrollBar()->value() + r.top() - chosenTop_);
}

void TFolderTree::mousePressEvent(QMouseEvent *event) {
  // Runs before the base class changes the current folder, so that the form has stopped following
  // the chosen folder when new folders arrive.
  if (pressed)
    pressed();
  QTreeView::mousePressEvent(event);
  // The row under the pointer stays there while folders come and go around it: the folder
  // clicked, or the one whose expander was clicked (its subfolders open below it). Holding
  // the chosen folder instead scrolled an expanded folder above it away from the pointer.
  chosen_ = QPersistentModelIndex(indexAt(event->position().toPoint()));
  // Measured after the base class has handled the click, so the position is the one the user sees
  // afterwards. A click beside the rows gives an invalid index and no hold.
  chosenTop_ = chosen_.isValid() ? visualRect(chosen_).top() : 0;
}

void TFolderTree::wheelEvent(QWheelEvent *event) {
  // The wheel does not have to pass through the scroll bar's actions, so the hold is ended here as
  // well.
  chosen_ = QPersistentModelIndex();
  QTreeView::wheelEvent(event);
}

void TFolderTree::keyPressEvent(QKeyEvent *event) {
  chosen_ = QPersistentModelIndex();
  const QModelIndex before = currentIndex();
  QTreeView::keyPressEvent(event);
  // Automatic scrolling is off, so a key that changes the current folder has to bring it into view
  // here. Keys that leave it unchanged do not move the view.
  if (currentIndex().isValid() && currentIndex() != before)
    scrollTo(currentIndex());
}

// ---- TForm11 ----

TForm11::TForm11(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form11"));
  // A title bar without a close button: the window is left through its own buttons, which hide it.
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  // This window does not keep the application running when the main window closes.
  setAttribute(Qt::WA_QuitOnClose, false);
  setWindowTitle(QStringLiteral("Masterdark/-flat erstellen"));
  // Room for the folder tree beside the lists: folder names deep in the tree stay readable.
  resize(760, 520);

  auto *main = new QVBoxLayout(this);
  TabControl1 = new QTabBar(this);
  TabControl1->setObjectName(QStringLiteral("TabControl1"));
  main->addWidget(TabControl1);

  auto *body = new QHBoxLayout;
  main->addLayout(body, 1);
  Splitter1 = new QSplitter(Qt::Vertical, this);
  Splitter1->setObjectName(QStringLiteral("Splitter1"));
  body->addWidget(Splitter1, 3);

  DirModel = new QFileSystemModel(this);
  DirModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  DirModel->setRootPath(QStringLiteral("/"));
  auto *tree = new TFolderTree(Splitter1);
  // A click in the tree means the user has taken over; from then on arriving folders no longer
  // scroll the view to the current one.
  tree->pressed = [this] { FollowChosenFolder = false; };
  ShellTreeView1 = tree;
  ShellTreeView1->setObjectName(QStringLiteral("ShellTreeView1"));
  ShellTreeView1->setModel(DirModel);
  // Leaves only the name column; size, type and date columns of the model are hidden.
  for (int c = 1; c < DirModel->columnCount(); ++c)
    ShellTreeView1->hideColumn(c);
  ShellTreeView1->header()->hide();
  ShellTreeView1->setToolTip(QStringLiteral("Ordner wählen"));

  FileListBox1 = new TMasterFileList(Splitter1);
  FileListBox1->setObjectName(QStringLiteral("FileListBox1"));
  FileListBox1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FileListBox1->setDragEnabled(true);
  FileListBox1->setDragDropMode(QAbstractItemView::DragOnly);
  FileListBox1->setToolTip(QStringLiteral("Dateien auf die Liste ziehen"));

  auto *right = new QVBoxLayout;
  body->addLayout(right, 2);
  // Lists 0 to 2 belong to the tabs of the master layout, list 3 to multifocus. ShowOnlyList shows
  // one of them at a time. The Tag is the index plus 1 and comes back through PopupTag.
  for (int i = 0; i < 4; ++i) {
    auto *list = new TMasterFileList(this);
    list->setObjectName(i == 1 ? QStringLiteral("Listbox2") : QStringLiteral("ListBox%1").arg(i + 1));
    list->setProperty("Tag", i + 1);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setDragEnabled(true);
    list->setAcceptDrops(true);
    list->setDragDropMode(QAbstractItemView::DragDrop);
    // Takes files from the folder list or from outside the application, where source() is null.
    // Drags from one of the target lists are refused. acceptDrops() is the form's own and is off
    // while the form is hidden.
    list->acceptsDrag = [this](QDragMoveEvent *e) {
      return e->source() == FileListBox1 || (!e->source() && acceptDrops() && e->mimeData()->hasUrls());
    };
    // A drag from the folder list carries no paths that are used here: ListBox1DragDrop reads the
    // selection of that list. Only outside drags are read from their URLs.
    list->dropped = [this, list](QDropEvent *e) {
      if (e->source() == FileListBox1)
        ListBox1DragDrop(list);
      else if (!e->source())
        DropFiles(LocalFiles(e->mimeData()));
    };
    list->deletePressed = [this, list] { RemoveSelectedFiles(list); };
    list->rightPressed = [this, list](const QPoint &pos) {
      // One menu serves all four lists, so the list is noted before the menu opens;
      // Allesauswhlen1Click reads it.
      PopupTag = list->property("Tag").toInt();
      PopupMenu1->popup(pos);
    };
    // Long paths lose part of their folder, never the file name.
    ShowFileNamesWhole(list);
    Lists[static_cast<std::size_t>(i)] = list;
    right->addWidget(list, 1);
  }
  Lists[0]->setToolTip(QStringLiteral("Dateien hierher ziehen"));

  Image2 = new TWasteBin(this);
  Image2->setObjectName(QStringLiteral("Image2"));
  Image2->setPixmap(style()->standardIcon(QStyle::SP_TrashIcon).pixmap(32, 32));
  Image2->setToolTip(QStringLiteral("Markierte Dateien aus der Liste nehmen"));
  Image2->setAcceptDrops(true);
  Image2->clicked = [this] { Image1Click(); };
  // Only the four target lists may drop here; files in the folder list cannot be thrown away.
  Image2->acceptsDrag = [this](QDragEnterEvent *e) {
    return std::find(Lists.begin(), Lists.end(), e->source()) != Lists.end();
  };
  Image2->dropped = [this](QDropEvent *e) {
    for (TMasterFileList *list : Lists)
      if (e->source() == list)
        RemoveSelectedFiles(list);
  };
  right->addWidget(Image2, 0, Qt::AlignRight);

  Label1 = new QLabel(MasterLabelCaption[0], this);
  Label1->setObjectName(QStringLiteral("Label1"));
  main->addWidget(Label1);
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  main->addWidget(Edit1);
  // Every change of the text is stored as the name for the current tab or for multifocus. Code
  // that merely shows a stored name therefore blocks the signals of Edit1.
  connect(Edit1, &QLineEdit::textChanged, this, [this](const QString &t) { RunGuarded([&] { Edit1Change(t); }); });

  RadioGroup1 = new QGroupBox(QStringLiteral("Methode"), this);
  RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
  RadioGroup1->setToolTip(
      QStringLiteral("Sigma: Mitteln mit Störungskorrektur; Mittelmed: Mitteln mit auslassen des Max- und Minwertes"));
  auto *methods = new QHBoxLayout(RadioGroup1);
  MethodGroup = new QButtonGroup(this);
  const char *names[4] = {"Mitteln", "Sigma", "Mittelmed", "Median"};
  for (int i = 0; i < 4; ++i) {
    auto *b = new QRadioButton(QString::fromUtf8(names[i]), RadioGroup1);
    MethodButtons[static_cast<std::size_t>(i)] = b;
    // The id is the method index kept in TabMethod and handed on to CreateMasterFrames, so the
    // order of the names matters.
    MethodGroup->addButton(b, i);
    methods->addWidget(b);
  }
  MethodButtons[0]->setChecked(true);
  connect(MethodGroup, &QButtonGroup::idClicked, this, [this](int id) { RunGuarded([&] { RadioGroup1Click(id); }); });
  main->addWidget(RadioGroup1);

  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  Button1 = new QPushButton(QStringLiteral("&Erstellen"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button2 = new QPushButton(QStringLiteral("&Abbrechen"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  main->addLayout(buttons);
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  QAction *all = PopupMenu1->addAction(QStringLiteral("Alles auswählen"));
  all->setObjectName(QStringLiteral("Allesauswhlen1"));
  connect(all, &QAction::triggered, this, [this] { RunGuarded([this] { Allesauswhlen1Click(); }); });

  connect(TabControl1, &QTabBar::currentChanged, this, [this](int t) { RunGuarded([&] { TabControl1Change(t); }); });
  connect(ShellTreeView1->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { RunGuarded([this] { DirTree1Change(); }); });

  // The model reads folders in the background: the tree opens down to the chosen folder as
  // they arrive.
  connect(DirModel, &QFileSystemModel::directoryLoaded, this, [this] {
    if (FollowChosenFolder && ShellTreeView1->currentIndex().isValid())
      ShellTreeView1->scrollTo(ShellTreeView1->currentIndex());
  });
  BuildMasterLayout();
  // The hook captures this form, so the destructor has to reset it.
  MasterHooks().refreshFileList = [this] { RefreshFileList(); };
  // Comes last because it fills FileListBox1 and relies on the connections made above.
  SetFolder(QDir::currentPath());
}

TForm11::~TForm11() {
  ResetMasterHooks();
}

void TForm11::BuildMasterLayout() {
  // Removing and adding tabs changes the current one; without the blocker TabControl1Change would
  // run in the middle of the rebuild. The caller then has to fill the fields itself, as FormShow
  // does.
  const QSignalBlocker block(TabControl1);
  while (TabControl1->count() > 0)
    TabControl1->removeTab(0);
  TabControl1->addTab(LangOr(268, "Darks"));
  TabControl1->addTab(LangOr(524, "Flats"));
  TabControl1->addTab(LangOr(780, "Flatdarks"));
  TabControl1->setCurrentIndex(0);
  RadioGroup1->setVisible(true);
  MultifocusLayout = false;
}

void TForm11::BuildMultifocusLayout() {
  const QSignalBlocker block(TabControl1);
  while (TabControl1->count() > 0)
    TabControl1->removeTab(0);
  TabControl1->addTab(QStringLiteral("Datein mit unterschiedl. Fokus:"));
  // Records the layout that is built. The handlers go by this and not by MultifocusMode, which is
  // read only at a showing and may change in between.
  MultifocusLayout = true;
}

void TForm11::ShowOnlyList(int index) {
  for (int i = 0; i < 4; ++i)
    Lists[static_cast<std::size_t>(i)]->setVisible(i == index);
}

int TForm11::CurrentTab() const {
  // Without a current tab currentIndex is -1; the clamp keeps the result usable as an index into
  // the names, methods and lists.
  return std::clamp(TabControl1->currentIndex(), 0, 2);
}

QListWidget *TForm11::ShownList() const {
  return MultifocusLayout ? Lists[3] : Lists[static_cast<std::size_t>(CurrentTab())];
}

// Shows a method without storing it: while SettingMethod is true, RadioGroup1Click returns at
// once. An index outside 0 to 3 is moved to the nearest button.
void TForm11::SetMethod(int index) {
  SettingMethod = true;
  MethodButtons[static_cast<std::size_t>(std::clamp(index, 0, 3))]->setChecked(true);
  SettingMethod = false;
}

// Sets up one of the two layouts. A master showing that follows another master showing enters
// neither branch, so tab, names, methods and collected files stay; only the drop setting, the tree
// position and the folder list are refreshed.
void TForm11::FormShow() {
  if (MultifocusMode) {
    setWindowTitle(QStringLiteral("Multifokus-Datei erstellen (Mikroskopie)"));
    BuildMultifocusLayout();
    {
      const QSignalBlocker block(Edit1);
      Edit1->setText(Q(MultifocusFileName));
    }
    RadioGroup1->setVisible(false);
    Label1->setText(MasterLabelCaption[3]);
    Edit1->setVisible(true);
    ShowOnlyList(3);
    UpdateNameFieldEnabled();
  } else if (const bool first = ConsumeFirstShow(11); first || MultifocusLayout) {
    // The master layout is built at the first showing and again after a multifocus showing;
    // only the first one resets the methods.
    if (first)
      TabMethod = {};
    QString title = LangOr(393473, "Masterdark/-flat erstellen");
    title.remove(QLatin1Char('&'));
    setWindowTitle(title);
    BuildMasterLayout();
    if (LangActive) {
      SetCaptionFromLanguage(Button1, 518);
      SetCaptionFromLanguage(Button2, 2828);
      const std::string group = LookupLangText(1548);
      // An empty lookup means there is no translation and the built-in text stays; the same goes
      // for the lookups below.
      if (!group.empty())
        RadioGroup1->setTitle(Q(group));
      const std::uint32_t items[4] = {1804, 2060, 2316, 2572};
      for (int i = 0; i < 4; ++i)
        SetCaptionFromLanguage(MethodButtons[static_cast<std::size_t>(i)], items[i]);
      const std::string hint = LookupLangText(3084);
      if (!hint.empty())
        RadioGroup1->setToolTip(Q(hint));
      // The captions are stored in the array and not only set on the label, because
      // TabControl1Change takes them from there at each change of tab.
      const std::string l0 = LookupLangText(3340), l1 = LookupLangText(3596);
      if (!l0.empty())
        MasterLabelCaption[0] = Q(l0);
      if (!l1.empty())
        MasterLabelCaption[1] = Q(l1);
      // Has to come before Edit1 is filled from MasterFileName further down, or the field would
      // show the untranslated name.
      const std::string n0 = LookupLangText(1036), n1 = LookupLangText(1292);
      if (!n0.empty())
        MasterFileName[0] = n0 + ".fit";
      if (!n1.empty())
        MasterFileName[1] = n1 + ".fit";
      const std::pair<QWidget *, std::uint32_t> hints[] = {
          {Image2, 3852}, {ShellTreeView1, 8460}, {FileListBox1, 8716}, {Lists[0], 8972}};
      for (const auto &[w, id] : hints) {
        const std::string t = LookupLangText(id);
        if (!t.empty())
          w->setToolTip(Q(t));
      }
    }
    Label1->setText(MasterLabelCaption[0]);
    RadioGroup1->setVisible(true);
    {
      // Only shows the stored name; nothing has to be written back through Edit1Change.
      const QSignalBlocker block(Edit1);
      Edit1->setText(Q(MasterFileName[0]));
    }
    SetMethod(TabMethod[0]);
    Edit1->setVisible(true);
    ShowOnlyList(0);
    Edit1->setEnabled(false);
    UpdateNameFieldEnabled();
    CentreOnScreen(this);
  }
  // hideEvent switches this off, so files from outside are taken only while the window is shown.
  setAcceptDrops(true);
  // The constructor chooses the folder before the window is shown and has its final size, so the
  // position is set again here.
  if (ShellTreeView1->currentIndex().isValid())
    ShellTreeView1->scrollTo(ShellTreeView1->currentIndex());
  // Reads the folder at each showing, so files written since the last one appear.
  RefreshFileList();
}

void TForm11::TabControl1Change(int tab) {
  // The multifocus layout has one tab and its own name and list, so there is nothing to load; -1
  // is sent when no tab is left.
  if (MultifocusLayout || tab < 0 || tab > 2)
    return;
  {
    const QSignalBlocker block(Edit1);
    Edit1->setText(Q(MasterFileName[static_cast<std::size_t>(tab)]));
  }
  SetMethod(TabMethod[static_cast<std::size_t>(tab)]);
  const QString caption = MasterLabelCaption[static_cast<std::size_t>(tab)];
  Label1->setText(caption);
  // The third caption is empty, so the Flatdarks tab shows no name field. For the same reason the
  // dropping code leaves the name alone for that list.
  Edit1->setVisible(!caption.isEmpty());
  ShowOnlyList(tab);
  Edit1->setEnabled(tab <= 1 && Lists[static_cast<std::size_t>(tab)]->count() > 0);
}

void TForm11::RadioGroup1Click(int index) {
  if (SettingMethod || MultifocusLayout)
    return;
  const int tab = CurrentTab();
  // Every method but the mean needs MasterCombineMinFiles files in the shown list. With fewer, the
  // user gets a message, the button jumps back to the mean, and the mean is what gets stored for
  // the tab.
  if (index != MasterMethodMean && ShownList()->count() < MasterCombineMinFiles) {
    MessageDialog(GetLangText(8204, "Diese Methoden machen nur bei mehr als 2 Dateien einen Sinn."));
    index = MasterMethodMean;
    SetMethod(index);
  }
  TabMethod[static_cast<std::size_t>(tab)] = index;
}

// The target depends on MultifocusLayout and the current tab, so these must be set before the text
// is changed with signals on.
void TForm11::Edit1Change(const QString &text) {
  if (MultifocusLayout)
    MultifocusFileName = text.toStdString();
  else
    MasterFileName[static_cast<std::size_t>(CurrentTab())] = text.toStdString();
}

QString TForm11::Folder() const {
  const QModelIndex index = ShellTreeView1->currentIndex();
  // An empty string stands for no chosen folder; the callers test for it.
  return index.isValid() ? DirModel->filePath(index) : QString();
}

void TForm11::SetFolder(const QString &folder) {
  const QModelIndex index = DirModel->index(QDir(folder).absolutePath());
  // A path the model does not know leaves the tree and the file list as they were.
  if (!index.isValid())
    return;
  // The model loads folders in the background, so the scrolling below may come too early. The flag
  // lets directoryLoaded repeat it until the user presses a mouse button in the tree.
  FollowChosenFolder = true;
  ShellTreeView1->setCurrentIndex(index);
  ShellTreeView1->scrollTo(index);
  // setCurrentIndex reports only a change; the direct call reads the folder again when it was the
  // current one already.
  DirTree1Change();
}

void TForm11::DirTree1Change() {
  if (Folder().isEmpty())
    return;
  RefreshFileList();
}

void TForm11::RefreshFileList() {
  const QString folder = Folder();
  FileListBox1->clear();
  if (folder.isEmpty())
    return;
  const QString mask = Q(ExtensionsToMask(OpenableExtensions)) + QStringLiteral(";*.FIT;*.TIF");
  // The mask is a list separated by semicolons, and entryList wants one pattern per entry; empty
  // parts are skipped.
  const QStringList filters = mask.split(QLatin1Char(';'), Qt::SkipEmptyParts);
  // No CaseSensitive flag: "*.FIT" takes "a.fit" too, as the user expects of a mask.
  const QStringList names = QDir(folder).entryList(filters, QDir::Files, QDir::Name | QDir::IgnoreCase);
  // Bare names without a path. ListBox1DragDrop joins them with Folder(), so this list must always
  // belong to the current folder.
  FileListBox1->addItems(names);
  FitFileListScrollWidth();
}

void TForm11::FitFileListScrollWidth() {
  FitListBoxScrollWidth(FileListBox1);
}

void TForm11::UpdateNameFieldEnabled() {
  Edit1->setEnabled(ShownList()->count() > 0);
}

void TForm11::RemoveSelectedFiles(QListWidget *list) {
  // Deleting a QListWidgetItem takes it out of its list. selectedItems() returns its own list of
  // pointers, so the loop is not disturbed.
  for (QListWidgetItem *item : list->selectedItems())
    delete item;
  // Taking out the last file disables the name field, since there is no master left to name.
  UpdateNameFieldEnabled();
  FitListBoxScrollWidth(list);
}

void TForm11::ListBox1DragDrop(QListWidget *target) {
  const QString folder = Folder();
  if (folder.isEmpty())
    return;
  // Taken once before the first insert, so all files of one drop get the same starting row.
  const int start = target->count();
  for (QListWidgetItem *item : FileListBox1->selectedItems())
    InsertSortedListItem(target, QDir(folder).filePath(item->text()), start);
  if (target != Lists[2])
    Edit1->setText(Q(NameInFolder(folder.toStdString(), Edit1->text().toStdString())));
  UpdateNameFieldEnabled();
}

void TForm11::DropFiles(const QStringList &names) {
  // Files from outside go to the list that is shown, wherever in the window they were dropped.
  QListWidget *target = ShownList();
  const int start = target->count();
  for (const QString &name : names) {
    // Whole extensions only: "bild.fi" or "notes.txt" is no image.
    if (!IsOpenableFileName(name.toStdString()))
      continue;
    const QString absolute = QFileInfo(name).absoluteFilePath();
    InsertSortedListItem(target, absolute, start);
    // Runs for each file taken, so with files from several folders the last one decides the name
    // that stays.
    if (target != Lists[2])
      Edit1->setText(Q(NameInFolder(QFileInfo(absolute).absolutePath().toStdString(), Edit1->text().toStdString())));
  }
  UpdateNameFieldEnabled();
}

void TForm11::Allesauswhlen1Click() {
  if (PopupTag < 1 || PopupTag > 4)
    return;
  Lists[static_cast<std::size_t>(PopupTag - 1)]->selectAll();
}

void TForm11::Image1Click() {
  // A click on the bin clears the selection of the shown list; a drop on it works on the list the
  // drag came from.
  RemoveSelectedFiles(ShownList());
}

void TForm11::Button2Click() {
  // Only hides: lists, names and methods are still there at the next showing.
  hide();
}

void TForm11::ReportWrittenMasters() {
  // "Bearbeitung fertig" alone did not say what came of the run: the status window's report
  // names every master written, whole (the rename box may have given one another name).
  std::vector<std::string> lines;
  for (const std::string &file : MasterFilesWritten)
    lines.push_back("Geschrieben: " + file);
  if (lines.empty())
    lines.push_back(BatchStop ? "Keine Master-Datei geschrieben (Bearbeitung abgebrochen)"
                              : "Keine Master-Datei geschrieben");
  BatchStatus.ReportLines = std::move(lines);
  UpdateBatchStatusWindow();
}

// Keeps the order of the rows, which is the order in which the files are handed to the engine.
std::vector<std::string> TForm11::Items(const QListWidget *list) const {
  std::vector<std::string> items;
  for (int i = 0; i < list->count(); ++i)
    items.push_back(list->item(i)->text().toStdString());
  return items;
}

void TForm11::Button1Click() {
  if (MultifocusLayout) {
    const std::vector<std::string> files = Items(Lists[3]);
    // Checked before hiding, so the window stays open after the message and more files can be
    // added.
    if (files.size() < 2) {
      MessageDialog(NotEnoughFilesText());
      return;
    }
    EnsureToolForm(10);
    hide();
    CreateFocusStack(files);
    return;
  }
  TMasterLists lists;
  // All three lists are read whatever tab is open; one run can make several masters, each with the
  // method chosen on its tab.
  lists.Darks = Items(Lists[0]);
  lists.Flats = Items(Lists[1]);
  lists.FlatDarks = Items(Lists[2]);
  lists.Methods = TabMethod;
  EnsureToolForm(10);
  // Two darks or two flats are enough: 1 dark and 5 flats pass, while 10 flatdarks alone do not.
  if (lists.Darks.size() < 2 && lists.Flats.size() < 2) {
    MessageDialog(NotEnoughFilesText());
    return;
  }
  hide();
  BatchStatus.ReportLines.clear(); // the last run's report goes with the new run
  CreateMasterFrames(lists);
  // Reads MasterFilesWritten and BatchStop, so it has to follow the run directly.
  ReportWrittenMasters();
  // The rename box may have changed a master's name.
  const QSignalBlocker block(Edit1);
  Edit1->setText(Q(MasterFileName[static_cast<std::size_t>(CurrentTab())]));
}

void TForm11::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  RunGuarded([this] { FormShow(); });
}

void TForm11::hideEvent(QHideEvent *event) {
  setAcceptDrops(false);
  QWidget::hideEvent(event);
}

void TForm11::dragEnterEvent(QDragEnterEvent *event) {
  // Drags that start inside the application have a source and are left to the lists and the bin;
  // the form itself takes only files from outside.
  if (!event->source() && event->mimeData()->hasUrls())
    event->acceptProposedAction();
}

void TForm11::dropEvent(QDropEvent *event) {
  const QStringList names = LocalFiles(event->mimeData());
  RunGuarded([&] { DropFiles(names); });
  event->acceptProposedAction();
}

void InstallMasterFrameWindow() {
  // Created without a parent, so it is a window of its own and not owned by the main window.
  RegisterToolForm(
      11, [] { return static_cast<QWidget *>(new TForm11(nullptr)); }, true);
}

} // namespace quenlith
