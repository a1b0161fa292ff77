#pragma once
// TForm32 "Interferom. Bildregistrierung": speckle reconstruction from a list of frames, a
// numbered series or an AVI video (tool window 32, made on demand and freed when hidden).
// The user marks a region in the preview by dragging, sets the parameters and starts the
// accumulation ("Bilder registrieren"), which ends in a reconstruction shown in a new
// result window; "Spektrum neu berechnen" rebuilds power and phases with the current
// settings, "Berechnen" only the transfer correction. The engine state (SpeckleState) lives
// in the window; its parameters are kept in characters 1-13 of the "Fparam3" setting.
#include "formats/Avi.h"
#include "frequency/Speckle.h"

#include <QDialog>
#include <QStringList>

#include <functional>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QSplitter;
class QToolButton;
class QWidget;

namespace quenlith {

class TMainForm;

class TForm32 : public QDialog {
  Q_OBJECT
public:
  explicit TForm32(QWidget *parent = nullptr);
  ~TForm32() override;

  SpeckleState &State() { return state_; }

  // Handlers (tests call them as the user would trigger them).
  void Button1Click();       // "Bilder registrieren" / "Abbrechen"
  void Button4Click();       // "Spektrum neu berechnen"
  void ButtonFClick();       // "Berechnen"
  void Button2Click();       // "Beenden"
  void Button3Click();       // "Explorer öffnen"
  void OpenBtnClick();       // the input file
  void MenuItem1Click();     // "Eintrag löschen"
  void Alleauswhlen1Click(); // "Einträge löschen"
  void Image2Click();        // delete the selected list entries
  void ListBox1Click();
  void GoToAviFrame(int index);
  void UpdateInputPanels();
  void UpdateCropLabels();
  void UpdateMemoryEstimateUi();
  bool LoadPreviewImage(const QString &fileName, bool updateEstimate);
  void ShowAviFrame();
  // The dropped files (as the drop handler receives them).
  void DropFiles(const QStringList &files);
  // Crop frame on the preview, in image pixels.
  void CropMouseDown(int x, int y);
  void CropMouseMove(int x, int y);
  void CropMouseUp();
  void CropFrameClicked();
  bool CropShown() const { return cropShown_; }
  TSpeckleCrop Crop() const;

  // Tests answer the open dialog: the chosen files (empty = cancelled).
  using OpenScript = std::function<QStringList()>;
  static OpenScript &OpenDialogScript();

  QWidget *Panel2 = nullptr;
  QLabel *Label1 = nullptr, *Label8 = nullptr, *Label11 = nullptr, *Label12 = nullptr; // crop corners
  QComboBox *ComboBox1 = nullptr;                                                      // channel
  QLineEdit *Edit6 = nullptr;                                                          // "Rand anpassen"
  QLineEdit *Edit7 = nullptr;                                                          // "Maximale Luftunruhe"
  QLabel *Label10 = nullptr;                                                           // TC count
  QLabel *Label17 = nullptr, *Label18 = nullptr, *Label29 = nullptr;                   // memory
  QPushButton *Button5 = nullptr;                                                      // "Bilder registrieren"
  QCheckBox *CheckBox1 = nullptr;                                                      // "KT"
  QLabel *Label3 = nullptr;                                                            // status
  QCheckBox *CheckBox2 = nullptr;                                                      // "-Rausch"
  QLineEdit *Edit10 = nullptr;                                                         // "Max Radius"
  QLineEdit *Edit2 = nullptr;     // "Max Schrittanzahl (0=Autokorr.)"
  QPushButton *Button4 = nullptr; // "Spektrum neu berechnen"
  QLineEdit *Edit3 = nullptr;     // "Max Auflösung (Pixel)"
  QLineEdit *Edit1 = nullptr;     // "D/r0"
  QPushButton *ButtonF = nullptr; // "Berechnen"
  QWidget *Panel4 = nullptr;
  QToolButton *OpenBtn = nullptr;
  QLineEdit *Edit4 = nullptr; // first file or video
  QWidget *Panel5 = nullptr;  // series frames
  QLineEdit *Edit5 = nullptr, *Edit8 = nullptr, *Edit9 = nullptr;
  QWidget *Panel7 = nullptr; // AVI navigation
  QPushButton *AVItoBegin = nullptr, *Button15 = nullptr;
  QList<QPushButton *> StepButtons; // "<<", "<", ">", ">>" (Tag in property "Tag")
  QLabel *Label31 = nullptr;
  QWidget *Panel6 = nullptr; // list header
  QToolButton *Image2 = nullptr;
  QListWidget *ListBox1 = nullptr;
  QSplitter *Splitter1 = nullptr;
  QWidget *Panel8 = nullptr; // preview
  QLabel *Image1 = nullptr;
  QFrame *Shape1 = nullptr;
  QWidget *Panel3 = nullptr;
  QPushButton *Button2 = nullptr; // "Beenden"
  QPushButton *Button3 = nullptr; // "Explorer öffnen"
  QLabel *Label2 = nullptr;
  QMenu *ListMenu = nullptr;  // "Einträge löschen"
  QMenu *Edit4Menu = nullptr; // "Eintrag löschen"

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void BuildLayout();
  void FitClientToFrame();
  void ShowPreview(const Raster &picture);
  void Reconstruct(bool newImage);
  void ReadSettings();
  void WriteSettings();
  void CloseAvi();
  int ChannelChoice() const;

  SpeckleState state_;
  TAviFrameSource avi_;
  bool cropShown_ = false;
  QString recomputeCaption_;
  QString registerCaption_;
};

// Registers window 32 and adds "&IF Bildregistrierung" (F7) to "&Datei".
void InstallSpeckleCommand(TMainForm &form);
// The window of the running program, nullptr when it is not open.
TForm32 *SpeckleWindow();

} // namespace quenlith
