/*
 * Passes messages, questions, progress and window updates on to the functions set in one shared
 * hook table. Each call tests its hook first, so callers also run with no user interface attached:
 * notifications then do nothing, and questions get a declining answer, while a plain message gets
 * Ok.
 */
#include "core/ShellHooks.h"

namespace quenlith {

namespace {
ShellHooks g_hooks;
}

ShellHooks &Hooks() { return g_hooks; }

// Assigns into the existing table, so references got from Hooks() stay valid and see the hooks
// emptied.
void ResetShellHooks() { g_hooks = ShellHooks{}; }

DialogAnswer MessageDialog(const std::string &text, DialogKind kind) {
  if (g_hooks.messageDialog)
    return g_hooks.messageDialog(text, kind);
  return kind == DialogKind::Confirmation ? DialogAnswer::No : DialogAnswer::Ok;
}

DialogAnswer MessageDialog(const std::string &text, DialogKind kind, DialogButtons buttons) {
  if (buttons == DialogButtons::Ok)
    return MessageDialog(text, kind);
  if (g_hooks.messageQuestion)
    return g_hooks.messageQuestion(text, kind, buttons);
  // Stands in when messageQuestion is not set. Its Cancel becomes No for a YesNo question, because
  // that caller offered no Cancel.
  if (g_hooks.yesNoCancel) {
    const DialogAnswer a = g_hooks.yesNoCancel(kind == DialogKind::Confirmation ? "Bestätigen" : "Warnung", text);
    if (buttons == DialogButtons::YesNo && a == DialogAnswer::Cancel)
      return DialogAnswer::No;
    return a;
  }
  return buttons == DialogButtons::YesNo ? DialogAnswer::No : DialogAnswer::Cancel;
}

DialogAnswer YesNoCancelBox(const std::string &caption, const std::string &text) {
  if (g_hooks.yesNoCancel)
    return g_hooks.yesNoCancel(caption, text);
  return DialogAnswer::Cancel;
}

// With no hook set, value keeps the caller's text and the result is false.
bool InputBoxAnswer(const std::string &caption, const std::string &prompt, std::string &value) {
  if (g_hooks.inputBox)
    return g_hooks.inputBox(caption, prompt, value);
  return false;
}

void ShowChannelProgress(int slot, int plane, int percent, const std::string &caption) {
  if (g_hooks.showChannelProgress)
    g_hooks.showChannelProgress(slot, plane, percent, caption);
}

void ShowStatusText(const std::string &text) {
  if (g_hooks.showStatus)
    g_hooks.showStatus(text);
}

void ProcessPendingEvents() {
  if (g_hooks.processPendingEvents)
    g_hooks.processPendingEvents();
}

void WaitProcessingMessages(int ms) {
  if (g_hooks.waitProcessingMessages)
    g_hooks.waitProcessingMessages(ms);
}

void RedrawImage(int slot) {
  if (g_hooks.redrawImage)
    g_hooks.redrawImage(slot);
}

void PlaceMarks(int slot) {
  if (g_hooks.placeMarks)
    g_hooks.placeMarks(slot);
}

void RefreshHistogramWindow() {
  if (g_hooks.refreshHistogramWindow)
    g_hooks.refreshHistogramWindow();
}

void ShowImageWindow(int slot) {
  if (g_hooks.showImageWindow)
    g_hooks.showImageWindow(slot);
}

// Meant to live in the scope of the long work: the destructor pops on an early return or exception
// too. Both hooks must stay set during its lifetime, or pushes and pops no longer match.
BusyCursor::BusyCursor() {
  if (g_hooks.pushBusyCursor)
    g_hooks.pushBusyCursor();
}

BusyCursor::~BusyCursor() {
  if (g_hooks.popBusyCursor)
    g_hooks.popBusyCursor();
}

} // namespace quenlith
