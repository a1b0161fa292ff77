#pragma once
// The progress display of an image window: the progress bar (0..100) and the label
// ("Filtername", teal) at the top of the picture, hidden until a long filter reports. The
// image window creates one on its client widget and registers it under its slot; the
// shell's showChannelProgress hook (InstallChannelProgressHook) finds it there.
#include <QObject>
#include <QPointer>

class QLabel;
class QProgressBar;
class QWidget;

namespace quenlith {

class ChannelProgressDisplay : public QObject {
  Q_OBJECT
public:
  // The bar and the label become hidden children of host.
  explicit ChannelProgressDisplay(QWidget *host);
  ~ChannelProgressDisplay() override;

  // Registers this display as the slot's (replacing another).
  void SetSlot(int slot);

  // Bar at top 0 and label at top 10, both at left max(0, -window left) so that they
  // stay in sight when the window is pushed out to the left.
  void ShowProgress(int percent, const QString &label);
  void HideProgress();

  QProgressBar *Bar() const { return bar_; }
  QLabel *Label() const { return label_; }

private:
  QPointer<QWidget> host_;
  QProgressBar *bar_ = nullptr;
  QLabel *label_ = nullptr;
  int slot_ = -1;
};

ChannelProgressDisplay *ChannelProgressOf(int slot);

// Installs the showChannelProgress hook: percent 0..100 shows, HiddenProgress hides.
void InstallChannelProgressHook();

} // namespace quenlith
