#pragma once
// The "I&mportieren" submenu of the "&Datei" menu: the IT8 colour-chart imports
// "IT8 Farbtafel (D&50)" and "IT8 Farbtafel (D&65)". Each asks for the chart's reference
// file with the main window's general open dialog ("Alle Dateien") and hands it to
// ImportIT8Chart.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QAction;
class QFileDialog;
class QMenu;

namespace quenlith {

class TMainForm;

class TImportCommands : public QObject {
  Q_OBJECT
public:
  // Puts the submenu into the main window's "&Datei" menu after the save command, its
  // captions translated (keys [1.4], [1.4.1], [1.4.2]) when a language file is loaded.
  explicit TImportCommands(TMainForm &form);
  // Takes the submenu and the dialog away again.
  ~TImportCommands() override;

  // "IT8 Farbtafel (D&50)": data measured under D50.
  void Farbtafelimportieren1Click();
  // "IT8 Farbtafel (D&65)".
  void IT8FarbtafelD501Click();

  QMenu *ImportMenu() const;
  QAction *D50Item() const { return d50_; }
  QAction *D65Item() const { return d65_; }
  // The general open dialog ("Alle Dateien", every file).
  QFileDialog *OpenDialog1() const;

  // When set, the open dialog is handed to this function instead of being shown; it
  // returns the chosen file, empty for cancel (tests script the dialog through it).
  using Script = std::function<QString(QFileDialog &dialog)>;
  static Script &ScriptHook();

private:
  void ImportChart(int illuminant);

  TMainForm &form_;
  QPointer<QMenu> menu_;
  QAction *d50_ = nullptr;
  QAction *d65_ = nullptr;
  QPointer<QFileDialog> openDialog_;
  bool dialogUsed_ = false;
};

// Creates the commands of the main window (once; a second call replaces them).
void InstallImportCommands(TMainForm &form);
// The installed commands; nullptr before InstallImportCommands.
TImportCommands *ImportCommands();

} // namespace quenlith
