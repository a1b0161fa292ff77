#pragma once
// The three display buttons of the main tool bar with their drop-down lists: zoom preset
// (list 1), palette (list 2) or colour space (list 3), and worked-on layers (lists 4 and
// 5). A list opens when the mouse rests on its button for one tick of the 100 ms hover
// timer (moving on quickly opens nothing); it closes 800 ms after the mouse left it for
// somewhere other than its button, at once when the mouse leaves the button for
// somewhere other than the list, and after an item was chosen.
#include <QColor>
#include <QElapsedTimer>
#include <QWidget>

#include <array>

class QListWidget;
class QTimer;
class QToolButton;

namespace quenlith {

// Palette codes of the palette list's items.
inline constexpr std::array<int, 8> PaletteListCodes = {1, 2, 3, 7, 4, 5, 6, 8};

// The hover rule: the cursor moved less than one pixel per 16 ms vertically since it
// entered the button (elapsed milliseconds from 16-bit tick counts, with wrap-around,
// at least 1).
bool HoverRests(int enterY, int cursorY, int enterTick16, int nowTick16);

// x in [left, left + width), y in [top - 2, top + height).
bool PointOverRect(const QRect &screenRect, QPoint screenPoint);

// Loads a 256 x 256 BMP or PNG picture as the own palette (and its button glyph of the
// given size); other extensions, unreadable files and other sizes change nothing and
// give false.
bool LoadOwnPalette(const QString &fileName, int glyphWidth = 16, int glyphHeight = 16);
// Asks whether to load an own palette (Ok: file dialog and LoadOwnPalette) or to drop it
// (Cancel), then redraws the images in palette 8.
void ChooseOwnPalette(QWidget *parent);

class DisplayToolLists : public QWidget {
  Q_OBJECT
public:
  // The lists become children of listHost (the main window), placed under the buttons.
  explicit DisplayToolLists(QWidget *listHost, QWidget *parent = nullptr);

  QToolButton *Button(int n) const { return buttons_[static_cast<size_t>(n)]; } // 1..3
  QListWidget *List(int n) const { return lists_[static_cast<size_t>(n)]; }     // 1..5

  // Buttons for the slot's image (mode 1 after a colour-model change, 2 after a layer
  // change); nothing for a slot of 0 or below.
  void UpdateColourSpaceButtons(int slot, int mode);
  // Closes every list but the one numbered keep (0: all).
  void CloseDropDownLists(int keep);
  // Runs the choice of item index in list n as a click on it does.
  void ChooseItem(int list, int index);
  // The zoom button's caption for zoom preset index (0 "auto" and "%" on two lines).
  void SetZoomCaption(int index);

signals:
  // The palette button should show the picture of this palette code.
  void paletteButtonChanged(int paletteCode);
  // A colour image was converted between RGB (0) and YUV (1).
  void colourModelChanged(int slot, int model);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  int ButtonOfList(int list) const;
  int Tag(int button) const;
  void ShowDropDownList(int list, QPoint position);
  void HoverTick();
  void ButtonClicked(int button);
  void ShowLayerLabel(const QString &text, QRgb colour);
  void ListMouseEnter(int list);
  void ListMouseLeave(int list);
  void SetColourModel(int slot, int model);

  QWidget *host_;
  std::array<QToolButton *, 4> buttons_{};
  std::array<QListWidget *, 6> lists_{};
  std::array<bool, 6> firstShow_{};
  QTimer *hoverTimer_;
  QTimer *closeTimer_;
  QElapsedTimer clock_;
  int hoverY_ = 0;
  int hoverTag_ = 0;
  int hoverTick_ = 0;
};

} // namespace quenlith
