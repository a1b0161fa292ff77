#pragma once
// TMainForm: the main window, an MDI frame holding the image windows.
#include <QMainWindow>

class QMdiArea;

namespace quenlith {

class TMainForm : public QMainWindow {
  Q_OBJECT
public:
  explicit TMainForm(QWidget *parent = nullptr);

  QMdiArea *MdiArea() const { return mdiArea_; }

private:
  QMdiArea *mdiArea_ = nullptr;
};

// The one main window of the program; nullptr before it exists and after it is gone.
TMainForm *MainForm();

} // namespace quenlith
