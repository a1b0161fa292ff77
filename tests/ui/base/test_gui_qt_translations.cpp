// Qt's own dialogs and buttons in the program's language: the language taken from the
// language file's name (German without one), and Qt's translations installed for it.
#include "ui/base/LanguageQt.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTranslator>
#include <gtest/gtest.h>

using namespace quenlith;

namespace {

TEST(QtTranslations, TheLanguageComesFromTheLanguageFilesName) {
  struct Case {
    const char *file;
    const char *code;
  };
  constexpr Case cases[] = {
      {"", "de"},
      {"/opt/q/QNlang_English.txt", "en"},
      {"/opt/q/QNlang_deutsch.TXT", "de"},
      {"/opt/q/QNlang_Francais.txt", "fr"},
      {"/opt/q/QNlang_fr.txt", "fr"},
      {"/opt/q/QNlang_pt_BR.txt", "pt_BR"},
      {"/opt/q/QNlang_Klingonisch.txt", ""},
      {"/opt/q/QNlang_x.txt", ""},
      {"/opt/q/Sprache.txt", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ProgramLanguageCode(c.file), c.code);
  }
}

// Without a language file the standard buttons speak German; an unknown language leaves
// Qt's English alone.
TEST(QtTranslations, StandardButtonsSpeakTheProgramsLanguage) {
  EXPECT_FALSE(InstallQtTranslations("/opt/q/QNlang_Klingonisch.txt"));
  {
    QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Save);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
  }
  ASSERT_TRUE(InstallQtTranslations("")) << "qt6-translations-l10n (qt_de.qm) must be installed";
  QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Save | QDialogButtonBox::Yes);
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen"));
  EXPECT_EQ(box.button(QDialogButtonBox::Save)->text().remove(QLatin1Char('&')), QStringLiteral("Speichern"));
  EXPECT_EQ(box.button(QDialogButtonBox::Yes)->text().remove(QLatin1Char('&')), QStringLiteral("Ja"));
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Suchen in:"));
}

} // namespace
