#pragma once
// TForm17 "Text+Rahmen einfügen": a copy of the image grown by a border, an optional frame
// and a caption of a title and lines of text (tool window 17, stays on top, freed when
// closed). The letters are drawn here with QPainter into the engine's raster
// (TQtTextPainter); layout and composition are the engine's (processing/TextFrame.h).
#include "processing/TextFrame.h"

#include <QDialog>
#include <QFont>

#include <array>
#include <functional>

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QSizeGrip;
class QSlider;
class QSpinBox;
class QTextEdit;
class QToolButton;

namespace quenlith {

// The image the dialog works on; -1 while it is closed.
extern int TextFrameSlot;

// Text measured and drawn with Qt's font engine.
class TQtTextPainter : public TTextPainter {
public:
  static QFont ToQFont(const TTextFont &font, bool antiAlias);
  int TextWidth(const TTextFont &font, std::string_view text) override;
  void DrawProbe(const TTextFont &font, bool antiAliasQuality, Raster &probe) override;
  void DrawTexts(Raster &target, const TTextFont &font, const std::vector<TItem> &items, bool antiAlias) override;
};

class TForm17 : public QDialog {
  Q_OBJECT
public:
  explicit TForm17(QWidget *parent = nullptr);

  // Controls to settings and back (the memo's font and colours included).
  TTextFrameSettings ReadParams() const;
  void ShowParams(const TTextFrameSettings &settings);
  // The memo's lines as they are wrapped at the memo width.
  std::vector<std::string> MemoLines() const;

  void CheckBox1Click();
  void Button3Click(); // "&Header-Infos einfügen"
  void Button2Click(); // "&Generier Bild"; the new slot (or -1)
  void SpeedButton6Click(); // "Einstellungen speichern"
  void UpdateMemoWidth();
  int LastResult() const { return lastResult_; }
  int MemoWidth() const { return memoWidth_; }

  QCheckBox *CheckBox1 = nullptr; // "Rahmen hinzufügen"
  QLabel *Label1 = nullptr;       // "Breite:"
  QSpinBox *Edit1 = nullptr;      // frame width with its up-down
  QToolButton *SpeedButton3 = nullptr; // "Rahmenfarbe ändern"
  QFrame *Shape1 = nullptr;
  QLabel *Label6 = nullptr;  // "Randbreite:"
  QSpinBox *Edit3 = nullptr; // border width
  QCheckBox *CheckBox15 = nullptr; // "Übergang zum Rahmen"
  QLabel *Label3 = nullptr;        // "Titel:"
  QLineEdit *Edit2 = nullptr;
  QLabel *Label5 = nullptr; // "Größe:"
  QSlider *TrackBar1 = nullptr;
  QLabel *Label4 = nullptr; // "Text:"
  QTextEdit *Memo1 = nullptr;
  QToolButton *SpeedButton2 = nullptr; // "|<"
  QToolButton *SpeedButton5 = nullptr; // "><"
  QToolButton *SpeedButton7 = nullptr; // ">|"
  QCheckBox *CheckBox9 = nullptr;      // "Abgerundet (im Bild)"
  std::array<QCheckBox *, HeaderBoxCount> HeaderBox{};
  QPushButton *Button3 = nullptr;
  QToolButton *SpeedButton4 = nullptr; // "Schriftart ändern"
  QToolButton *SpeedButton1 = nullptr; // "Hintergrundfarbe ändern"
  QToolButton *SpeedButton6 = nullptr; // "Einstellungen speichern"
  QPushButton *Button2 = nullptr;      // "&Generier Bild"
  QPushButton *Button1 = nullptr;      // "&Fenster zu"
  QSizeGrip *Image1 = nullptr;

  // Colour and font dialogs, replaceable by tests.
  std::function<bool(TColor &colour)> chooseColour;
  std::function<bool(TTextFont &font)> chooseFont;

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void SettingChanged();
  void ApplyMemoLook();
  TTextFrameInput Input() const;
  TColor frameColour_ = MakeColor(255, 255, 255);
  TColor background_ = MakeColor(0, 0, 0);
  TTextFont font_;
  TTextAlign align_ = TTextAlign::Left;
  int memoWidth_ = 0;
  int lastResult_ = -1;
  int slot_ = -1;
  bool loading_ = false;
};

// "&Text+Rahmen einfügen": the dialog on the active image.
void OpenTextFrameDialog(QAction *item);
// Registers tool window 17 and the menu item in "Weitere Funktionen".
void InstallTextFrameCommand(class TMainForm &form);

} // namespace quenlith
