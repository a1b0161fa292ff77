#pragma once
// Keeping top-level windows on the screen: a window the program opens, or one placed from
// saved bounds that came from a larger monitor, lies inside the screen's free area with its
// title bar and frame. The geometry is plain arithmetic on rectangles so that it can be
// checked against any screen size.
#include <QMargins>
#include <QRect>

class QFont;
class QScreen;
class QString;
class QWidget;

namespace quenlith {

// The frame rectangle moved into area, and made smaller first where it is larger than
// area (never smaller than minimum, the frame's smallest size; then it keeps area's
// top-left corner so that the title bar stays reachable).
QRect FitFrameInArea(const QRect &frame, const QRect &area, const QSize &minimum = QSize(0, 0));

// The frame a window manager puts around a window that has none yet (before the first
// showing, or without a window manager): a title bar as tall as the tallest usual ones,
// thin borders.
QMargins ExpectedFrameMargins();

// The window's frame margins (title bar on top), the one measure every placement uses: its
// own as the window manager drew them (frameGeometry against geometry) once it is framed,
// else those of mainWindow when that is framed, else ExpectedFrameMargins().
QMargins FrameMarginsOf(const QWidget *window, const QWidget *mainWindow = nullptr);

// The free area (without panels and docks) of the screen that holds most of rect, else
// of the primary screen.
QRect AvailableAreaFor(const QRect &rect);

// Moves (and, where it is larger, shrinks) a top-level window so that its frame lies in
// the free area of its screen. True when it had to change.
bool FitOnScreen(QWidget *window, const QWidget *mainWindow = nullptr);

// The title the window manager shows for a window title: the program's name follows it
// (as Qt hands titles to the window manager), unless the title ends with it already.
QString WindowManagerTitle(const QString &title);
// The width a title bar needs to show shownTitle whole in the usual window managers (their
// bold title fonts of 8 to 11 points of font's family, beside their icons and buttons),
// with a margin (an allowance: the bar is not the program's).
int TitleBarWidthFor(const QString &shownTitle, const QFont &font);
// The width of a window whose content needs contentWidth: wide enough for its whole title
// as the window manager shows it, but no wider than its screen's free area unless the
// content needs it.
int TitleWidthWithin(const QWidget *window, int contentWidth);

// The width of a word-wrapped label that shows text of font whole: at least minWidth; wider
// for a long line up to preferredWidth (so that prose wraps into a block, not a ribbon);
// as wide as its longest word (a file's path breaks nowhere) up to maxWidth.
int WrappedTextWidth(const QString &text, const QFont &font, int minWidth, int preferredWidth, int maxWidth);
// The height text of font takes, wrapped at word boundaries into width.
int WrappedTextHeight(const QString &text, const QFont &font, int width);

} // namespace quenlith
