#pragma once
// TJSaveDialog: the save dialog, a non-native file dialog with option panels below the file
// controls: for JPEG the quality and the wanted file size ("ClientPanel"), for FITS and
// TIFF the number format ("ClientPanel2"), for TIFF also "Komprimiert". The number-format
// choice is kept apart for FITS and TIFF. 1000 ms after the last key in a JPEG field the
// size of the quality, or the quality of the size, is estimated on a worker thread, so
// typing is never held up by the encoder; a newer estimate cancels an older one.
#include "formats/SaveOptions.h"

#include <QFileDialog>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTimer;

namespace quenlith {

class TJSaveDialog : public QFileDialog {
  Q_OBJECT
public:
  explicit TJSaveDialog(QWidget *parent = nullptr);
  ~TJSaveDialog() override;

  // When set, Execute() hands the prepared dialog to this function instead of showing it.
  using Script = std::function<bool(TJSaveDialog &dialog)>;
  static Script &ScriptHook();

  // Prepares the dialog for a slot (state, labels, fields, filter index from the slot's
  // file name) and runs it. True when confirmed.
  bool Execute(int slot);
  // The dialog's file types in filter order.
  const std::vector<TSaveFormat> &Formats() const { return formats_; }
  // 1-based index into Formats(), and the type at it.
  int FilterIndex() const;
  SaveFileType FileType() const { return State.Type; }
  // Selects a type as a user would (the type-change handler runs).
  void SetFilterIndex(int index);
  // The chosen file (empty when none).
  QString ChosenFileName() const;
  // A name typed into the file name field: an extension of a known type chooses that type,
  // and the type box and the option panels follow; the typed name stays as typed.
  void FollowTypedName(const QString &text);
  // UpdateOptionPanels: the panels of the current type.
  void UpdateOptionPanels();
  // The estimate (the timer's handler); runs at once when called directly.
  void RunEstimate();
  // Blocks until no estimate is running any more and its result has been taken (tests).
  void WaitForEstimate();

  TSaveDialogState State;
  TJpegSizeCache JpegSizeCache{};

  QWidget *ClientPanel = nullptr;  // JPEG fields
  QWidget *ClientPanel2 = nullptr; // number format
  QLineEdit *JPEGcompression = nullptr;
  QLineEdit *JPEGfilesize = nullptr;
  QLabel *Lquality = nullptr;
  QLabel *Lfilesize = nullptr;
  QTimer *EstimateTimer = nullptr;
  QComboBox *CBfiletype = nullptr;
  QCheckBox *CBcompression = nullptr;

protected:
  void hideEvent(QHideEvent *event) override;

private:
  struct Job;
  void TypeChanged(int index);
  void EditChanged(bool qualityField);
  void NumberFormatChanged(int item);
  void Prepare();
  void SetFieldText(QLineEdit *field, const QString &text);
  void StartJob(std::function<void(Job &)> work);
  void Finished(const std::shared_ptr<Job> &job);
  void JoinDoneThreads(bool all);

  std::vector<TSaveFormat> formats_;
  bool settingFields_ = false;
  JpegSizeEstimator estimator_;
  bool estimatorTried_ = false;
  std::shared_ptr<Job> current_;
  std::vector<std::pair<std::shared_ptr<Job>, std::thread>> threads_;
};

} // namespace quenlith
