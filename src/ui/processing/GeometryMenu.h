#pragma once
// The geometry commands of the main window: "Bildgeometrie" (shift, rotation by an angle or
// a guide line, perspective, half frames), "Rand hin&zufügen", the tool-bar buttons that
// mirror, flip, turn and crop the active image, and the hidden x2 enlargement tests.
#include <QObject>

class QAction;

namespace quenlith {

class TMainForm;

class TGeometryCommands : public QObject {
  Q_OBJECT
public:
  explicit TGeometryCommands(TMainForm &form);

  void Bildverschieben1Click();
  void Bildrotieren1Click();
  void BildrotierenmitHilfslinie1Click();
  void Perspektivekorrigieren1Click();
  void InHalbbilderaufteilen1Click(); // interpolated
  void i1Click();                     // half height
  void Erweitern1Click();             // "Rand hin&zufügen"
  void Bildgrex2triangulation1Click();
  void Bildgrex2spline1Click(); // Nedi
  void Bildgrex2smart31Click();  // "Bildgröße x2 hi-f tri"
  void Bildgrex2hiffine1Click(); // "Bildgröße x2 hi-f sinc"
  void PNGButton3MouseDown();   // "Bild spiegeln"
  void PNGButton4MouseDown();   // "Bild auf den Kopf stellen"
  void PNGButton5MouseDown();   // "Bild 90 Grad nach rechts drehen"
  void Ausschneiden1Click();    // "Ausschnitt"

  QAction *Item(const char *objectName) const;

private:
  void RotateInto(double angle);
  void SplitFields(bool halfHeight, QAction *item);
  void Enlarge(bool nedi);
  void EnlargeHiF(int mode);
  TMainForm &form_;
};

// The last angle typed for "Bild &rotieren" (for the run only).
extern double LastRotationAngle;

void InstallGeometryCommands(TMainForm &form);
TGeometryCommands *GeometryCommands();

} // namespace quenlith
