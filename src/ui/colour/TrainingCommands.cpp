/*
 * Trains three kinds of network on open images: x2 enlargement, universal filter and demosaicing.
 * A command checks the images and asks for a file, where an existing one means going on with its
 * network and a new name means starting one. It then opens a duplicate as the result window and
 * loads or creates the shared global Network, which must be there before the trainer runs. The
 * trainer reads copies of the pixels and writes into a TShownResult, which passes them to the
 * window at the epoch ends. Afterwards the network is saved, the network menus are rebuilt and the
 * result window comes to the front.
 */
#include "ui/colour/TrainingCommands.h"

#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "colour/NeuralTrainingCommands.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/SecondImageChoice.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "measure/ColorConversion.h"
#include "processing/Resize.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/colour/TrainingPanel.h"
#include "ui/common/ImageChoiceDialog.h"
#include "ui/common/MainMenus.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMdiArea>
#include <QMenu>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace quenlith {

namespace {

// Turns null by itself when the main form deletes its child, so TrainingCommands() does not return
// a dangling pointer.
QPointer<TTrainingCommands> g_training;

QString Q(const std::string &s) {
  return QString::fromStdString(s);
}

bool FileExists(const std::string &name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::is_regular_file(std::filesystem::path(name), ec);
}

// Reads in binary mode, so no byte is changed on the way; a file that cannot be opened gives an
// empty string.
std::string ReadBytes(const std::string &name) {
  std::ifstream in(std::filesystem::path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Without the dot, as both the default suffix of the dialog and the "*.%2" of its question need
// it.
std::string Suffix(TNNFileKind kind) {
  switch (kind) {
  case TNNFileKind::X2Weights:
    return "nnw";
  case TNNFileKind::UniversalFilter:
    return "nnf";
  case TNNFileKind::Debayer:
    break;
  }
  return "nnb";
}

// The command whose network a file holds.
QString CommandCaption(TNNFileKind kind) {
  switch (kind) {
  case TNNFileKind::X2Weights:
    return QStringLiteral("Neuronales Netzwerk trainieren");
  case TNNFileKind::UniversalFilter:
    return QStringLiteral("Universellen Filter trainieren");
  case TNNFileKind::Debayer:
    break;
  }
  return QStringLiteral("Debayer Filter trainieren");
}

// The question of the network file dialog, shown inside it above its controls (a window
// title alone is cut or not shown at all).
QString TrainingFileQuestion(TNNFileKind kind, bool afterFailedWrite) {
  // After a failed write the training is already done, so the question asks for another name and
  // leaves out the choice between continuing and starting.
  if (afterFailedWrite)
    return QString::fromUtf8("%1: Das Netzwerk konnte nicht in die gewählte Datei geschrieben werden. "
                             "Unter welchem Namen soll es gespeichert werden?")
        .arg(CommandCaption(kind));
  return QString::fromUtf8("%1: In welche Datei (*.%2) soll das trainierte Netzwerk geschrieben werden?\n"
                           "Eine vorhandene Datei wird weiter trainiert, ein neuer Name beginnt ein neues Netzwerk.")
      .arg(CommandCaption(kind), Q(Suffix(kind)));
}

// Puts a line of text above the controls of a non-native file dialog.
void AddQuestion(QFileDialog &dialog, const QString &text) {
  // Qt's own file dialog lays its controls out in a grid; with another layout, or none, the dialog
  // stays without the question.
  auto *grid = qobject_cast<QGridLayout *>(dialog.layout());
  if (!grid)
    return;
  // Remembers one cell with its place while the grid is taken apart. takeAt hands the layout item
  // over to the caller, and addItem gives it back to the grid.
  struct Item {
    QLayoutItem *Item;
    int Row, Column, RowSpan, ColumnSpan;
  };
  std::vector<Item> items;
  // Goes backwards because takeAt moves the later indices down, and reads the position first
  // because the grid no longer knows it afterwards.
  for (int i = grid->count() - 1; i >= 0; --i) {
    Item item{nullptr, 0, 0, 1, 1};
    grid->getItemPosition(i, &item.Row, &item.Column, &item.RowSpan, &item.ColumnSpan);
    item.Item = grid->takeAt(i);
    items.push_back(item);
  }
  const int columns = std::max(1, grid->columnCount());
  auto *label = new QLabel(text, &dialog);
  label->setObjectName(QStringLiteral("TrainingFileQuestion"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  grid->addWidget(label, 0, 0, 1, columns);
  // Reversed once more, which restores the original order. Every item moves one row down, from (0,
  // 2) to (1, 2) for example, and row 0 is left to the label.
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    grid->addItem(it->Item, it->Row + 1, it->Column, it->RowSpan, it->ColumnSpan);
}

std::optional<std::uint64_t> Seed() {
  return TrainingCommandHooks().seed;
}

// A hook replaces the image dialog. Callers treat a result of 0 or less as no image chosen.
int ChooseImage(int slot, const std::string &prompt) {
  if (TrainingCommandHooks().chooseImage)
    return TrainingCommandHooks().chooseImage(prompt);
  return ChooseSecondImage(slot, slot, prompt, false);
}

// The pixels a training reads, copied out of their slots.
struct TOwnedImage {
  std::array<Plane, 3> Planes;
  int Width = 0, Height = 0;
  bool IsColor = false;

  // The planes of a slot count from 1, those in here from 0. An image flagged as colour but with
  // fewer than three planes is taken as grey.
  static TOwnedImage Of(int slot) {
    TOwnedImage o;
    const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    o.Width = img.Width;
    o.Height = img.Height;
    o.IsColor = img.IsColor && img.PlaneCount >= 3;
    for (int p = 0; p < (o.IsColor ? 3 : 1); ++p)
      o.Planes[static_cast<std::size_t>(p)] = img.Planes[static_cast<std::size_t>(p + 1)];
    return o;
  }
  // The grey plane of a colour slot (the luma without the luminance weighting).
  static TOwnedImage GreyOf(int slot) {
    TOwnedImage o;
    const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    o.Width = img.Width;
    o.Height = img.Height;
    // If no grey plane can be made, the image is taken as it is, so the caller still gets pixels.
    if (!GrayPlaneOf(slot, false, o.Planes[0]))
      o = Of(slot);
    return o;
  }
  // The view points into Planes and owns nothing: this object has to outlive it and must not be
  // resized meanwhile. Missing planes are null.
  TNNPlanes View() const {
    TNNPlanes v;
    for (int p = 0; p < 3; ++p)
      v.Plane[p] = Planes[static_cast<std::size_t>(p)].empty() ? nullptr : Planes[static_cast<std::size_t>(p)].data();
    v.Width = Width;
    v.Height = Height;
    v.IsColor = IsColor;
    return v;
  }
  // The writable counterpart of View(), for the output of a trainer; the same lifetime rule holds.
  std::array<float *, 3> Pointers() {
    std::array<float *, 3> p{};
    for (std::size_t k = 0; k < 3; ++k)
      p[k] = Planes[k].empty() ? nullptr : Planes[k].data();
    return p;
  }
  // Spans all planes and skips invalid pixels. If no pixel is valid, lo stays above hi and the
  // range is 0, which the caller can hand on as an image without contrast.
  double Range() const {
    float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
    for (const Plane &pl : Planes)
      for (float v : pl)
        if (IsValid(v)) {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
    return lo <= hi ? static_cast<double>(hi) - lo : 0.0;
  }
};

// The result window of a training: the trainer writes into its own copy, which goes into
// the window at every epoch end and at the end (while the window still holds an image of
// that shape).
class TShownResult {
public:
  explicit TShownResult(int slot) : slot_(slot), image_(TOwnedImage::Of(slot)) {}
  TOwnedImage &Image() { return image_; }
  void Show() {
    // The slot is empty if the window was closed during the training; the trainer still has image_
    // to write into.
    if (!IsUsedSlot(slot_))
      return;
    FIT &img = SlotImage[static_cast<std::size_t>(slot_)];
    const int planes = image_.IsColor ? 3 : 1;
    if (img.Width != image_.Width || img.Height != image_.Height || img.PlaneCount < planes)
      return;
    // Copied, not moved: the trainer holds pointers into image_ and goes on writing there in the
    // next epoch.
    for (int p = 0; p < planes; ++p)
      img.Planes[static_cast<std::size_t>(p + 1)] = image_.Planes[static_cast<std::size_t>(p)];
    UpdateMinMax(slot_);
    RedrawImage(slot_);
  }
  // The histogram is computed once at the end; the epochs in between update just the limits and
  // the picture.
  void Finish() {
    Show();
    if (IsUsedSlot(slot_))
      ComputeHistogram(slot_, false, true);
  }

private:
  int slot_;
  TOwnedImage image_;
};

// The scratch slots of a command, freed on every way out; the command's slots back to none.
class TScratchSlots {
public:
  // Frees what was added and is still in use. The result slot is not added by the commands, so its
  // window survives; where it has to go, they free it themselves.
  ~TScratchSlots() {
    for (int s : slots_)
      if (s > 0 && IsUsedSlot(s))
        FreeSlot(s);
    SourceSlot = -1;
    ResultSlot = -1;
  }
  void Add(int slot) { slots_.push_back(slot); }
  void Keep(int slot) { std::erase(slots_, slot); }

private:
  std::vector<int> slots_;
};

// The result window: a copy of the source, shown with its marks.
int ShowDuplicate(int src) {
  // DuplicateActiveImage works on the active image. If a dialog has moved the activation to
  // another window, the wrong image would be copied, so the command ends with -1.
  if (ActiveSlot() != src || !DuplicateActiveImage())
    return -1;
  const int r = ResultSlot;
  SlotMarks[static_cast<std::size_t>(r)] = SlotMarks[static_cast<std::size_t>(src)];
  ShowImageWindow(r);
  return r;
}

// An empty text means no objection. Otherwise the message is shown here, and the caller just has
// to return.
bool Refused(const std::string &why) {
  if (why.empty())
    return false;
  MessageDialog(why, DialogKind::Warning);
  return true;
}

// Writes the network (asking for other names while that fails) and rebuilds the network
// menus once a file was written.
void SaveAndRebuild(TTrainedNetworkKind kind, TNNFileKind fileKind, const std::string &file) {
  // Below this neuron count there is no usable network to write, and the chosen file stays as it
  // is.
  if (Network.NeuronCount < NNMinNeuronCount)
    return;
  // The callback gets the name that failed and returns another one; it is not called when the
  // first write succeeds.
  const std::string written = SaveTrainedNetworkAsking(kind, file, [fileKind](const std::string &failed) {
    if (TrainingCommandHooks().chooseNewName)
      return TrainingCommandHooks().chooseNewName(fileKind, failed);
    return ChooseTrainingFile(fileKind, failed);
  });
  // An empty name means nothing was written, so the folder has not changed and the menus need no
  // new scan.
  if (!written.empty())
    if (TNeuralCommands *c = NeuralCommands())
      c->BuildNNFilterMenu();
}

// The result window in front of the other images once the training has ended (dialogs
// and the training panel may have handed the activation to another window meanwhile).
void BringResultToFront(int slot) {
  // The window may have been closed during the training, so the slot is tested before its window
  // is looked up.
  TMDIChild *window = IsUsedSlot(slot) ? SlotWindow(slot) : nullptr;
  TMainForm *main = MainForm();
  if (!window || !main || !main->MdiArea())
    return;
  // Restored first, because activating a minimized subwindow would leave the result out of sight.
  if (window->isMinimized())
    window->showNormal();
  main->MdiArea()->setActiveSubWindow(window);
  window->raise();
}

// The file name of a slot's image without its folder.
QString ImageName(int slot) {
  if (!IsUsedSlot(slot))
    return {};
  return Q(std::filesystem::path(SlotFileName[static_cast<std::size_t>(slot)]).filename().string());
}

// Names the images of the run in the training panel.
void ShowTrainingImages(const QString &text) {
  if (TTrainingPanel *panel = TrainingPanel())
    panel->ShowImages(text);
}

// Values of the slot's plane 1 limited to lo..hi.
void ClampPlane(int slot, float lo, float hi) {
  // Invalid pixels keep their marker. std::clamp needs lo <= hi, which the caller makes sure of.
  for (float &v : SlotImage[static_cast<std::size_t>(slot)].Planes[1])
    if (IsValid(v))
      v = std::clamp(v, lo, hi);
}

} // namespace

TTrainingCommandHooks &TrainingCommandHooks() {
  static TTrainingCommandHooks hooks;
  return hooks;
}

std::string ChooseTrainingFile(TNNFileKind kind, const std::string &selected) {
  std::string name;
  // The hook answers the first question only. With a name in selected, that is after a failed
  // write, the dialog opens; SaveAndRebuild has its own hook for that case.
  if (TrainingCommandHooks().chooseFile && selected.empty()) {
    name = TrainingCommandHooks().chooseFile(kind);
  } else {
    QFileDialog dialog(MainForm(), QString::fromUtf8("Netzwerkdatei für „%1“").arg(CommandCaption(kind)));
    dialog.setObjectName(QStringLiteral("TrainingFileDialog"));
    // AddQuestion needs the widget layout, which a native dialog does not have.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // An existing file is trained further, so Qt's question about replacing it would mislead.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    KeepFileDialogReadable(dialog);
    dialog.setNameFilters(QtNameFilters(NNFileFilter(kind)));
    // A typed "soft" comes back as "soft.nnf" for the universal filter.
    dialog.setDefaultSuffix(Q(Suffix(kind)));
    KeepFileNamesWhole(dialog);
    if (!NNFolder.empty())
      dialog.setDirectory(Q(NNFolder));
    if (!selected.empty())
      dialog.selectFile(Q(selected));
    AddQuestion(dialog, TrainingFileQuestion(kind, !selected.empty()));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
      return {};
    name = dialog.selectedFiles().first().toStdString();
  }
  if (name.empty())
    return {};
  // The first file chosen sets the network folder, and later dialogs start there; a folder that is
  // already set stays.
  if (NNFolder.empty())
    NNFolder = std::filesystem::path(name).parent_path().string();
  return name;
}

TTrainingCommands *TrainingCommands() {
  return g_training.data();
}

TTrainingCommands::TTrainingCommands(TMainForm &form) : QObject(&form), form_(form) {
  setObjectName(QStringLiteral("TrainingCommands"));
  // The x2 training follows the direct choice of x2 networks, the filter training the
  // universal filter.
  const auto insertAfter = [](QMenu *menu, QAction *after, QAction *item) {
    // AddMenuCommand has already put the item at the end; insertAction takes it out and inserts it
    // before the follower of after. If after is missing, indexOf gives -1 and the item stays at
    // the end.
    const QList<QAction *> items = menu->actions();
    const qsizetype at = items.indexOf(after);
    if (at >= 0 && at + 1 < items.size())
      menu->insertAction(items[at + 1], item);
  };
  QMenu *geometry = EditSubmenu(form, QStringLiteral("Bildgeometrie"));
  QAction *x2 = AddMenuCommand(geometry, "trainNNbp1", QStringLiteral("Neuronales Netzwerk trainieren"),
                               [this] { trainNNbp1Click(); });
  // The neural commands have to be installed first for this placement; without them the item is
  // still there, at the end of the menu.
  if (TNeuralCommands *c = NeuralCommands())
    if (QMenu *direct = c->DirectChoiceMenu())
      insertAfter(geometry, direct->menuAction(), x2);

  QMenu *special = EditSubmenu(form, QStringLiteral("S&pezielle Filter"));
  QAction *filter =
      AddMenuCommand(special, "UniversellenFiltertrainieren1", QStringLiteral("Universellen Filter trainieren"),
                     [this] { UniversellenFiltertrainieren1Click(); });
  if (QAction *apply = form.findChild<QAction *>(QStringLiteral("UniversellerFilterNeuronalesNetzwerk1")))
    insertAfter(special, apply, filter);

  QMenu *ccd = EditSubmenu(form, QStringLiteral("&CCD"));
  AddMenuCommand(ccd, "DebayerFiltertrainieren1", QStringLiteral("Debayer Filter trainieren"),
                 [this] { DebayerFiltertrainieren1Click(); });
}

QAction *TTrainingCommands::Item(const char *objectName) const {
  return form_.findChild<QAction *>(QString::fromLatin1(objectName));
}

// ---- The x2 network ----

void TTrainingCommands::trainNNbp1Click() {
  AddLastFunction(Item("trainNNbp1"));
  const int src = ActiveSlot();
  if (src <= 0)
    return;
  const std::string file = ChooseTrainingFile(TNNFileKind::X2Weights);
  if (file.empty())
    return;
  // Decided once, right after the choice: the refusal test, the loading and the training all
  // depend on the same answer.
  const bool continued = FileExists(file);
  // Unusable images and files are refused before anything is created.
  const FIT &s = SlotImage[static_cast<std::size_t>(src)];
  if (Refused(TrainingImageRefusal(s.Width, s.Height, static_cast<double>(s.MaxValue) - s.MinValue, true)))
    return;
  if (continued && Refused(X2ContinueRefusal(ReadBytes(file), file)))
    return;

  // Holds the helper slots only. The result slot is freed by hand on the failing paths up to the
  // loading of the network.
  TScratchSlots scratch;
  const int result = ShowDuplicate(src);
  if (result <= 0)
    return;
  const bool colour = SlotImage[static_cast<std::size_t>(src)].IsColor;
  // A grey source is read in place and not added to scratch, which would close the user's image at
  // the end. Only the grey copy of a colour image is a helper slot.
  int grey = src;
  if (colour) {
    grey = FindFreeSlot();
    if (grey <= 0 || !ColorToGray(src, grey, false)) {
      FreeSlot(result);
      return;
    }
    scratch.Add(grey);
    // Converted in place, since this training works on one plane and the reduced input is later
    // made from this slot.
    ColorToGray(result, result, false);
    RedrawImage(result);
  }
  // Tested before the questions, so the user does not answer them in vain.
  if (FindFreeSlot() <= 0) {
    FreeSlot(result);
    return;
  }

  std::string method = "0";
  if (!InputBoxAnswer(NewNetworkCaption,
                      "Filter zum Verkleinern: Bikubisch(0), Lancszos(1),\nBox(2), eigenes verkleinertes Bild(3)?",
                      method)) {
    FreeSlot(result);
    return;
  }
  const int halving = X2HalvingMethodAnswer(method);
  // The slot of the half is taken only now: images may have been opened while the
  // choice of the own half waited.
  int input = -1;
  int own = -1;
  if (halving == 3) {
    // Both slots are tested again after the choice, because images may have been closed while it
    // was open. The chosen image is copied, so the user's own stays unchanged.
    own = ChooseImage(src, "Welches ist das verkleinerte Bild:");
    input = FindFreeSlot();
    if (own <= 0 || !IsUsedSlot(own) || !IsUsedSlot(grey) || input <= 0 || !CopySlot(own, input)) {
      FreeSlot(result);
      return;
    }
    scratch.Add(input);
    if (SlotImage[static_cast<std::size_t>(input)].IsColor)
      ColorToGray(input, input, false);
  } else {
    // Starts from the result, which is already grey and still equals the original at this point.
    input = FindFreeSlot();
    if (input <= 0 || !CopySlot(result, input)) {
      FreeSlot(result);
      return;
    }
    scratch.Add(input);
    // Bicubic, Lanczos3 or the box average of the resampling.
    const int kernel = halving == 0 ? 2 : (halving == 1 ? 4 : 0);
    // Answer 0 gives kernel 2, answer 1 kernel 4, and answer 2 kernel 0 with the box flag set. The
    // factor 0.5 on both axes turns 4000 x 3000 into 2000 x 1500.
    if (!ResizeImage(input, kernel, 0, 0.5, 0.5, 0, false, false, halving == 2)) {
      FreeSlot(result);
      return;
    }
  }
  // Copied out before the training, so changes to the source window no longer reach the trainer.
  const TOwnedImage source = TOwnedImage::Of(grey);
  float gMin = std::numeric_limits<float>::max(), gMax = std::numeric_limits<float>::lowest();
  for (float v : source.Planes[0])
    if (IsValid(v)) {
      gMin = std::min(gMin, v);
      gMax = std::max(gMax, v);
    }
  // Bicubic and Lanczos kernels overshoot at hard edges: with an original of 100 to 4000, a
  // reduced pixel of 4100 becomes 4000. Without a valid pixel gMin stays above gMax and nothing is
  // limited.
  if (gMin <= gMax)
    ClampPlane(input, gMin, gMax);
  const TOwnedImage halved = TOwnedImage::Of(input);
  // The full image passed this test earlier, but the reduced one is smaller, and one chosen by the
  // user has a range of its own.
  if (Refused(TrainingImageRefusal(halved.Width, halved.Height, halved.Range(), false))) {
    FreeSlot(result);
    return;
  }

  // Either branch fills the global Network, which the trainer uses and SaveAndRebuild writes.
  if (continued) {
    if (!LoadNNWFile(file)) {
      FreeSlot(result);
      return;
    }
  } else if (!CreatePlannedNetwork(AskNewX2Network(), 0.1, 10, Seed())) {
    // No network: nothing is trained or written; the result window stays.
    return;
  }

  // Built after the conversion to grey, because it copies the result slot as it is now.
  TShownResult shown(result);
  // The reduced image is the input, the original the target. The trainer points into source,
  // halved and shown, which are declared before it and therefore live longer. One output plane is
  // enough for grey.
  TX2NetworkTrainer trainer(halved.View(), source.View(), shown.Image().Pointers()[0]);
  // Has entries for the answers 0 to 2; answer 3 takes the other branch below and does not index
  // it.
  static const char *const halvings[3] = {"bikubisch", "Lanczos", "Box"};
  ShowTrainingImages(
      QString::fromUtf8("Vorlage: %1    Eingangsbild: %2    Ergebnis: %3")
          .arg(ImageName(src),
               halving == 3
                   ? QString::fromUtf8("%1 (eigenes verkleinertes Bild)").arg(ImageName(own))
                   : QString::fromUtf8("die Vorlage verkleinert (%1)").arg(QString::fromUtf8(halvings[halving])),
               ImageName(result)));
  {
    // The block ends the guard before the saving, which may open a file dialog.
    const BorderButtonsGuard buttons(src);
    RunX2NetworkTraining(trainer, continued, [&shown] { shown.Show(); });
  }
  shown.Finish();
  SaveAndRebuild(TTrainedNetworkKind::X2, TNNFileKind::X2Weights, file);
  BringResultToFront(result);
}

// ---- The universal filter ----

void TTrainingCommands::UniversellenFiltertrainieren1Click() {
  const int src = ActiveSlot();
  if (src <= 0)
    return;
  // A cancelled choice ends the command quietly; the message is for a missing image only.
  const TSecondImagePlan plan = PlanSecondImageChoice(src, src, false);
  // Tells a cancelled choice from a missing partner: if there was something to choose, no target
  // means cancel and the command ends; if not, the refusal below explains it.
  const bool candidates = plan.Direct > 0 || plan.Ask;
  const int target = ChooseImage(src, "Bild als Sollvorlage:");
  if (!IsUsedSlot(src) || (candidates && target <= 0))
    return;
  const FIT &s = SlotImage[static_cast<std::size_t>(src)];
  // The source itself does not count as a target. Without a target the size is passed on as 0 x 0.
  const bool haveTarget = target > 0 && target != src && IsUsedSlot(target);
  const int tw = haveTarget ? SlotImage[static_cast<std::size_t>(target)].Width : 0;
  const int th = haveTarget ? SlotImage[static_cast<std::size_t>(target)].Height : 0;
  if (Refused(UniversalTargetRefusal(haveTarget, s.Width, s.Height, tw, th)))
    return;
  if (Refused(TrainingImageRefusal(s.Width, s.Height, static_cast<double>(s.MaxValue) - s.MinValue, false)))
    return;
  const std::string file = ChooseTrainingFile(TNNFileKind::UniversalFilter);
  if (file.empty())
    return;
  AddLastFunction(Item("UniversellenFiltertrainieren1"));
  const bool continued = FileExists(file);
  // A file that does not load gets the loader's message and is left as it is.
  int n = 0, active = 0, inputs = 0;
  // Loads straight into the global Network, before the result window is made. The three output
  // values are required by the call and not used further.
  if (continued && !LoadNNFilterFile(file, n, active, inputs))
    return;

  TScratchSlots scratch;
  const int result = ShowDuplicate(src);
  if (result <= 0)
    return;
  const bool colour = SlotImage[static_cast<std::size_t>(src)].IsColor;
  if (!continued && !CreatePlannedNetwork(AskNewUniversalFilter(colour), 0.1, 10, Seed()))
    return;

  // The questions about a new network may have been open for a while, and the target may have been
  // closed meanwhile.
  if (!IsUsedSlot(target))
    return;
  // Grey networks learn on grey images; the colour types keep the colours.
  const bool keepColour = IsColourFilterType(Network.NNNetworkType);
  // A colour source with a grey network is reduced to its grey plane; with a colour type all three
  // planes are used. The target below follows the same rule.
  const TOwnedImage in = colour && !keepColour ? TOwnedImage::GreyOf(src) : TOwnedImage::Of(src);
  const bool colourTarget = SlotImage[static_cast<std::size_t>(target)].IsColor;
  const TOwnedImage want = colourTarget && !keepColour ? TOwnedImage::GreyOf(target) : TOwnedImage::Of(target);
  if (colour && !keepColour) {
    // Done before TShownResult copies the slot, so that the copy and the window agree in their
    // number of planes.
    ColorToGray(result, result, false);
    RedrawImage(result);
  }
  TShownResult shown(result);
  // For a grey result the second and third pointers are null.
  const std::array<float *, 3> out = shown.Image().Pointers();
  TUniversalFilterTrainer trainer(in.View(), want.View(), out.data(), BrightnessPlane(src));
  ShowTrainingImages(QString::fromUtf8("Eingangsbild: %1    Sollbild: %2    Ergebnis: %3")
                         .arg(ImageName(src), ImageName(target), ImageName(result)));
  {
    const BorderButtonsGuard buttons(src);
    // The callback refers to shown, which outlives the run; it puts the state reached so far into
    // the window.
    RunUniversalFilterTraining(trainer, continued, [&shown] { shown.Show(); });
  }
  shown.Finish();
  SaveAndRebuild(TTrainedNetworkKind::Filter, TNNFileKind::UniversalFilter, file);
  BringResultToFront(result);
}

// ---- The demosaicing network ----

void TTrainingCommands::DebayerFiltertrainieren1Click() {
  const int src = ActiveSlot();
  if (src <= 0)
    return;
  const FIT &s = SlotImage[static_cast<std::size_t>(src)];
  // The mosaic is derived from a colour image that also serves as the target, so a grey image has
  // nothing to learn from.
  if (Refused(DemosaicSourceRefusal(s.IsColor && s.PlaneCount >= 3)))
    return;
  if (Refused(TrainingImageRefusal(s.Width, s.Height, static_cast<double>(s.MaxValue) - s.MinValue, false)))
    return;
  const std::string file = ChooseTrainingFile(TNNFileKind::Debayer);
  if (file.empty())
    return;
  const bool continued = FileExists(file);
  int n = 0, active = 0, inputs = 0;
  // A file that does not load ends the command before a window is opened, and the file stays
  // untouched.
  if (continued && !LoadNNFilterFile(file, n, active, inputs))
    return;

  TScratchSlots scratch;
  const int result = ShowDuplicate(src);
  if (result <= 0)
    return;
  if (!continued) {
    TNewNetworkPlan plan = AskNewDemosaicNetwork();
    // Fixed here, whatever count the answered plan carries.
    plan.InputCount = 36;
    if (!CreatePlannedNetwork(plan, 0.075, 7, Seed()))
      return;
    // Concerns new networks only; a continued one keeps the type that came with its file.
    Network.NNNetworkType = 2;
  }
  // The source keeps its colours in this copy, while the result gets its own in shown, so the
  // output does not overwrite the template.
  const TOwnedImage colourImage = TOwnedImage::Of(src);
  TShownResult shown(result);
  const std::array<float *, 3> out = shown.Image().Pointers();
  TDemosaicTrainer trainer(colourImage.View(), out.data());
  ShowTrainingImages(QString::fromUtf8("Vorlage (Farbbild, daraus das Mosaik): %1    Ergebnis: %2")
                         .arg(ImageName(src), ImageName(result)));
  {
    // Ends before the saving, as in the other two trainings, so its possible dialog does not run
    // under the guard.
    const BorderButtonsGuard buttons(src);
    RunDemosaicTraining(trainer, continued, [&shown] { shown.Show(); });
  }
  shown.Finish();
  SaveAndRebuild(TTrainedNetworkKind::Demosaic, TNNFileKind::Debayer, file);
  BringResultToFront(result);
}

void InstallTrainingCommands(TMainForm &form) {
  // A repeated installation deletes the earlier object first, which also sets g_training to null.
  if (g_training)
    delete g_training.data();
  g_training = new TTrainingCommands(form);
}

} // namespace quenlith
