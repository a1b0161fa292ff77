// The main window starts and closes cleanly.
#include "shell/MainForm.h"

#include <QApplication>
#include <QMdiArea>
#include <QTest>
#include <gtest/gtest.h>

using namespace quenlith;

// After close() the object must still exist, because the test deletes it itself, and that deletion
// must leave the global MainForm() returning null instead of a dangling pointer.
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
