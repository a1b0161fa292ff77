// TForm39: the 3-D render window with the pixel view and the planet view.
#include "ui/display/View3DWindow.h"

#include "core/DisplaySettings.h"
#include "core/Language.h"
#include "core/SecondImageChoice.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/Render.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/ImageChoiceDialog.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/RasterImage.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QScreen>
#include <QSurfaceFormat>

#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>
#include <memory>

namespace quenlith {

// Shows an image in 3-D inside one shared tool window, as a lit height mesh or as a texture on a
// turning sphere. The open functions check the image and the OpenGL support, create the view,
// publish it in its global pointer and hand it to the window, after which Qt calls initializeGL,
// resizeGL and paintGL. Keys and mouse reach the window's event filter first and go on to the view
// whose pointer is set. The view changes its state and redraws from display lists. CloseViews is
// the common way out: it clears the pointers, releases the GL objects and leaves the widget to
// deferred deletion.
QPointer<TglGraph> GLGraphView;
QPointer<TglPLanet> GLPlanetView;
// RunLoop lowers the flag and Tick reads it before each frame. CloseViews leaves it raised, so a
// new planet view has to go through RunLoop before its first Tick.
bool GLStopLoop = false;
// Shared by both views. Each initializeGL sets it afresh (on for the pixel view, off for the
// planet), so a choice made with L does not carry over to the next view.
bool GLLightingOn = false;

namespace {

constexpr int FormNumber = 39;
// A frame of the running globe every 16 ms (about 60 per second); the process sleeps in
// between.
constexpr int PlanetFrameMs = 16;

// Both views draw with display lists, glBegin and GL lighting, which a core profile does not
// offer; hence the compatibility profile and version 2.1. The 24-bit depth buffer serves the depth
// test switched on in CommonScene.
QSurfaceFormat ViewFormat(int swapInterval) {
  QSurfaceFormat f;
  f.setRenderableType(QSurfaceFormat::OpenGL);
  f.setProfile(QSurfaceFormat::CompatibilityProfile);
  f.setVersion(2, 1);
  f.setDepthBufferSize(24);
  f.setRedBufferSize(8);
  f.setGreenBufferSize(8);
  f.setBlueBufferSize(8);
  f.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
  f.setSwapInterval(swapInterval);
  return f;
}

// Acts on the current context. Inside initializeGL Qt has made it current; the key handlers must
// call makeCurrent first.
void ApplyLighting() {
  if (GLLightingOn)
    glEnable(GL_LIGHTING);
  else
    glDisable(GL_LIGHTING);
}

// A height of 0 is raised to 1, as it divides the width: 800 x 600 gives an aspect of 1.333. The
// function leaves GL_MODELVIEW selected, and both paintGL methods rely on that when they load the
// identity and add their own movements.
void SetPerspective(int w, int h, double fovy, double zNear, double zFar) {
  h = std::max(h, 1);
  glViewport(0, 0, w, h);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluPerspective(fovy, static_cast<double>(w) / h, zNear, zFar);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

// GL transforms the position by the modelview matrix in force at this call. Both views call it in
// initializeGL, where the fresh context still has the identity, so the light stays fixed to the
// viewer while the model turns. A fourth position value of 0 makes it a direction instead of a
// point.
void SetLight(const GLfloat *position, const GLfloat *ambient, const GLfloat *diffuse, const GLfloat *specular) {
  glLightfv(GL_LIGHT0, GL_POSITION, position);
  glLightfv(GL_LIGHT0, GL_AMBIENT, ambient);
  glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
  glLightfv(GL_LIGHT0, GL_SPECULAR, specular);
  glEnable(GL_LIGHT0);
}

void CommonScene() {
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glShadeModel(GL_SMOOTH);
  glClearDepth(1.0);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
}

// The context a view got lacks the fixed-function pipeline (a core profile).
bool LacksFixedFunctions(const QOpenGLContext *context) {
  // A missing or invalid context counts as lacking the functions, so callers need no separate null
  // test.
  if (!context || !context->isValid())
    return true;
  const QSurfaceFormat f = context->format();
  // Profiles exist from OpenGL 3.2 on. A 4.6 core context is refused, while a 4.6 compatibility
  // context or a plain 2.1 one passes.
  return f.profile() == QSurfaceFormat::CoreProfile && f.version() >= qMakePair(3, 2);
}

// A view whose context failed: the plain message, the view state cleared, the window hidden.
void ReportFailedView() {
  // The views are closed before the message is shown, so the stay-on-top window is already hidden
  // when the dialog appears.
  if (TForm39 *form = qobject_cast<TForm39 *>(ToolForm(FormNumber)))
    form->CloseViews();
  MessageDialog(NoGLContextText(), DialogKind::Warning);
}

// Keys without a meaning here become Other and are still passed to the view, whose key function
// decides that nothing happens or something does.
View3DKey KeyOf(int qtKey) {
  switch (qtKey) {
  case Qt::Key_Left:
    return View3DKey::Left;
  case Qt::Key_Right:
    return View3DKey::Right;
  case Qt::Key_Up:
    return View3DKey::Up;
  case Qt::Key_Down:
    return View3DKey::Down;
  case Qt::Key_L:
    return View3DKey::L;
  case Qt::Key_Plus:
    return View3DKey::Plus;
  case Qt::Key_Minus:
    return View3DKey::Minus;
  case Qt::Key_S:
    return View3DKey::S;
  case Qt::Key_Escape:
    return View3DKey::Esc;
  default:
    return View3DKey::Other;
  }
}

// The release of a view's context: a context that cannot be made current any more is
// reported as the release failure it is.
bool MakeCurrentForRelease(QOpenGLWidget &view) {
  // Without a valid context no GL object can exist, so this is no failure and gets no message.
  if (!view.isValid())
    return false;
  view.makeCurrent();
  // makeCurrent returns no result; comparing the current context with the view's own is how a
  // failure is noticed. After a return of true the caller has to call doneCurrent once its objects
  // are deleted.
  if (QOpenGLContext::currentContext() != view.context()) {
    MessageDialog("Release of DC and RC failed!", DialogKind::Error);
    return false;
  }
  return true;
}

} // namespace

std::string NoGLContextText() {
  return "Die 3D Ansicht ist nicht möglich: es steht kein OpenGL-Kontext zur Verfügung.";
}

// Tries out a throwaway context on an offscreen surface, so the openers can refuse with a message
// before a window or GL widget is created.
bool GLContextAvailable() {
  // Qt's offscreen and minimal platforms have no window surfaces a GL widget can use (Qt 6.4
  // crashes in QOpenGLWidget there).
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
    return false;
  QOpenGLContext context;
  context.setFormat(ViewFormat(0));
  if (!context.create() || LacksFixedFunctions(&context))
    return false;
  QOffscreenSurface surface;
  // The surface takes the format the context really received, which may differ from the one
  // requested, because makeCurrent needs the two to be compatible.
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface))
    return false;
  // The context is let go before the local surface and context are destroyed at the end of the
  // function.
  context.doneCurrent();
  return true;
}

// ---- TglGraph ----

TglGraph::TglGraph(THeightField field, QWidget *parent) : QOpenGLWidget(parent), field_(std::move(field)) {
  setObjectName(QStringLiteral("glGraph"));
  // The format has to be set before the widget is first shown, since Qt creates the context then
  // and later changes have no effect on it.
  setFormat(ViewFormat(0)); // no waiting for the vertical retrace
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(false);
}

// CloseViews defers the deletion, so by now the global pointer may be null or name a newer view;
// it is cleared only if it still names this one.
TglGraph::~TglGraph() {
  Close();
  if (GLGraphView == this)
    GLGraphView = nullptr;
}

// May run twice, first from CloseViews and again from the destructor: the zeroed list_ makes the
// second call skip the GL part. The number is dropped even when the context could not be made
// current, as it means nothing outside that context.
void TglGraph::Close() {
  if (list_ != 0 && MakeCurrentForRelease(*this)) {
    glDeleteLists(list_, 1);
    doneCurrent();
  }
  list_ = 0;
  field_ = THeightField{};
}

void TglGraph::initializeGL() {
  if (LacksFixedFunctions(context())) {
    failed_ = true;
    // Reporting closes the view and releases it, which must not happen while Qt is still inside
    // this widget's initialization. The zero timer moves it to the next turn of the event loop,
    // and the lambda holds no pointer to the widget.
    QTimer::singleShot(0, [] { ReportFailedView(); });
    return;
  }
  CommonScene();
  BuildMesh();
  const GLfloat specular[] = {0.4f, 0.4f, 0.4f, 1.0f};
  const GLfloat diffuse[] = {0.5f, 0.5f, 0.5f, 1.0f};
  glMaterialfv(GL_FRONT, GL_SPECULAR, specular);
  glMaterialf(GL_FRONT, GL_SHININESS, 20.0f);
  glMaterialfv(GL_FRONT, GL_DIFFUSE, diffuse);
  // From here on the vertex colours of the mesh replace the material's ambient and diffuse values,
  // so the surface keeps its own colours under the light. The specular value and shininess set
  // above stay in force.
  glEnable(GL_COLOR_MATERIAL);
  const GLfloat position[] = {1.0f, 0.1f, 0.3f, 0.0f};
  const GLfloat ambient[] = {0.5f, 0.5f, 0.5f, 1.0f};
  const GLfloat lightDiffuse[] = {0.5f, 0.5f, 0.5f, 1.0f};
  const GLfloat lightSpecular[] = {0.3f, 0.3f, 0.3f, 1.0f};
  SetLight(position, ambient, lightDiffuse, lightSpecular);
  GLLightingOn = true;
  ApplyLighting();
}

// Compiles the mesh into a display list that paintGL merely replays. It needs a current context:
// initializeGL has one, HandleKey makes one. field_ is kept for the life of the view because a new
// HeightScale rebuilds the whole mesh from it.
void TglGraph::BuildMesh() {
  if (failed_)
    return;
  // GL brings the normals to unit length itself, so the brightness does not depend on the length
  // the mesh gives them.
  glEnable(GL_NORMALIZE);
  if (list_ != 0)
    glDeleteLists(list_, 1);
  THeightMesh mesh;
  BuildHeightMesh(field_, state_.HeightScale, mesh);
  list_ = glGenLists(1);
  glNewList(list_, GL_COMPILE);
  // An empty mesh still gets a list, just one with nothing in it, so paintGL and Close need no
  // special case.
  if (!mesh.Quads.empty()) {
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_NORMAL_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glVertexPointer(3, GL_FLOAT, 0, mesh.Positions.data());
    glNormalPointer(GL_FLOAT, 0, mesh.Normals.data());
    glColorPointer(3, GL_UNSIGNED_BYTE, 0, mesh.Colours.data());
    // GL reads the client arrays while the list is being compiled and stores their contents in it.
    // That is why the local mesh may vanish when this method returns.
    glDrawElements(GL_QUADS, static_cast<GLsizei>(mesh.Quads.size()), GL_UNSIGNED_INT, mesh.Quads.data());
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_NORMAL_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
  }
  glEndList();
}

// Each resize restarts the single-shot timer, so a series of quick size changes leads to one
// additional redraw 400 ms after the last of them.
void TglGraph::resizeGL(int w, int h) {
  SetPerspective(w, h, 45.0, 0.1, 500.0);
  if (TForm39 *form = qobject_cast<TForm39 *>(ToolForm(FormNumber)))
    form->Timer1->start();
}

void TglGraph::paintGL() {
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (failed_)
    return;
  glLoadIdentity();
  // GL applies these steps to a vertex in reverse order: the mesh is turned about Y, then about X,
  // and only then moved. Translating last in effect keeps the rotation centred on the mesh's own
  // origin.
  glTranslatef(state_.TranslationX, state_.TranslationY, state_.TranslationZ);
  glRotatef(static_cast<float>(state_.RotationX), 1.0f, 0.0f, 0.0f);
  glRotatef(static_cast<float>(state_.RotationY), 0.0f, 1.0f, 0.0f);
  glCallList(list_);
}

// GraphViewKey changes state_ and reports what has to follow; this method carries it out. A single
// key may ask for several steps, so they are tested one by one.
void TglGraph::HandleKey(View3DKey key) {
  const TKeyOutcome out = GraphViewKey(state_, key);
  if (out.Close) {
    // close() runs CloseViews at once, which releases this very view. The widget itself survives
    // until the event loop deletes it, so returning from here is still possible.
    if (TForm39 *form = qobject_cast<TForm39 *>(ToolForm(FormNumber)))
      form->close();
    return;
  }
  if (out.ToggleLighting || out.RebuildMesh) {
    // Key events arrive outside Qt's GL callbacks, where the view's context cannot be assumed to
    // be current. Both the lighting switch and the mesh rebuild need it.
    makeCurrent();
    if (out.ToggleLighting) {
      GLLightingOn = !GLLightingOn;
      ApplyLighting();
    }
    if (out.RebuildMesh)
      BuildMesh();
    doneCurrent();
  }
  if (out.Redraw)
    update();
}

// Only the state changes here. update() merely requests a paint, so several mouse moves before the
// next one merge into a single frame.
void TglGraph::Drag(int dx, int dy, bool shift) {
  GraphViewDrag(state_, dx, dy, width(), shift);
  update();
}

// ---- TglPLanet ----

TglPLanet::TglPLanet(Raster textureBitmap, QWidget *parent)
    : QOpenGLWidget(parent), textureBitmap_(std::move(textureBitmap)) {
  setObjectName(QStringLiteral("glPlanet"));
  setFormat(ViewFormat(1)); // frames follow the vertical retrace
  setFocusPolicy(Qt::StrongFocus);
  // Worked out now because initializeGL releases the bitmap after loading the texture; BuildSphere
  // uses the stored number.
  segments_ = PlanetSegments(textureBitmap_.Height);
  frameTimer_.setInterval(PlanetFrameMs);
  frameTimer_.setTimerType(Qt::PreciseTimer);
  // Connected here but not started: frames begin with RunLoop.
  connect(&frameTimer_, &QTimer::timeout, this, [this] { RunGuarded([this] { Tick(); }); });
}

TglPLanet::~TglPLanet() {
  frameTimer_.stop();
  ReleaseContext();
  if (GLPlanetView == this)
    GLPlanetView = nullptr;
}

// Can be called repeatedly, by CloseViews and then by the destructor, since the object names are
// zeroed after the first run. The bitmap is released too, which matters when the view ends before
// initializeGL got to it.
void TglPLanet::ReleaseContext() {
  if ((list_ != 0 || texture_ != 0) && MakeCurrentForRelease(*this)) {
    if (list_ != 0)
      glDeleteLists(list_, 1);
    if (texture_ != 0) {
      const GLuint t = texture_;
      glDeleteTextures(1, &t);
    }
    doneCurrent();
  }
  list_ = 0;
  texture_ = 0;
  textureBitmap_.Release();
}

void TglPLanet::LoadBitmapTexture(int part) {
  // The callback asks the driver whether a square texture of the given side fits. A proxy texture
  // allocates nothing, and GL reports a width of 0 for it when the size is not supported.
  textureSide_ = TextureSide(textureBitmap_.Width, textureBitmap_.Height, part, [](int side) {
    glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_RGB, side, side, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
    GLint got = 0;
    glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &got);
    return got != 0;
  });
  const std::vector<std::uint8_t> bytes = TextureBytes(textureBitmap_, part, textureSide_);
  GLuint name = 0;
  glGenTextures(1, &name);
  texture_ = name;
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  // GL_MODULATE multiplies the texture by the surface colour, so the light shades the globe. With
  // lighting off the surface colour is GL's default white, which leaves the texture unchanged.
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  if (!bytes.empty()) {
    // Tells GL that rows follow each other without padding. By default it expects each row to
    // start on a multiple of 4 bytes: a side of 2 has rows of 6 bytes, which would be read as 8.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gluBuild2DMipmaps(GL_TEXTURE_2D, 3, textureSide_, textureSide_, GL_RGB, GL_UNSIGNED_BYTE, bytes.data());
  }
}

void TglPLanet::BuildSphere(int segments, float radius, float x, float y, float z) {
  if (list_ != 0)
    glDeleteLists(list_, 1);
  TSphereMesh sphere;
  BuildSphereBands(segments, radius, x, y, z, sphere);
  list_ = glGenLists(1);
  glNewList(list_, GL_COMPILE);
  if (sphere.SinglePoint()) {
    glBegin(GL_POINTS);
    glVertex3f(sphere.Positions[0], sphere.Positions[1], sphere.Positions[2]);
    glEnd();
  } else {
    // Positions holds three floats per vertex. For example, 600 floats with 20 vertices per band
    // are 200 vertices, or 10 bands, each drawn as its own quad strip.
    const std::size_t bands = sphere.Positions.size() / 3 / static_cast<std::size_t>(sphere.VerticesPerBand);
    for (std::size_t b = 0; b < bands; ++b) {
      glBegin(GL_QUAD_STRIP);
      for (int k = 0; k < sphere.VerticesPerBand; ++k) {
        // The running number of the vertex across all bands. With 20 vertices per band, vertex 3
        // of band 2 is number 43; its normal and position start at float 129, its texture
        // coordinates at 86.
        const std::size_t i = b * static_cast<std::size_t>(sphere.VerticesPerBand) + static_cast<std::size_t>(k);
        glNormal3fv(&sphere.Normals[3 * i]);
        glTexCoord2fv(&sphere.TexCoords[2 * i]);
        // glVertex fixes the vertex with the normal and texture coordinates set last, so it has to
        // come after both.
        glVertex3fv(&sphere.Positions[3 * i]);
      }
      glEnd();
    }
  }
  glEndList();
}

void TglPLanet::initializeGL() {
  if (LacksFixedFunctions(context())) {
    failed_ = true;
    QTimer::singleShot(0, [] { ReportFailedView(); });
    return;
  }
  CommonScene();
  glEnable(GL_TEXTURE_2D);
  LoadBitmapTexture(0);
  // The pixels are in the texture by now, so the bitmap's memory is given back. Moving this above
  // LoadBitmapTexture would leave nothing to load.
  textureBitmap_.Release();
  BuildSphere(segments_, 7.5f, 0.0f, 0.0f, 0.0f);
  const GLfloat specular[] = {0.0f, 0.0f, 0.0f, 1.0f};
  const GLfloat diffuse[] = {1.0f, 1.0f, 1.0f, 1.0f};
  glMaterialfv(GL_FRONT, GL_SPECULAR, specular);
  glMaterialf(GL_FRONT, GL_SHININESS, 0.0f);
  glMaterialfv(GL_FRONT, GL_DIFFUSE, diffuse);
  const GLfloat position[] = {1.0f, 0.0f, 0.3f, 0.0f};
  const GLfloat ambient[] = {0.4f, 0.4f, 0.4f, 1.0f};
  const GLfloat lightDiffuse[] = {1.0f, 1.0f, 1.0f, 1.0f};
  const GLfloat lightSpecular[] = {0.0f, 0.0f, 0.0f, 1.0f};
  SetLight(position, ambient, lightDiffuse, lightSpecular);
  GLLightingOn = false;
  ApplyLighting();
  // The globe is closed, so its back faces are hidden behind the front ones and need not be drawn.
  glCullFace(GL_BACK);
  glEnable(GL_CULL_FACE);
  // Initialization starts the globe from the default state; anything set in State() before this
  // point is dropped.
  state_ = TPlanetViewState{};
}

void TglPLanet::resizeGL(int w, int h) {
  // The globe of radius 7.5 stands 45 units away and so spans depths from 37.5 to 52.5, well
  // inside 1 to 100. It appears under a half angle of about 9.6 degrees, which fits the 11.25
  // degrees above and below the centre.
  SetPerspective(w, h, 22.5, 1.0, 100.0);
}

void TglPLanet::paintGL() {
  // glClear obeys the colour mask, so all channels must be open first or remains of the previous
  // frame would stay in the closed ones.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (failed_)
    return;
  glLoadIdentity();
  // Qt binds its own frame buffer's texture between frames: bind the globe's every time.
  glBindTexture(GL_TEXTURE_2D, texture_);
  // The globe spins about its own axis first and is then tilted, as GL applies the last call
  // first. Both eyes of the stereo modes share this, so they show the same position.
  const auto globe = [this] {
    glRotatef(state_.Tilt, 1.0f, 0.0f, 0.0f);
    glRotatef(state_.Angle, 0.0f, 1.0f, 0.0f);
    glCallList(list_);
  };
  if (state_.ViewMode == 0) {
    glTranslatef(0.0f, 0.0f, -45.0f);
    globe();
  } else {
    // The left eye's picture in green and blue (red/cyan) or blue (red/blue), the right
    // eye's in red.
    glColorMask(GL_FALSE, state_.ViewMode == 1 ? GL_TRUE : GL_FALSE, GL_TRUE, GL_TRUE);
    // The shift of 1.4 and the turn of 1.8 degrees cancel out at the globe's centre: 45 * tan(1.8
    // degrees) is about 1.41. The centre therefore falls on the same spot for both eyes, and only
    // nearer and farther parts are offset.
    glRotatef(-1.8f, 0.0f, 1.0f, 0.0f);
    glTranslatef(-1.4f, 0.0f, -45.0f);
    globe();
    // Without clearing the depth, parts of the second picture would be rejected as lying behind
    // the first. The colours stay, since both pictures must end up in the same frame.
    glClear(GL_DEPTH_BUFFER_BIT);
    glColorMask(GL_TRUE, GL_FALSE, GL_FALSE, GL_TRUE);
    glLoadIdentity();
    glRotatef(1.8f, 0.0f, 1.0f, 0.0f);
    glTranslatef(1.4f, 0.0f, -45.0f);
    globe();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
  ++frames_;
}

void TglPLanet::RunLoop() {
  // The closing of an earlier view left the flag raised; without this line the first Tick would
  // end the new view.
  GLStopLoop = false;
  frameTimer_.start();
}

void TglPLanet::Tick() {
  // Checked before the globe moves on, so a raised flag ends the view without another frame. This
  // runs in a slot of the view's own timer, which is possible because CloseViews only schedules
  // the deletion.
  if (GLStopLoop) {
    frameTimer_.stop();
    if (TForm39 *form = qobject_cast<TForm39 *>(ToolForm(FormNumber)))
      form->CloseViews();
    return;
  }
  AdvancePlanet(state_);
  update();
}

void TglPLanet::HandleKey(View3DKey key) {
  const TKeyOutcome out = PlanetViewKey(state_, key);
  if (out.Close) {
    // Esc just raises the flag; the next Tick, about 16 ms later, closes the view. The other keys
    // need no update() here because the running timer repaints anyway.
    GLStopLoop = true;
    return;
  }
  if (out.ToggleLighting) {
    makeCurrent();
    GLLightingOn = !GLLightingOn;
    ApplyLighting();
    doneCurrent();
  }
}

void TglPLanet::Drag(int dx, int dy, int y) {
  PlanetViewDrag(state_, dx, dy, y, height());
  update();
}

// ---- TForm39 ----

TForm39::TForm39(QWidget *parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("Form39"));
  setWindowTitle(QStringLiteral("3D Ansicht"));
  // Closing only hides the window, so it can take the next view. Its timers, menu and help labels
  // are created once.
  setAttribute(Qt::WA_DeleteOnClose, false);
  resize(800, 600);
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setStyleSheet(QStringLiteral("background: black;"));
  auto *panelLayout = new QHBoxLayout(Panel1);
  panelLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Panel1, 1);
  auto *panel2 = new QWidget(this);
  panel2->setObjectName(QStringLiteral("Panel2"));
  panel2->setStyleSheet(QStringLiteral("background: black; color: white;"));
  auto *helpLayout = new QHBoxLayout(panel2);
  Image1 = new QLabel(QString::fromUtf8("← →  Geschwindigkeit\n↑ ↓  Neigung\nL  Licht\nS  Stereo\n"
                                        "Maus  drehen, neigen\nEsc  Ende"),
                      panel2);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image2 = new QLabel(QString::fromUtf8("← → ↑ ↓  drehen\n+ −  Höhe\nL  Licht\n"
                                        "Maus  schieben\nShift+Maus  heben\nEsc  Ende"),
                      panel2);
  Image2->setObjectName(QStringLiteral("Image2"));
  helpLayout->addWidget(Image1);
  helpLayout->addWidget(Image2);
  layout->addWidget(panel2);
  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setSingleShot(true);
  Timer1->setInterval(400);
  // The pointer is tested when the timer fires, as the pixel view may have been closed during the
  // 400 ms.
  connect(Timer1, &QTimer::timeout, this, [] {
    if (GLGraphView)
      GLGraphView->update();
  });
  PopupMenu3 = new QMenu(this);
  PopupMenu3->setObjectName(QStringLiteral("PopupMenu3"));
  Snapshotmachen1 = PopupMenu3->addAction(QStringLiteral("Snapshot machen"));
  Snapshotmachen1->setObjectName(QStringLiteral("Snapshotmachen1"));
  connect(Snapshotmachen1, &QAction::triggered, this, [this] { RunGuarded([this] { Snapshotmachen1Click(); }); });
}

// Deletes a remaining view while the window is still complete, instead of leaving it to the base
// class as a child. Deleting a null pointer does nothing, so neither view has to exist.
TForm39::~TForm39() {
  GLStopLoop = true;
  delete GLGraphView.data();
  delete GLPlanetView.data();
}

void TForm39::ShowView(QOpenGLWidget *view, const QString &caption, bool planet) {
  Panel1->layout()->addWidget(view);
  // Lets eventFilter see the view's keys and mouse events before the view does; the view classes
  // have no input handlers of their own.
  view->installEventFilter(this);
  setWindowTitle(caption);
  Image1->setVisible(planet);
  Image2->setVisible(!planet);
  if (QScreen *screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  show();
  raise();
  activateWindow();
  view->setFocus();
  if (!planet)
    Timer1->start();
  // A context the widget could not create shows no GL call at all: once the window had
  // time to appear, a view without a valid context gives way to the plain message.
  QTimer::singleShot(500, view, [view] {
    if (view->isVisible() && !view->isValid())
      ReportFailedView();
  });
}

// Reached from closeEvent, Tick, StopPlanetView, a failed context and the main window's close, and
// may be called with no view open. Then it only stops the timer, raises the flag and hides the
// window if it is visible.
void TForm39::CloseViews() {
  Timer1->stop();
  GLStopLoop = true;
  // Noted first, because the pointer is null by the time the callback's turn comes.
  const bool planet = !GLPlanetView.isNull();
  if (GLGraphView) {
    TglGraph *view = GLGraphView.data();
    // The pointer is cleared before anything is released, so View3DOpen already reports no view
    // and events arriving from now on are not passed to it.
    GLGraphView = nullptr;
    view->Close();
    view->hide();
    view->deleteLater();
  }
  if (GLPlanetView) {
    TglPLanet *view = GLPlanetView.data();
    GLPlanetView = nullptr;
    view->ReleaseContext();
    view->hide();
    // The caller may be a method of the view itself, such as Tick, so the widget must outlive this
    // call.
    view->deleteLater();
  }
  if (isVisible())
    hide();
  if (planet && OnPlanetClosed) {
    // The callback is taken out and cleared before it runs. If it closes the views again it is not
    // called twice, and if it opens a new planet view that view's callback is not overwritten.
    const auto closed = std::move(OnPlanetClosed);
    OnPlanetClosed = nullptr;
    closed();
  }
}

void TForm39::closeEvent(QCloseEvent *event) {
  CloseViews();
  event->accept();
}

// While a view exists, every key counts as handled, even one without a function. Without a view
// only Esc is taken, to close the window.
bool TForm39::HandleViewKey(int qtKey) {
  const View3DKey key = KeyOf(qtKey);
  if (GLGraphView) {
    GLGraphView->HandleKey(key);
    return true;
  }
  if (GLPlanetView) {
    GLPlanetView->HandleKey(key);
    return true;
  }
  if (key == View3DKey::Esc) {
    close();
    return true;
  }
  return false;
}

void TForm39::keyPressEvent(QKeyEvent *event) {
  if (!HandleViewKey(event->key()))
    QWidget::keyPressEvent(event);
}

void TForm39::Panel1MouseDown(QMouseEvent *event) {
  // Remembered for any button, since the next move measures its distance from here.
  last_ = event->position().toPoint();
  if (event->button() == Qt::RightButton)
    PopupMenu3->popup(event->globalPosition().toPoint());
}

void TForm39::Panel1MouseMove(QMouseEvent *event) {
  const QPoint p = event->position().toPoint();
  const QPoint d = p - last_;
  // Updated even when the left button is up, so a drag begun later does not jump. From (100, 80)
  // to (110, 77) the view receives 10 and -3.
  last_ = p;
  if (!(event->buttons() & Qt::LeftButton))
    return;
  if (GLGraphView)
    GLGraphView->Drag(d.x(), d.y(), event->modifiers() & Qt::ShiftModifier);
  else if (GLPlanetView)
    GLPlanetView->Drag(d.x(), d.y(), p.y());
}

bool TForm39::eventFilter(QObject *watched, QEvent *event) {
  // Filters only the current view; once CloseViews has cleared the pointer, late events of the old
  // widget take the normal path.
  if (watched == GLGraphView.data() || watched == GLPlanetView.data()) {
    switch (event->type()) {
    case QEvent::KeyPress:
      if (HandleViewKey(static_cast<QKeyEvent *>(event)->key()))
        return true;
      break;
    case QEvent::MouseButtonPress:
      RunGuarded([&] { Panel1MouseDown(static_cast<QMouseEvent *>(event)); });
      return true;
    case QEvent::MouseMove:
      RunGuarded([&] { Panel1MouseMove(static_cast<QMouseEvent *>(event)); });
      return true;
    default:
      break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

int TForm39::Snapshotmachen1Click() {
  QOpenGLWidget *view = GLGraphView ? static_cast<QOpenGLWidget *>(GLGraphView.data())
                                    : static_cast<QOpenGLWidget *>(GLPlanetView.data());
  // Both cases are settled before the frame is drawn and copied: no view open, or no free slot to
  // hold the picture.
  if (!view || FindFreeSlot() < 1)
    return -1;
  const QImage image = view->grabFramebuffer().convertToFormat(QImage::Format_RGB888);
  Raster picture;
  if (!RasterFromQImage(image, picture))
    return -1;
  return SnapshotToSlot(picture);
}

TForm39 *View3DWindow() {
  if (!EnsureToolForm(FormNumber))
    return nullptr;
  return qobject_cast<TForm39 *>(ToolForm(FormNumber));
}

bool View3DOpen() {
  return !GLGraphView.isNull() || !GLPlanetView.isNull();
}

bool OpenGraphView(int slot) {
  if (View3DOpen() || !IsUsedSlot(slot))
    return false;
  const FIT &fit = SlotImage[static_cast<size_t>(slot)];
  // Each side is tested on its own, so a long narrow image is refused as well, whatever its total
  // number of pixels.
  if (fit.Width > MaxHeightFieldSide || fit.Height > MaxHeightFieldSide) {
    MessageDialog(GetLangText(168624641, "Das Bild darf nicht größer als 1024x1024 Pixel sein."));
    return false;
  }
  if (!GLContextAvailable()) {
    MessageDialog(NoGLContextText(), DialogKind::Warning);
    return false;
  }
  // Must come before the height field is loaded, which takes its data from SlotPicture.
  if (DisplaySettings[static_cast<size_t>(slot)].Zoom < 60)
    RenderImageFullSize(slot);
  THeightField field;
  if (!LoadHeightField(slot, SlotPicture(slot), field))
    return false;
  TForm39 *form = View3DWindow();
  if (!form)
    return false;
  auto *view = new TglGraph(std::move(field), form->Panel1);
  // Set before ShowView, because from the moment the window appears the event filter, the timer
  // and View3DOpen go by this pointer.
  GLGraphView = view;
  form->ShowView(view, QString::fromStdString(GetLangText(151847425, "3D Pixel Ansicht")), false);
  return true;
}

bool OpenPlanetView(Raster textureBitmap, const QString &caption, std::function<void()> onClosed) {
  if (View3DOpen() || textureBitmap.Empty())
    return false;
  if (!GLContextAvailable()) {
    MessageDialog(NoGLContextText(), DialogKind::Warning);
    return false;
  }
  TForm39 *form = View3DWindow();
  if (!form)
    return false;
  auto *view = new TglPLanet(std::move(textureBitmap), form->Panel1);
  GLPlanetView = view;
  // Stored only after all the checks have passed, so a refused call never runs onClosed. It
  // precedes ShowView so that a view failing early still reports its end.
  form->OnPlanetClosed = std::move(onClosed);
  form->ShowView(view, caption, true);
  view->RunLoop();
  return true;
}

// Closes the view at once instead of waiting for the next Tick, so OnPlanetClosed has run before
// this returns, provided the window exists.
void StopPlanetView() {
  if (!GLPlanetView)
    return;
  GLStopLoop = true;
  if (TForm39 *form = qobject_cast<TForm39 *>(ToolForm(FormNumber)))
    form->CloseViews();
}

void N3DDarstellung1Click(QAction *item) {
  const int slot = ActiveSlot();
  if (slot < 1 || View3DOpen())
    return;
  // Entered before the view is opened, so the command is listed even if the image turns out to be
  // too large.
  if (item)
    AddLastFunction(item);
  OpenGraphView(slot);
}

void N3DPlanetAnsicht1Click(QAction *item) {
  // Without an open image there is nothing to choose.
  if (View3DOpen() || CountImageWindows() < 1)
    return;
  if (item)
    AddLastFunction(item);
  if (!GLContextAvailable()) {
    MessageDialog(NoGLContextText(), DialogKind::Warning);
    return;
  }
  // Any open image may be the texture: a single one is taken, among several the user chooses.
  int slot = -1;
  if (CountImageWindows() == 1) {
    // Slots count from 1. The search ends at the first slot that has both a window and an image;
    // slot stays -1 if there is none, and the test below ends the command.
    for (int s = 1; s <= SlotLimit && slot < 0; ++s)
      if (SlotHasWindow[static_cast<size_t>(s)] && IsUsedSlot(s))
        slot = s;
  } else {
    slot = ChooseSecondImage(0, -1, GetLangText(18953, "Welches Bild als Textur:"), false);
  }
  // Tested again because the choice may have been cancelled, and slots or views may have changed
  // while the dialog was open.
  if (slot < 1 || !IsUsedSlot(slot) || View3DOpen())
    return;
  if (DisplaySettings[static_cast<size_t>(slot)].Zoom < 60)
    RenderImageFullSize(slot);
  OpenPlanetView(SlotPicture(slot), QString::fromStdString(GetLangText(66071, "3D Ansicht")));
}

void InstallView3DCommands(TMainForm &form) {
  RegisterToolForm(
      FormNumber, [&form] { return new TForm39(&form); }, true);
  QMenu *more = EditSubmenu(form, QStringLiteral("Weitere Funktionen"));
  // The handlers enter their own item into the last-used commands.
  const auto add = [more](const char *name, const QString &caption, void (*handler)(QAction *)) {
    // The handler needs the menu item, but the item exists only once AddMenuCommand returns. The
    // lambda therefore shares a pointer that is filled in afterwards; as a QPointer it turns null
    // if the item is deleted.
    auto item = std::make_shared<QPointer<QAction>>();
    *item = AddMenuCommand(more, name, caption, [item, handler] { handler(item->data()); });
  };
  add("N3DDarstellung1", QStringLiteral("3D Pixel Ansicht"), &N3DDarstellung1Click);
  add("N3DPlanetAnsicht1", QStringLiteral("3D Planet Ansicht"), &N3DPlanetAnsicht1Click);
  // The main window's close ends a running view.
  QObject::connect(&form, &TMainForm::formClosed, &form, [] {
    GLStopLoop = true;
    if (TForm39 *f = qobject_cast<TForm39 *>(ToolForm(FormNumber)))
      f->CloseViews();
  });
}

} // namespace quenlith
