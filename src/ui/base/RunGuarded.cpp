/*
 * The handlers run from the derived type to the catch-all: std::bad_alloc is itself a
 * std::exception and would otherwise show its what() instead of the German text.
 */
#include "ui/base/RunGuarded.h"

#include "core/ShellHooks.h"

#include <exception>
#include <new>
#include <string>

namespace quenlith {

bool RunGuarded(const std::function<void()> &work) {
  try {
    work();
    return true;
  } catch (const std::bad_alloc &) {
    MessageDialog("Nicht genügend Arbeitsspeicher", DialogKind::Error);
  } catch (const std::exception &e) {
    MessageDialog(e.what(), DialogKind::Error);
  } catch (...) {
    MessageDialog("Unbekannter Fehler", DialogKind::Error);
  }
  return false;
}

} // namespace quenlith
