#pragma once
// The network commands' engine: the x2 enlargement with a network (a .nnw file or the
// built-in network), the universal filter (a .nnf file or an "RGB:" set of three), the
// neural demosaicing of a Bayer mosaic (.nnb), the self-training x2 enlargement
// ("autoscan"), the x2 enlargement with back-projection of its error, the generic filter
// dialog's function 17 and the walk of the network folder behind the two network menus.
//
// All of it runs on the UI thread and uses the one network of the program (`Network`):
// each routine loads its network first and refuses with the loader's message, leaving the
// images as they were, when the file cannot be read. The forward passes run in row bands
// on every core (one workspace per band, the network only read); whatever depends on
// neighbouring positions (the 2 x 2 block blending of the filter, the green correction of
// the demosaicing) is done afterwards in the order the single-threaded loop would do it, so
// the bytes are the same on any number of threads. Between bands messages are pumped, the
// status panel shows the percentage and the stop flag is read (AbortRequested for the x2
// commands and the demosaicing, StopRequested for the filter); a stopped routine returns
// false. After each pump the slots are checked again: a routine whose images vanished or
// changed their size stops.
//
// Scale: the half range S = (max - min)/2 of an image. A flat image (and a 1 x 1 one) has
// S = 0; S then counts as 1, so zero network outputs give copies of the pixel instead of
// NaN.
#include "core/Slots.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenlith {

// (max - min) / 2 of the slot's extremes; 1 when that is not above 0 or not finite.
double NNHalfRange(int slot);

// UpscaleX2NN: dst becomes 2w x 2h with the planes of src; each source pixel v gives the
// 2 x 2 block o_k * S + v, limited below by the source minimum. A no-data pixel gives a
// no-data block. builtIn takes the program's own network, else the .nnw fileName. False,
// dst untouched, when src is not an image, the network does not load (message shown) or
// AbortRequested stopped the work.
bool UpscaleX2NN(int src, int dst, const std::string &fileName, bool builtIn);

// ApplyNNFilter: the universal filter of fileName (a .nnf, or a set file whose first four
// bytes are "RGB:"/"rgb:" naming three networks, one per plane, relative to its folder)
// over src into dst (the same size; usually its copy). inSelection takes the first mark of
// dst's window as the region. scale multiplies the half range. Planes: the worked-on
// planes of src; only plane 1 for grey images and for colour networks (types 7, 17), which
// write all three planes of a colour image at once. False when a network does not load
// (message), the slots do not fit or StopRequested ended it; stillCurrent, when given, is
// asked after each pump (the filter dialog's check) and ends the work when false.
bool ApplyNNFilter(int src, int dst, const std::string &fileName, bool inSelection, double scale,
                   const std::function<bool()> &stillCurrent = {});

// The three network names of a set file, made absolute against its folder; empty when the
// file is no set (or has fewer than three names).
std::vector<std::string> ReadNNSetFile(const std::string &fileName);
bool IsNNSetFile(const std::string &fileName);

// DebayerNN: the neural demosaicing of the one-plane mosaic rawSlot into the three-plane
// resultSlot that the demosaic driver prepared (all planes holding the mosaic, borders
// done). Visits the red and blue sites 3 pixels inside the image under MosaicPattern; the
// inputs are the 37 window positions of NNDemosaicLayout less the mean of their colour.
// Network type 1 writes green and the opposite colour at the site and then the red and
// blue of the green pixel above it; other types (the .nnb type 2) write green at the site
// and the site's colour at its right, lower and lower-right neighbours. False when the
// network does not load (message), the slots do not fit or AbortRequested stopped it.
bool DebayerNN(int rawSlot, int resultSlot, const std::string &fileName);

// The demosaic driver's neural algorithm calls this service; empty until
// InstallNeuralDemosaic puts DebayerNN there (the program does it at start-up).
using TNeuralDemosaic = std::function<bool(int rawSlot, int resultSlot, const std::string &fileName)>;
TNeuralDemosaic &NeuralDemosaicService();
void InstallNeuralDemosaic();

// ---- The generic filter dialog's function 17 ----
// The network of function 17, set by the universal filter commands before they open the
// dialog.
extern std::string NNFilterFileName;
// Registers the body of function 17: clears StopRequested and runs ApplyNNFilter from the
// dialog's source into its work image, in the selection, with slider 1 as the scale.
void InstallNNFilterBody();

// ---- Self-training x2 ("autoscan") ----
struct TAutoscanParams {
  int Quality = 2;  // 1..10: Q = q^2 + 4 training samples per computed pixel
  int Neurons = 21; // 10..100
  int BoxSize = 45; // 10..300: the box the samples of the computing stage come from
};
inline constexpr int AutoscanMinSize = 10; // the halved training image needs more than 4 pixels
// Why an image cannot be enlarged by autoscan: empty when it can (at least 10 x 10 and not
// flat), else the message.
std::string AutoscanRefusal(int src);
// Trains a one-hidden-layer network of 20 inputs on the halved image and enlarges the
// image with it while it goes on learning, in a spiral from the border inwards. dst (the
// result, 2w x 2h, zero at first) is filled as the walk goes; onResultMade runs once it
// exists (the command shows it). False when refused (the message shown), or aborted.
bool AutoscanX2(int src, int dst, const TAutoscanParams &params, std::optional<std::uint64_t> seed = std::nullopt,
                const std::function<void()> &onResultMade = {});

// ---- x2 with back-projection ----
// Enlarge2xHiF (triangulation, strength), then the enlargement error seen at the source
// size (box-halved result minus source), enlarged the same way, is taken off the result
// with a soft threshold of half the source noise. False when the enlargement failed or was
// aborted (dst then as the enlargement left it).
bool Enlarge2xBackProjection(int src, int dst, int strength);
// The soft threshold: g > t gives r - (g - t), g < -t gives r - (g + t), else r.
inline float SoftThresholdCorrection(float r, float g, float t) {
  return g > t ? r - (g - t) : (g < -t ? r - (g + t) : r);
}

// ---- The network folder ----
struct TNNMenuItem {
  std::string Caption; // file name without extension
  int Tag = 0;         // running number, or folder number * 1000 + file number
  std::string Path;    // the file itself
};
struct TNNSubmenu {
  std::string Caption; // the subfolder's name
  std::vector<TNNMenuItem> Items;
};
struct TNNMenuModel {
  std::vector<TNNMenuItem> Filters;      // top-level .nnf files ("Eigene NN-Filter")
  std::vector<TNNSubmenu> FilterFolders; // subfolders holding .nnf files
  std::vector<TNNMenuItem> X2Networks;   // top-level .nnw files ("Bildgröße x2 NN Direktwahl")
};
// Walks the folder (names sorted, so the menus do not depend on the file system's order):
// subfolders not beginning with "." with their .nnf files (at most 999 each; empty ones
// left out), top-level .nnf and .nnw files (extension in any case). At most 999 entries.
TNNMenuModel ScanNNFolder(const std::string &folder);
// The file an own-filter item stands for: Tag < 1000 a top-level filter, else file
// Tag mod 1000 of folder Tag div 1000; empty when the tag names nothing.
std::string NNFilterFileForTag(const TNNMenuModel &model, int tag);

} // namespace quenlith
