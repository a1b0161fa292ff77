#pragma once
// TMainForm: the main window, an MDI frame holding the image windows.
#include <QMainWindow>

class QMdiArea;

namespace quenlith {

class TMainForm : public QMainWindow {
  Q_OBJECT
public:
  // Sets the start values; when ProgramDir is set, reads the settings file and the
  // language file of the program folder and takes the window's bounds from the settings.
  explicit TMainForm(QWidget *parent = nullptr);

  QMdiArea *MdiArea() const { return mdiArea_; }

protected:
  // A normal close: stops a running operation (waiting at most 5 s) and writes the
  // settings file when ProgramDir is set.
  void closeEvent(QCloseEvent *event) override;

private:
  void ApplyStoredBounds();

  QMdiArea *mdiArea_ = nullptr;
};

// The one main window of the program; nullptr before it exists and after it is gone.
TMainForm *MainForm();

} // namespace quenlith
