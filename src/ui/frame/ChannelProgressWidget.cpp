/*
 * Shows the progress of a long filter as a bar and a label laid over the top of an image window's
 * client widget. A display enters itself in the slot table g_displays, and the installed hook
 * finds it there by slot number and shows or hides it. SetSlot must therefore have run before a
 * report can reach a display.
 */
#include "ui/frame/ChannelProgressWidget.h"

#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/ChannelProgress.h"

#include <QLabel>
#include <QMdiSubWindow>
#include <QProgressBar>

#include <algorithm>
#include <array>

namespace quenlith {

namespace {

std::array<ChannelProgressDisplay *, SlotTableSize> g_displays{};

// The left edge of the window holding w inside the main window's MDI area (0 outside one).
int WindowLeft(const QWidget *w) {
  for (const QWidget *p = w; p; p = p->parentWidget())
    if (const auto *sub = qobject_cast<const QMdiSubWindow *>(p))
      return sub->x();
  return 0;
}

} // namespace

ChannelProgressDisplay::ChannelProgressDisplay(QWidget *host)
    : QObject(host), host_(host), bar_(new QProgressBar(host)), label_(new QLabel(QStringLiteral("Filtername"), host)) {
  bar_->setRange(0, 100);
  bar_->setTextVisible(false);
  QPalette barPalette = bar_->palette();
  barPalette.setColor(QPalette::Window, Qt::black);
  bar_->setPalette(barPalette);
  QPalette labelPalette = label_->palette();
  labelPalette.setColor(QPalette::WindowText, QColor(0, 128, 128));
  label_->setPalette(labelPalette);
  label_->setTextFormat(Qt::PlainText);
  bar_->hide();
  label_->hide();
}

// Clears just the entries that point to this display, so a newer display registered for the slot
// stays reachable.
ChannelProgressDisplay::~ChannelProgressDisplay() {
  for (auto &d : g_displays)
    if (d == this)
      d = nullptr;
}

void ChannelProgressDisplay::SetSlot(int slot) {
  // The old entry goes first, so a display stands under one slot at most. Slot 0 or a number out
  // of range merely unregisters it.
  for (auto &d : g_displays)
    if (d == this)
      d = nullptr;
  slot_ = slot;
  if (slot >= 1 && IsSlotNumber(slot))
    g_displays[static_cast<size_t>(slot)] = this;
}

void ChannelProgressDisplay::ShowProgress(int percent, const QString &label) {
  if (!host_)
    return;
  // A window at x = -120 puts bar and label at 120; one at x = 30 gives max(0, -30) = 0.
  const int left = std::max(0, -WindowLeft(host_));
  bar_->move(left, 0);
  label_->move(left, 10);
  bar_->setValue(std::clamp(percent, 0, 100));
  bar_->show();
  bar_->raise();
  label_->setText(label);
  label_->adjustSize();
  label_->show();
  label_->raise();
}

void ChannelProgressDisplay::HideProgress() {
  bar_->hide();
  label_->hide();
}

ChannelProgressDisplay *ChannelProgressOf(int slot) {
  return IsSlotNumber(slot) ? g_displays[static_cast<size_t>(slot)] : nullptr;
}

void InstallChannelProgressHook() {
  Hooks().showChannelProgress = [](int slot, int, int percent, const std::string &label) {
    ChannelProgressDisplay *d = ChannelProgressOf(slot);
    if (!d)
      return;
    // HiddenProgress is tested here because ShowProgress would clamp it to a bar value.
    if (percent == HiddenProgress)
      d->HideProgress();
    else
      d->ShowProgress(percent, QString::fromStdString(label));
  };
}

} // namespace quenlith
