// TJSaveDialog: the save dialog with its format options.
#include "ui/common/SaveDialog.h"

#include "core/Language.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "ui/base/LanguageQt.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/BusyState.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QToolTip>

#include <filesystem>

namespace quenlith {

namespace {
// The timer is started afresh on each key, so keys at 0, 400 and 800 ms lead to a single estimate
// at 1800 ms.
constexpr int EstimateDelayMs = 1000;
} // namespace

// One estimate on the worker thread: it works on copies and hands them back.
struct TJSaveDialog::Job {
  // Set on the dialog's thread and read on the worker's, hence atomic. It asks the worker to stop
  // early; it does not end the thread, which still has to be joined.
  std::atomic<bool> Cancel{false};
  // The worker sets this as its last step, so joining a job that shows it returns almost at once.
  std::atomic<bool> Done{false};
  // Chooses the direction of the job: true finds the size for Quality, false searches the quality
  // that comes closest to WantedKB's demand.
  bool QualityEdited = true;
  int Quality = 0;  // the field's quality, or the result of the size search (-1 cancelled)
  int WantedKB = 0; // size field
  // An entry of 0 or more is a known size for the quality used as its index; a negative one is
  // still unknown.
  TJpegSizeCache Cache{};
  JpegSizeEstimator Estimate;
};

TJSaveDialog::Script &TJSaveDialog::ScriptHook() {
  // The static lives until the program ends, and the reference lets callers assign to it. While it
  // is empty, Execute() shows the dialog normally.
  static Script script;
  return script;
}

TJSaveDialog::TJSaveDialog(QWidget *parent) : QFileDialog(parent) {
  setObjectName(QStringLiteral("JSaveDialog"));
  // The option panels depend on this: only Qt's own dialog has the grid layout and the
  // "fileNameEdit" child that are looked up further down.
  setOption(QFileDialog::DontUseNativeDialog, true);
  setAcceptMode(QFileDialog::AcceptSave);
  setFileMode(QFileDialog::AnyFile);
  KeepFileDialogReadable(*this);
  // The command asks itself before it replaces a file (and then names the target).
  setOption(QFileDialog::DontConfirmOverwrite, true);
  setSizeGripEnabled(true);
  // The member starts out filled with zeros, which would pass as known sizes of 0 KB, so it is
  // cleared before any lookup.
  ClearJpegSizeCache(JpegSizeCache);

  EstimateTimer = new QTimer(this);
  EstimateTimer->setSingleShot(true);
  EstimateTimer->setInterval(EstimateDelayMs);
  connect(EstimateTimer, &QTimer::timeout, this, &TJSaveDialog::RunEstimate);

  ClientPanel = new QWidget(this);
  ClientPanel->setObjectName(QStringLiteral("ClientPanel"));
  auto *jpeg = new QHBoxLayout(ClientPanel);
  jpeg->setContentsMargins(0, 0, 0, 0);
  Lquality = new QLabel(QStringLiteral("Qualität:"), ClientPanel);
  Lquality->setObjectName(QStringLiteral("Lquality"));
  JPEGcompression = new QLineEdit(ClientPanel);
  JPEGcompression->setObjectName(QStringLiteral("JPEGcompression"));
  JPEGcompression->setFixedWidth(50);
  SetPlainToolTip(JPEGcompression, QStringLiteral("(1-100)"));
  Lfilesize = new QLabel(QStringLiteral("Dateigröße (KB):"), ClientPanel);
  Lfilesize->setObjectName(QStringLiteral("Lfilesize"));
  JPEGfilesize = new QLineEdit(ClientPanel);
  JPEGfilesize->setObjectName(QStringLiteral("JPEGfilesize"));
  JPEGfilesize->setFixedWidth(50);
  for (QLabel *l : {Lquality, Lfilesize})
    l->setTextFormat(Qt::PlainText);
  // Layouts keep the labels and fields apart whatever the translated label's width.
  jpeg->addWidget(Lquality);
  jpeg->addWidget(JPEGcompression);
  jpeg->addSpacing(10);
  jpeg->addWidget(Lfilesize);
  jpeg->addWidget(JPEGfilesize);
  jpeg->addStretch(1);

  ClientPanel2 = new QWidget(this);
  ClientPanel2->setObjectName(QStringLiteral("ClientPanel2"));
  auto *number = new QHBoxLayout(ClientPanel2);
  number->setContentsMargins(0, 0, 0, 0);
  CBfiletype = new QComboBox(ClientPanel2);
  CBfiletype->setObjectName(QStringLiteral("CBfiletype"));
  CBfiletype->setMinimumWidth(160);
  CBcompression = new QCheckBox(QStringLiteral("Komprimiert"), ClientPanel2);
  CBcompression->setObjectName(QStringLiteral("CBcompression"));
  number->addWidget(CBfiletype);
  number->addSpacing(16);
  number->addWidget(CBcompression);
  number->addStretch(1);

  if (auto *grid = qobject_cast<QGridLayout *>(layout())) {
    // The row count is read before anything is added, so the two panels get fresh rows under the
    // existing controls, across all columns.
    const int row = grid->rowCount();
    grid->addWidget(ClientPanel, row, 0, 1, grid->columnCount());
    grid->addWidget(ClientPanel2, row + 1, 0, 1, grid->columnCount());
  }

  // textChanged also fires for setText(), so EditChanged checks settingFields_ to tell the
  // dialog's own entries from typing.
  connect(JPEGcompression, &QLineEdit::textChanged, this, [this] { EditChanged(true); });
  connect(JPEGfilesize, &QLineEdit::textChanged, this, [this] { EditChanged(false); });
  connect(CBfiletype, &QComboBox::currentIndexChanged, this, &TJSaveDialog::NumberFormatChanged);
  connect(this, &QFileDialog::filterSelected, this, [this](const QString &filter) {
    // nameFilters() counts from 0 and TypeChanged from 1. A filter that is not in the list gives
    // -1 and is ignored.
    const qsizetype i = nameFilters().indexOf(filter);
    if (i >= 0)
      TypeChanged(static_cast<int>(i) + 1);
  });
  // "lrgb.fit" typed while the box shows TIFF is a FITS file: the typed extension wins, as
  // the user sees it in the name, and the box follows (also for a name the completer puts in).
  if (auto *edit = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))) {
    // textEdited reports typing only. Names set by selectFile() or setText() do not come back
    // through here, so the handler cannot trigger itself.
    connect(edit, &QLineEdit::textEdited, this, &TJSaveDialog::FollowTypedName);
    if (QCompleter *completer = edit->completer())
      connect(completer, qOverload<const QString &>(&QCompleter::activated), this,
              [this, edit] { FollowTypedName(edit->text()); });
  }
}

TJSaveDialog::~TJSaveDialog() {
  // Each worker holds a pointer to this dialog, and destroying a std::thread that is still
  // joinable ends the program. So all of them are cancelled and joined first, which may wait for
  // an encode in progress.
  JoinDoneThreads(true);
}

int TJSaveDialog::FilterIndex() const {
  for (std::size_t i = 0; i < formats_.size(); ++i)
    if (formats_[i].Type == State.Type)
      return static_cast<int>(i) + 1;
  // A type that is not in the list falls back to the first filter, so the result can serve as an
  // index whenever formats_ is not empty.
  return 1;
}

QString TJSaveDialog::ChosenFileName() const {
  const QStringList files = selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}

void TJSaveDialog::SetFilterIndex(int index) {
  if (index < 1 || index > static_cast<int>(formats_.size()))
    return;
  // Selecting a filter from code does not emit filterSelected, so the type change has to be called
  // by hand.
  selectNameFilter(nameFilters().value(index - 1));
  TypeChanged(index);
}

void TJSaveDialog::SetFieldText(QLineEdit *field, const QString &text) {
  // The dialog's own entries are no key strokes: they start no estimate.
  settingFields_ = true;
  // textChanged is delivered inside this call, so EditChanged runs while the flag is set and
  // returns at once.
  field->setText(text);
  settingFields_ = false;
}

void TJSaveDialog::Prepare() {
  // The filters are built in the same order as formats_, and all index conversions in this class
  // rely on the two lists matching.
  formats_ = SaveFormatList();
  QStringList filters;
  for (const TSaveFormat &f : formats_)
    filters << QtNameFilters(f.Name + "|" + f.Patterns);
  setNameFilters(filters);
  // The dialog keeps its filters cleaned up (blanks simplified, as in the PNG entry's
  // padding): the type is chosen from that list, not from the texts given.
  selectNameFilter(nameFilters().value(FilterIndex() - 1));

  Lquality->setText(DisplayText(GetLangText(218235649, "Qualität") + ":"));
  Lfilesize->setText(DisplayText(GetLangText(251790081, "Dateigröße (KB):")));
  {
    // Clearing and refilling the box moves its current index. Unblocked, that would run
    // NumberFormatChanged and overwrite the choice held in State.
    const QSignalBlocker block(CBfiletype);
    CBfiletype->clear();
    for (const std::string &text : NumberFormatTexts())
      CBfiletype->addItem(DisplayText(text));
  }
  CBcompression->setText(LangActive ? DisplayText(GetLangText(268567297, "Compressed"))
                                    : QStringLiteral("Komprimiert"));
  CBcompression->setChecked(State.CompressionChecked);

  // The show handler: the fields start from the quality in force.
  State.EstimateReady = false;
  SetFieldText(JPEGcompression, QString::number(JpegQuality));
  SetFieldText(JPEGfilesize, QString());
  EstimateTimer->stop();
  State.EstimateReady = true;
  UpdateOptionPanels();
}

bool TJSaveDialog::Execute(int slot) {
  // The state must be in place before Prepare(), which takes the filter, the check box and the
  // panels from it.
  State = SaveDialogStateFor(slot);
  // Sizes and estimator belong to one picture. They are dropped here because the next run may be
  // for another slot, or for the same slot with changed contents.
  ClearJpegSizeCache(JpegSizeCache);
  estimator_ = {};
  estimatorTried_ = false;
  current_.reset();
  // The check guards the array access. Any other slot number gives an empty name, and then neither
  // a folder nor a file is preselected.
  const std::string name = IsSlotNumber(slot) ? SlotFileName[static_cast<size_t>(slot)] : std::string();
  const std::filesystem::path path(name);
  if (path.has_parent_path())
    setDirectory(QString::fromStdString(path.parent_path().string()));
  Prepare();
  // The name shows the extension of the type the file will be written as.
  if (path.has_filename())
    selectFile(QString::fromStdString(ReplaceExtension(path.filename().string(), SaveExtension(State.Type))));
  bool accepted = false;
  if (ScriptHook())
    accepted = ScriptHook()(*this);
  else
    accepted = exec() == QDialog::Accepted;
  CloseNameCompleter(*this);
  // What is written follows the type the dialog shows.
  const qsizetype shown = nameFilters().indexOf(selectedNameFilter());
  if (shown >= 0 && shown < static_cast<qsizetype>(formats_.size()))
    State.Type = formats_[static_cast<size_t>(shown)].Type;
  // The timer stops first so that no new estimate can start. The running job is only asked to
  // cancel, and the join below takes finished threads alone, so closing the dialog does not wait
  // for the encoder.
  EstimateTimer->stop();
  if (current_)
    current_->Cancel = true;
  current_.reset();
  estimator_ = {};
  JoinDoneThreads(false);
  ClientPanel->setVisible(true);
  QToolTip::hideText();
  return accepted;
}

void TJSaveDialog::hideEvent(QHideEvent *event) {
  CloseNameCompleter(*this);
  QFileDialog::hideEvent(event);
}

void TJSaveDialog::UpdateOptionPanels() {
  {
    // setCurrentIndex() would otherwise report the stored choice back through NumberFormatChanged
    // as if the user had made it.
    const QSignalBlocker block(CBfiletype);
    CBfiletype->setCurrentIndex(NumberFormatChoice(State));
  }
  const TOptionPanels p = OptionPanelsFor(State.Type);
  ClientPanel->setVisible(p.Jpeg);
  ClientPanel2->setVisible(p.NumberFormat);
  CBcompression->setVisible(p.Compression);
}

void TJSaveDialog::TypeChanged(int index) {
  if (index < 1 || index > static_cast<int>(formats_.size()))
    return;
  State.Type = formats_[static_cast<size_t>(index - 1)].Type;
  QString name = ChosenFileName();
  // With no name entered, selectedFiles() can return the current folder. It is treated as no name,
  // so that a folder does not get a file extension.
  if (QFileInfo(name).isDir())
    name.clear();
  if (!name.isEmpty())
    name = QString::fromStdString(ReplaceExtension(name.toStdString(), SaveExtension(State.Type)));
  UpdateOptionPanels();
  if (!name.isEmpty())
    selectFile(QFileInfo(name).fileName());
}

void TJSaveDialog::FollowTypedName(const QString &text) {
  // Starts as the current type, so a name with an unknown extension, or one of the type already
  // shown, leaves everything alone.
  SaveFileType typed = State.Type;
  if (!SaveTypeForTypedName(text.trimmed().toStdString(), typed) || typed == State.Type)
    return;
  int index = 0;
  for (std::size_t i = 0; i < formats_.size(); ++i)
    if (formats_[i].Type == typed)
      index = static_cast<int>(i) + 1;
  if (index < 1)
    return;
  // Choosing a filter puts the filter's own extension into the name field: the typed name
  // and the caret are put back.
  auto *edit = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
  // Both must be read before selectNameFilter(), which may change the text and with it the caret.
  const QString typedText = edit ? edit->text() : QString();
  const int caret = edit ? edit->cursorPosition() : 0;
  selectNameFilter(nameFilters().value(index - 1));
  State.Type = typed;
  UpdateOptionPanels();
  if (edit && edit->text() != typedText) {
    edit->setText(typedText);
    edit->setCursorPosition(caret);
  }
}

void TJSaveDialog::NumberFormatChanged(int item) {
  SetNumberFormatChoice(State, item);
}

void TJSaveDialog::EditChanged(bool qualityField) {
  if (settingFields_)
    return;
  EstimateTimer->stop();
  // While EstimateReady is false no timer is started, but the edited field is still recorded
  // below, because RunEstimate picks its direction from it.
  if (State.EstimateReady)
    EstimateTimer->start();
  State.LastEditedField = qualityField ? 1 : 2;
}

void TJSaveDialog::RunEstimate() {
  // For direct calls: a timer still pending would run the same estimate a second time.
  EstimateTimer->stop();
  // The slot number is tested before it is used as an index; the short-circuit makes that order
  // matter.
  if (State.Type != SaveFileType::Jpeg || !IsUsedSlot(State.SaveSlot) || State.SaveSlot < 1 ||
      !SlotHasWindow[static_cast<size_t>(State.SaveSlot)])
    return;
  State.EstimateReady = false;
  // The destructor sets the flag again on every way out, including the early returns and an
  // exception.
  struct Ready {
    bool &flag;
    ~Ready() { flag = true; }
  } ready{State.EstimateReady};
  if (!estimatorTried_) {
    // The picture is rendered at full size and copied once per dialog; the copy is what
    // the worker encodes.
    ScopedCursor cursor;
    // Set before the attempt, so a failed one is not repeated after each further key.
    estimatorTried_ = true;
    estimator_ = MakeSlotJpegEstimator(State.SaveSlot);
  }
  if (!estimator_)
    return;
  if (State.LastEditedField == 1) {
    int q = 0;
    if (!ParseQualityText(JPEGcompression->text().toStdString(), q))
      return;
    // The typed quality takes effect right here, before its size is known, and stays in force even
    // if the estimate is cancelled.
    JpegQuality = q;
    if (JpegSizeCache[static_cast<size_t>(q)] >= 0) {
      SetFieldText(JPEGfilesize, QString::number(JpegSizeCache[static_cast<size_t>(q)]));
      return;
    }
    StartJob([q](Job &job) {
      job.QualityEdited = true;
      job.Quality = q;
    });
  } else {
    int wanted = 0;
    if (!ParseSizeText(JPEGfilesize->text().toStdString(), wanted))
      return;
    StartJob([wanted](Job &job) {
      job.QualityEdited = false;
      job.WantedKB = wanted;
    });
  }
}

void TJSaveDialog::StartJob(std::function<void(Job &)> setUp) {
  // Cancel the older job first, then collect the threads that have already ended. One still
  // encoding stays in threads_ until a later call.
  if (current_)
    current_->Cancel = true;
  JoinDoneThreads(false);
  auto job = std::make_shared<Job>();
  // The job is filled completely before its thread starts. After that the worker uses these copies
  // and not the dialog's cache or estimator.
  setUp(*job);
  job->Cache = JpegSizeCache;
  job->Estimate = estimator_;
  current_ = job;
  std::thread worker([job, this] {
    // A given quality costs one encode at most. A wanted size needs a search, which gets the cache
    // for sizes already known and the Cancel flag so it can stop between tries.
    if (job->QualityEdited) {
      if (!job->Cancel)
        job->Cache[static_cast<size_t>(job->Quality)] = job->Estimate(EncoderQuality(job->Quality));
    } else {
      job->Quality = FindJpegQualityForSize(job->WantedKB, job->Cache, job->Estimate, &job->Cancel);
    }
    // Releases the job's estimator as soon as the work is over, since the job itself lives on
    // until its result is taken and its thread joined.
    job->Estimate = {};
    // The dialog joins its workers before it goes, so it is alive here; a call it no
    // longer wants is dropped by the generation check.
    QMetaObject::invokeMethod(
        this, [this, job] { Finished(job); }, Qt::QueuedConnection);
    // Must come after the result is posted: WaitForEstimate takes Done as the sign that the event
    // is already in the queue.
    job->Done = true;
  });
  threads_.emplace_back(job, std::move(worker));
}

void TJSaveDialog::Finished(const std::shared_ptr<Job> &job) {
  for (std::size_t q = 0; q < JpegSizeCache.size(); ++q)
    if (job->Cache[q] >= 0)
      JpegSizeCache[q] = job->Cache[q];
  // Comparing the pointers is the generation check: a newer job, or the end of Execute(), has
  // replaced current_, and the fields are then left alone.
  if (job != current_ || job->Cancel)
    return;
  current_.reset();
  if (job->QualityEdited) {
    const int size = JpegSizeCache[static_cast<size_t>(job->Quality)];
    SetFieldText(JPEGfilesize, size >= 0 ? QString::number(size) : QString());
  } else if (job->Quality >= 0) {
    // The size field gets the size really reached: if 300 was asked for and the quality found
    // gives 287, it changes to 287. A cancelled search (-1) does not get here and changes no
    // field.
    JpegQuality = job->Quality;
    SetFieldText(JPEGcompression, QString::number(job->Quality));
    const int size = JpegSizeCache[static_cast<size_t>(job->Quality)];
    if (size >= 0)
      SetFieldText(JPEGfilesize, QString::number(size));
  }
}

void TJSaveDialog::WaitForEstimate() {
  // The result arrives as a queued event on this thread, so events must be processed while
  // waiting; a plain join would never clear current_.
  while (current_) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (current_ && current_->Done)
      QCoreApplication::sendPostedEvents(this);
  }
}

void TJSaveDialog::JoinDoneThreads(bool all) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (all)
      it->first->Cancel = true;
    // Without "all", threads still at work are passed over, so the call does not block for long.
    // With it, each one is waited for.
    if (all || it->first->Done) {
      if (it->second.joinable())
        it->second.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

} // namespace quenlith
