#pragma once
// The main window's three training commands: "Neuronales Netzwerk trainieren" (the x2
// network, .nnw, under "Bildgeometrie"), "Universellen Filter trainieren" (.nnf, under
// "S&pezielle Filter") and "Debayer Filter trainieren" (.nnb, under "&CCD"). Each chooses
// its network file (an existing one is continued, a new name creates a network), asks the
// new-network boxes, prepares its images, runs the training while the training panel
// shows, and writes the network; a write that fails asks for another name until the
// network is written or the user gives it up. The own-filter menus are rebuilt afterwards.
//
// The training reads copies of its images, so that closing or changing a window while it
// runs cannot pull the pixels away from under it; the result window gets the result at
// every epoch end.
#include "ui/colour/NeuralCommands.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QAction;

namespace quenlith {

class TMainForm;

struct TTrainingCommandHooks {
  // Replaces the file dialog (tests): the chosen name, existing or new; empty for cancel.
  std::function<std::string(TNNFileKind kind)> chooseFile;
  // Replaces the dialog for another name after a failed write (tests); empty for cancel.
  std::function<std::string(TNNFileKind kind, const std::string &failed)> chooseNewName;
  // Replaces the image choice (tests): the slot for the prompt, -1 for cancel.
  std::function<int(const std::string &prompt)> chooseImage;
  // The seed of new networks (tests); none: the clock.
  std::optional<std::uint64_t> seed;
};
TTrainingCommandHooks &TrainingCommandHooks();

// Asks for a network file of the kind that may not exist yet, starting in the network
// folder (selected: the name shown at first). Empty on cancel. The first file chosen while
// no folder is set makes its folder the network folder.
std::string ChooseTrainingFile(TNNFileKind kind, const std::string &selected = {});

class TTrainingCommands : public QObject {
  Q_OBJECT
public:
  explicit TTrainingCommands(TMainForm &form);

  void trainNNbp1Click();
  void UniversellenFiltertrainieren1Click();
  void DebayerFiltertrainieren1Click();

  QAction *Item(const char *objectName) const;

private:
  TMainForm &form_;
};

TTrainingCommands *TrainingCommands();
// The three menu items and their handlers.
void InstallTrainingCommands(TMainForm &form);

} // namespace quenlith
