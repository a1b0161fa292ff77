/*
 * Keeps one record per tool window number: a factory, whether the window outlives its closing, and
 * a pointer to the live window. The public flag arrays FormCreated and FormFirstShow hold the
 * state beside it and have to change in step with it. RegisterToolForm stores the factory,
 * EnsureToolForm runs it on first need, and ToolForm hands out the result. A window leaves the
 * record through ReleaseToolForm or through its destroyed signal, and both set the flags back so
 * that the next request builds a new one.
 */
#include "ui/base/ToolForms.h"

#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "ui/base/LanguageQt.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace quenlith {

std::array<bool, ToolFormCount> FormCreated{};
std::array<bool, 51> FormFirstShow = [] {
  // Value initialisation gives false, but a window starts as not yet shown, hence the fill.
  std::array<bool, 51> a{};
  a.fill(true);
  return a;
}();

namespace {
struct TRegistration {
  ToolFormFactory Factory;
  bool Stays = false;
  // Becomes null by itself when the window is destroyed.
  QPointer<QWidget> Window;
};

// Never destroyed: windows may outlive static destruction order.
std::array<TRegistration, ToolFormCount> &Registry() {
  static auto *registry = new std::array<TRegistration, ToolFormCount>();
  return *registry;
}

bool IsToolNumber(int number) {
  return number >= 0 && number < ToolFormCount;
}

void MarkReleased(int number) {
  FormCreated[static_cast<size_t>(number)] = false;
  FormFirstShow[static_cast<size_t>(number)] = true;
}
} // namespace

void RegisterToolForm(int number, ToolFormFactory factory, bool staysOnceCreated) {
  if (!IsToolNumber(number))
    return;
  // Registering again replaces the factory and the closing rule; a window that already exists
  // stays in the record.
  TRegistration &r = Registry()[static_cast<size_t>(number)];
  r.Factory = std::move(factory);
  r.Stays = staysOnceCreated;
}

bool EnsureToolForm(int number) {
  if (!IsToolNumber(number))
    return false;
  TRegistration &r = Registry()[static_cast<size_t>(number)];
  if (FormCreated[static_cast<size_t>(number)])
    return true;
  if (!r.Factory)
    return false;
  QWidget *window = nullptr;
  try {
    window = r.Factory();
  } catch (...) {
    window = nullptr;
  }
  // Failure leaves before any flag is set, so a later call tries the factory again.
  if (!window)
    return false;
  if (window->objectName().isEmpty())
    window->setObjectName(QStringLiteral("Form%1").arg(number));
  window->setProperty("Tag", number);
  if (!r.Stays)
    window->setAttribute(Qt::WA_DeleteOnClose);
  r.Window = window;
  // A window freed by its own close resets its flags; a window already replaced by a new
  // instance (released, then ensured again before it was freed) must not.
  QObject::connect(window, &QObject::destroyed, [number, window] {
    TRegistration &reg = Registry()[static_cast<size_t>(number)];
    // QPointer is already cleared when destroyed is emitted, so null is the ordinary case. The
    // captured address is compared, not dereferenced.
    if (reg.Window.isNull() || reg.Window.data() == window) {
      reg.Window.clear();
      MarkReleased(number);
    }
  });
  FormCreated[static_cast<size_t>(number)] = true;
  return true;
}

bool IsToolFormRegistered(int number) {
  return IsToolNumber(number) && static_cast<bool>(Registry()[static_cast<size_t>(number)].Factory);
}

QWidget *ToolForm(int number) {
  if (!IsToolNumber(number) || !FormCreated[static_cast<size_t>(number)])
    return nullptr;
  return Registry()[static_cast<size_t>(number)].Window.data();
}

bool ReleaseToolForm(const QString &name) {
  QWidget *window = FindFormByName(name);
  if (!window)
    return false;
  bool ok = false;
  const int tag = window->property("Tag").toInt(&ok);
  if (ok && IsToolNumber(tag)) {
    TRegistration &r = Registry()[static_cast<size_t>(tag)];
    if (r.Window.data() == window)
      r.Window.clear();
    MarkReleased(tag);
  } else if (ok && tag >= 0 && tag < static_cast<int>(FormFirstShow.size())) {
    // Numbers 40 to 50 lie beyond the registry and have just this flag.
    FormFirstShow[static_cast<size_t>(tag)] = true;
  }
  // The name goes with the release, so that a new instance is the one found next time.
  window->setObjectName(QString());
  window->hide();
  window->deleteLater();
  return true;
}

void ResetToolFormRegistry() {
  // Factories and window pointers are left as they are.
  FormCreated.fill(false);
  FormFirstShow.fill(true);
}

bool ConsumeFirstShow(int number) {
  if (number < 0 || number >= static_cast<int>(FormFirstShow.size()))
    return false;
  const bool first = FormFirstShow[static_cast<size_t>(number)];
  FormFirstShow[static_cast<size_t>(number)] = false;
  return first;
}

void FadeInForm(QWidget *window) {
  if (!window)
    return;
  const QString faderName = QStringLiteral("quenlithFader");
  // An unfinished fade is dropped first, or two timers would set the opacity of one window.
  delete window->findChild<QTimer *>(faderName, Qt::FindDirectChildrenOnly);
  if (window->isVisible()) {
    window->setWindowOpacity(1.0);
    return;
  }
  // Set before show(), so the window does not flash up fully opaque.
  window->setWindowOpacity(20.0 / 255.0);
  window->show();
  auto *timer = new QTimer(window);
  timer->setObjectName(faderName);
  timer->setInterval(15);
  auto step = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, window, [window, timer, step] {
    static constexpr int Levels[] = {63, 127, 191, 255};
    // The last step, or a window hidden meanwhile, ends the fade fully opaque.
    if (*step >= 3 || !window->isVisible()) {
      window->setWindowOpacity(1.0);
      timer->stop();
      timer->deleteLater();
      return;
    }
    // Ticks one to three use entries 0 to 2; the fourth takes the branch above and sets 1.0.
    window->setWindowOpacity(Levels[(*step)++] / 255.0);
  });
  timer->start();
}

QWidget *OpenToolFormOnCopy(int number) {
  if (FormCreated[static_cast<std::size_t>(number)] && ToolForm(number) && ToolForm(number)->isVisible()) {
    ToolForm(number)->raise();
    return nullptr;
  }
  // The window comes first, so no copy of the image is made when it cannot be built.
  if (!EnsureToolForm(number) || !DuplicateActiveImage())
    return nullptr;
  QWidget *window = ToolForm(number);
  if (!window)
    return nullptr;
  // Showing the copy's window activates it, which must not end the pair.
  const int source = SourceSlot, result = ResultSlot;
  ShowImageWindow(result);
  SourceSlot = source;
  ResultSlot = result;
  return window;
}

} // namespace quenlith
