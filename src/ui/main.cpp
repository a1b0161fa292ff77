// The program: creates the application and the start-up windows, and runs the event loop.
#include "colour/DemosaicDriver.h"
#include "colour/HighlightRecovery.h"
#include "colour/MosaicDefinition.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "ui/base/LanguageQt.h"
#include "ui/colour/ColourMenu.h"
#include "ui/colour/DemosaicDialog.h"
#include "ui/colour/NeuralCommands.h"
#include "ui/colour/TrainingCommands.h"
#include "ui/colour/TrainingPanel.h"
#include "ui/common/FileCommands.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/ShellCommands.h"
#include "ui/display/InfoPanel.h"
#include "ui/display/PsfWindows.h"
#include "ui/display/ToolPanel.h"
#include "ui/display/View3DWindow.h"
#include "ui/formats/RawFormatEditor.h"
#include "ui/frame/MainForm.h"
#include "ui/frequency/DeconvolutionDialog.h"
#include "ui/frequency/FrequencyFilterDialog.h"
#include "ui/frequency/SpeckleDialog.h"
#include "ui/frequency/SpectrumMenu.h"
#include "ui/frequency/WaveletDialog.h"
#include "ui/processing/BackgroundCommands.h"
#include "ui/processing/EdgeDdpMenu.h"
#include "ui/processing/GaussLiveCommands.h"
#include "ui/processing/GeometryMenu.h"
#include "ui/processing/NoiseFilterCommands.h"
#include "ui/processing/PixelMathMenu.h"
#include "ui/processing/PsfSharpenCommands.h"
#include "ui/processing/RectificationDialog.h"
#include "ui/processing/ResizeDialog.h"
#include "ui/processing/StarFilterCommands.h"
#include "ui/processing/TestMenuCommands.h"
#include "ui/processing/TextFrameDialog.h"
#include "ui/shell/ImportCommands.h"
#include "ui/shell/ShellHooksQt.h"
#include "ui/shell/StartupForms.h"
#include "ui/stacking/BatchDialog.h"
#include "ui/stacking/BatchStatusWindow.h"
#include "ui/stacking/BlinkWindow.h"
#include "ui/stacking/CombineCommands.h"
#include "ui/stacking/ManualCombineWindow.h"
#include "ui/stacking/MasterFrameWindow.h"
#include "ui/stacking/OtherCombineCommands.h"
#include "ui/stacking/QualityWindow.h"
#include "ui/stacking/RgbCombineWindow.h"

#include <QApplication>

#include <cstdlib>

int main(int argc, char **argv) {
  quenlith::KeepFreedPlaneMemory();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quenlith"));
  QApplication::setApplicationDisplayName(QStringLiteral("Quenlith"));
  // The main window ends the program; tool windows never keep it alive.
  QApplication::setQuitOnLastWindowClosed(false);
  // QUENLITH_PROGRAM_DIR stands in for the program folder (tests run the program against
  // a folder of their own settings and language files).
  const char *programDir = std::getenv("QUENLITH_PROGRAM_DIR");
  quenlith::ProgramDir =
      programDir && *programDir ? std::string(programDir) : QCoreApplication::applicationDirPath().toStdString();
  // QApplication has taken its own options out of argv; the rest are files to open, named by
  // their bytes as the file system has them.
  for (int i = 1; i < argc; ++i)
    quenlith::CommandLineFiles.push_back(argv[i]);
  // Qt's own dialogs and buttons speak the program's language; before any window exists.
  quenlith::InstallQtTranslations(quenlith::FindLanguageFile(quenlith::ProgramDir));
  quenlith::InstallQtShellHooks();
  quenlith::InstallHighlightRecovery();
  quenlith::InstallMosaicDefinitionServices();
  quenlith::InstallDemosaicDriver();
  quenlith::TMainForm mainForm;
  quenlith::InstallFileCommands(mainForm);
  quenlith::InstallMouseTools(mainForm);
  quenlith::InstallInfoPanel(mainForm);
  quenlith::InstallImportCommands(mainForm);
  quenlith::InstallShellCommands(mainForm);
  quenlith::InstallProfileWindows(mainForm);
  quenlith::InstallPixelMathMenu(mainForm);
  quenlith::RegisterRawFormatEditor();
  quenlith::InstallMainToolBar(mainForm);
  quenlith::InstallGaussAndLiveCommands(mainForm);
  quenlith::InstallResizeCommand(mainForm);
  quenlith::InstallGeometryCommands(mainForm);
  quenlith::InstallRectificationCommand(mainForm);
  quenlith::InstallNoiseFilterCommands(mainForm);
  quenlith::InstallStarFilterCommands(mainForm);
  quenlith::InstallWaveletCommand(mainForm);
  // "FFT": the frequency filters first, then the interference filters and the spectrum commands.
  quenlith::InstallFrequencyFilterCommands(mainForm);
  quenlith::InstallSpectrumCommands(mainForm);
  quenlith::InstallSpeckleCommand(mainForm);
  quenlith::InstallDeconvolutionCommands(mainForm);
  quenlith::InstallEdgeAndDdpCommands(mainForm);
  quenlith::InstallPsfSharpenCommands(mainForm);
  quenlith::InstallView3DCommands(mainForm);
  quenlith::InstallBackgroundCommands(mainForm);
  quenlith::InstallTextFrameCommand(mainForm);
  quenlith::InstallTestMenuCommands(mainForm);
  quenlith::InstallNeuralCommands(mainForm);
  quenlith::InstallTrainingPanel(mainForm);
  quenlith::InstallTrainingCommands(mainForm);
  quenlith::InstallBlinkWindow(mainForm);
  quenlith::InstallColourCommands(mainForm);
  quenlith::InstallDemosaicCommands(mainForm);
  quenlith::InstallCombineCommands(mainForm);
  quenlith::InstallOtherCombineCommands(mainForm);
  quenlith::InstallRgbCombineWindow(mainForm);
  quenlith::InstallManualCombineWindow(mainForm);
  quenlith::InstallBatchStatusWindows();
  quenlith::InstallQualityWindow();
  quenlith::InstallBatchDialog();
  quenlith::InstallMasterFrameWindow();
  quenlith::CreateStartupForms(&mainForm);
  QObject::connect(&mainForm, &quenlith::TMainForm::formClosed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
  mainForm.show();
  return app.exec();
}
