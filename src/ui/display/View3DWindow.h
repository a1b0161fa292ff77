#pragma once
// TForm39: the render window of the 3-D views. The pixel view (TglGraph) draws an image as a
// lit height field on demand; the planet view (TglPLanet) spins an image wrapped around a
// globe, driven by a timer so that every other window keeps working. One view at a time;
// each view brings its own GL widget and context, the window itself stays once created.
#include "display/Raster.h"
#include "display/View3D.h"

#include <QOpenGLWidget>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QMenu;

namespace quenlith {

class TMainForm;
class TForm39;

// The view that exists (or nullptr), the flag that ends the planet view, the lighting state.
class TglGraph;
class TglPLanet;
extern QPointer<TglGraph> GLGraphView;
extern QPointer<TglPLanet> GLPlanetView;
extern bool GLStopLoop;
extern bool GLLightingOn;

// The pixel view: the height field of one image.
class TglGraph : public QOpenGLWidget {
  Q_OBJECT
public:
  TglGraph(THeightField field, QWidget *parent);
  ~TglGraph() override;
  const TGraphViewState &State() const { return state_; }
  TGraphViewState &State() { return state_; }
  void HandleKey(View3DKey key);
  void Drag(int dx, int dy, bool shift);
  // Releases the display list; the widget is deleted by its window.
  void Close();
  bool Failed() const { return failed_; }

protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;

private:
  void BuildMesh();
  THeightField field_;
  TGraphViewState state_;
  unsigned list_ = 0;
  bool failed_ = false;
};

// The planet view: a texture around a globe.
class TglPLanet : public QOpenGLWidget {
  Q_OBJECT
public:
  TglPLanet(Raster textureBitmap, QWidget *parent);
  ~TglPLanet() override;
  const TPlanetViewState &State() const { return state_; }
  TPlanetViewState &State() { return state_; }
  void HandleKey(View3DKey key);
  void Drag(int dx, int dy, int y);
  // Starts the frames (the timer); GLStopLoop set ends them.
  void RunLoop();
  void ReleaseContext();
  int TextureSize() const { return textureSide_; }
  int Segments() const { return segments_; }
  bool Failed() const { return failed_; }
  // Frames drawn so far.
  long long Frames() const { return frames_; }

protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;

private:
  void Tick();
  void BuildSphere(int segments, float radius, float x, float y, float z);
  void LoadBitmapTexture(int part);
  Raster textureBitmap_;
  TPlanetViewState state_;
  unsigned list_ = 0;
  unsigned texture_ = 0;
  int textureSide_ = 0;
  int segments_ = 0;
  bool failed_ = false;
  long long frames_ = 0;
  QTimer frameTimer_;
};

class TForm39 : public QWidget {
  Q_OBJECT
public:
  explicit TForm39(QWidget *parent = nullptr);
  ~TForm39() override;
  QWidget *Panel1 = nullptr; // render surface
  QLabel *Image1 = nullptr;  // key help of the planet view
  QLabel *Image2 = nullptr;  // key help of the pixel view
  QTimer *Timer1 = nullptr;  // first frame of the pixel view
  QMenu *PopupMenu3 = nullptr;
  QAction *Snapshotmachen1 = nullptr;
  // Puts a view into Panel1 and shows the window.
  void ShowView(QOpenGLWidget *view, const QString &caption, bool planet);
  // Called when a planet view ends (unchecks the field-distortion dialog's box).
  std::function<void()> OnPlanetClosed;
  // Key and mouse events of the views.
  bool HandleViewKey(int qtKey);
  void Panel1MouseDown(QMouseEvent *event);
  void Panel1MouseMove(QMouseEvent *event);
  // "Snapshot machen": the slot of the new image, or -1.
  int Snapshotmachen1Click();
  // Ends whichever view exists and hides the window.
  void CloseViews();

protected:
  void closeEvent(QCloseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  QPoint last_;
};

// The window (created on demand).
TForm39 *View3DWindow();

// True when a context with the fixed-function pipeline can be had on this platform.
bool GLContextAvailable();
// The plain message shown in place of a 3-D view without a context.
std::string NoGLContextText();

// Opens the pixel view of slot ("3D Pixel Ansicht" after its checks); false when it did not
// open (the message has been shown).
bool OpenGraphView(int slot);
// Opens the planet view on a texture bitmap; onClosed runs when the view ends. False when
// a view exists or no context can be had (the message has been shown).
bool OpenPlanetView(Raster textureBitmap, const QString &caption, std::function<void()> onClosed = {});
// Ends a running planet view (the field-distortion dialog's box unchecked).
void StopPlanetView();
bool View3DOpen();

// The commands "3D Pixel Ansicht" and "3D Planet Ansicht" in "Weitere Funktionen", the
// render window's registration and the stop at the main window's close.
void InstallView3DCommands(TMainForm &form);
void N3DDarstellung1Click(QAction *item);
void N3DPlanetAnsicht1Click(QAction *item);

} // namespace quenlith
