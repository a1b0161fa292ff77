#pragma once
// The main window's network commands: x2 enlargement with a chosen .nnw, with a network of
// the network folder ("Bildgröße x2 NN Direktwahl") and with the built-in network ("QN"),
// the hidden self-training "autoscan", x2 with back-projection, the universal filter and
// the user's own filters ("Eigene NN-Filter"), the two menus built from the network folder
// and EnableNNMenuItems.
#include "colour/NeuralFilters.h"

#include <QMenu>
#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

class QAction;

namespace quenlith {

class TMainForm;

// The network file dialogs: "Neuronal Network Weights|*.nnw" (OpenDialog2),
// "Universeller Neuronal Network Filter|*.nnf" (OpenDialog4), "Debayer NN-Filter|*.nnb"
// (OpenDialog6).
enum class TNNFileKind { X2Weights, UniversalFilter, Debayer };
std::string NNFileFilter(TNNFileKind kind);
// Asks for an existing network file of the kind, starting in the network folder; empty
// on cancel. The first file chosen while no folder is set makes its folder the network
// folder. The demosaicing dialog uses it for its network field.
std::string ChooseNNFile(TNNFileKind kind);

struct TNeuralCommandHooks {
  // Replaces the file dialog (tests): returns the chosen name, empty for cancel.
  std::function<std::string(TNNFileKind kind)> chooseFile;
};
TNeuralCommandHooks &NeuralCommandHooks();

class TNeuralCommands : public QObject {
  Q_OBJECT
public:
  explicit TNeuralCommands(TMainForm &form);

  void Bildgrx2NN1Click();
  void Bildgrex2NNDirektwahl1Click(QAction *item);
  void Bildgrex2NNQN1Click();
  void Bildgrex2NeuronalesNetzwerk1Click();
  void Bildgrex2hiftriBackpropagation1Click();
  void UniversellerFilterNeuronalesNetzwerk1Click();
  void EigeneNNFilter1Click(QAction *item);

  // Rebuilds "Eigene NN-Filter" and "Bildgröße x2 NN Direktwahl" from the network folder;
  // each is visible only with at least one entry.
  void BuildNNFilterMenu();
  // Enables or disables the eight network items together (those that exist).
  void EnableNNMenuItems(bool enabled);
  // Step 8 of the menu state: the menus are built when "Eigene NN-Filter" is hidden and a
  // folder is set; items a running command disabled stay disabled.
  void MenuStateStep();

  QMenu *OwnFilterMenu() const { return ownFilters_; }
  QMenu *DirectChoiceMenu() const { return directChoice_; }
  QAction *Item(const char *objectName) const;

private:
  enum class X2Source { File, DirectChoice, BuiltIn };
  void RunX2(X2Source source, const std::string &fileName, QAction *item);
  void RunUniversalFilter(const std::string &fileName, const std::string &historyText, bool own);
  std::vector<QAction *> NNItems() const;

  TMainForm &form_;
  QPointer<QMenu> ownFilters_, directChoice_;
  int disableDepth_ = 0;
};

TNeuralCommands *NeuralCommands();
// Menus, handlers, the filter dialog's function 17, the settings dialog's and the menu
// state's calls, and the neural demosaicing service.
void InstallNeuralCommands(TMainForm &form);

} // namespace quenlith
