#pragma once
// Translating windows from the language file, and showing texts from files as plain text.
// Texts from language files, file names and headers are never interpreted as rich text.
#include <QString>

#include <array>
#include <cstdint>
#include <string>

class QWidget;

namespace quenlith {

// A program text (UTF-8, lines joined with CR LF) as a QString with plain line feeds.
QString DisplayText(const std::string &text);
// A text from outside (a file name) for a window caption or a menu item, on one line:
// control characters become visible marks (the control pictures U+2400..U+241F for
// 0..31, U+2421 for DEL, U+FFFD for other control characters and the line and paragraph
// separators).
QString VisibleControlCharacters(const QString &text);
// Caption of a label, button, check box, radio button, group box or tab page; labels are
// switched to plain text. False when the widget has no caption of these kinds.
bool SetPlainCaption(QWidget *widget, const QString &text);
// A tool tip that shows text literally even when it looks like markup.
void SetPlainToolTip(QWidget *widget, const QString &text);

// The language of the program's texts, for Qt's own dialogs and buttons: German ("de")
// without a language file; with one, the language its name gives after "QNlang_" (a code
// such as "fr" or "pt_BR", or an English or native name such as "English", "Francais");
// "" when the name gives none.
std::string ProgramLanguageCode(const std::string &languageFile);
// Loads Qt's own translations of that language (file, colour and font dialogs, standard
// buttons, context menus of text fields) from Qt's translations folder and installs them
// in the application. False when the language has none (English needs none).
bool InstallQtTranslations(const std::string &languageFile);

// The open window whose object name is name (case-sensitive); nullptr when there is none.
QWidget *FindFormByName(const QString &name);

// Every child of the window whose "Tag" property is at least 256 takes the text of that id
// as its caption, when the language file has one.
void TranslateFormByTags(QWidget *window);
void TranslateFormByTags(const QString &windowName);

// A window's translation table: entries 1..96 (index 0..95) name text ids:
//  1-20 captions of Label1..Label20, 21-40 captions of Checkbox1..Checkbox20,
//  41-48 hints of Checkbox1..Checkbox8, 49-56 captions of Button1..Button8,
//  57-64 hints of Button1..Button8, 65-72 captions of Radiogroup1..Radiogroup8 ("&" removed),
//  73-75 numbers of up to three radio groups whose items are translated, 76-78 their hint
//  ids, 79-96 six item ids for each of the three ("&" removed).
// Object names are compared without case; an entry of 0 or less, a missing widget or a
// missing text leaves the widget unchanged.
using TLangTable = std::array<std::int32_t, 96>;
void TranslateFormByTable(QWidget *window, const TLangTable &table);
void TranslateFormByTable(const QString &windowName, const TLangTable &table);

} // namespace quenlith
