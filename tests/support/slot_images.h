#pragma once
// Helpers of the engine tests: small images built in a slot, and a fixture with a
// temporary folder and a recorder of the messages the engine shows.
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace quenlith::testing_support {

// A grey or colour image in a slot (record reset first), pixel (x, y) of plane p from f(x, y, p).
inline void MakeImage(int slot, int w, int h, int planes, const std::function<float(int, int, int)> &f) {
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  img = FIT{};
  img.Width = w;
  img.Height = h;
  img.PlaneCount = planes;
  img.IsColor = planes == 3;
  for (int p = 1; p <= planes; ++p) {
    Plane &pl = img.Planes[static_cast<size_t>(p)];
    pl.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        pl[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = f(x, y, p);
  }
  SlotUsed[static_cast<size_t>(slot)] = true;
}

using Bytes = std::vector<std::uint8_t>;

// Slots and hooks reset around each test, a fresh folder `dir` (named after `prefix` and
// the process), and every message box text in `messages`.
class FileTest : public ::testing::Test {
protected:
  explicit FileTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    ResetAllSlots();
    dir = std::filesystem::temp_directory_path() / (prefix_ + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
  }
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
    std::filesystem::remove_all(dir);
  }

  static void WriteFile(const std::filesystem::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static Bytes ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t FilesInDir() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }

  std::filesystem::path dir;
  std::vector<std::string> messages;

private:
  std::string prefix_;
};

} // namespace quenlith::testing_support
