// The main window starts and closes cleanly.
#include "core/BatchGlobals.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "ui/frame/MainForm.h"

#include <QApplication>
#include <QMdiArea>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quenlith;

TEST(MainForm, OpensEmptyTitledQuenlithAndCloses) {
  auto *form = new TMainForm;
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Quenlith"));
  EXPECT_EQ(MainForm(), form);
  EXPECT_TRUE(form->MdiArea()->subWindowList().isEmpty());
  EXPECT_TRUE(form->close());
  delete form;
  EXPECT_EQ(MainForm(), nullptr);
}

namespace {
struct ProgramFolder {
  std::filesystem::path path;
  ProgramFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlith_prog_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    ProgramDir = path.string();
  }
  ~ProgramFolder() {
    ProgramDir.clear();
    ResetSettings();
    UnloadLanguageFile();
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string ReadAll(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
} // namespace

TEST(MainForm, ReadsSettingsAndLanguageAtStartAndWritesSettingsAtClose) {
  ProgramFolder folder;
  std::ofstream(folder.path / "quenlith.ini", std::ios::binary)
      << "Links: 10\r\nOben: 20\r\nBreite: 700\r\nHoehe: 500\r\nJPEG Qualitaet in %: 70\r\nEine fremde Zeile\r\n";
  std::ofstream(folder.path / "QNlang_Test.txt", std::ios::binary) << "[0_V\r\n[1]4.4\r\n[1_M\r\n[1]File\r\n";
  auto *form = new TMainForm;
  EXPECT_EQ(JpegQuality, 70);
  EXPECT_EQ(form->width(), 700);
  EXPECT_EQ(form->height(), 500);
  EXPECT_TRUE(LangActive);
  EXPECT_DOUBLE_EQ(LangFileVersion, 4.4);
  JpegQuality = 71;
  EXPECT_TRUE(form->close());
  delete form;
  const std::string written = ReadAll(folder.path / "quenlith.ini");
  EXPECT_NE(written.find("JPEG Qualitaet in %: 71\r\n"), std::string::npos);
  EXPECT_NE(written.find("Breite: 700\r\nHoehe: 500\r\n"), std::string::npos);
  EXPECT_NE(written.find("\r\nEine fremde Zeile\r\n \r\n"), std::string::npos);
}
