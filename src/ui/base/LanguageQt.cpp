/*
 * Puts texts from the language file into Qt widgets and picks Qt's own translation to match. Both
 * routes, the "Tag" property of a child and the table of ids, look a text up with LookupLangText,
 * pass it through DisplayText and hand it to SetPlainCaption or SetPlainToolTip; radio items are
 * set directly. Both do nothing while LangActive is false, and an empty text leaves the widget as
 * it was. InstallQtTranslations depends on the language file's name alone and needs an existing
 * application object.
 */
#include "ui/base/LanguageQt.h"

#include "core/Language.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMdiSubWindow>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextDocument>
#include <QTranslator>

namespace quenlith {

QString DisplayText(const std::string &text) {
  QString s = QString::fromStdString(text);
  // The pairs go first: if lone CRs were replaced before them, "a\r\nb" would get two line feeds
  // and show an empty line.
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(QChar('\r'), QChar('\n'));
  return s;
}

QString VisibleControlCharacters(const QString &text) {
  QString out = text;
  // The loop writes into the copy. A tab, 0x09, becomes U+2409 and a line feed, 0x0A, becomes
  // U+240A; 0x85 passes the first two tests, is caught by its category and becomes U+FFFD.
  for (QChar &c : out) {
    const char16_t u = c.unicode();
    if (u < 0x20)
      c = QChar(static_cast<char16_t>(0x2400 + u));
    else if (u == 0x7F)
      c = QChar(static_cast<char16_t>(0x2421));
    else if (c.category() == QChar::Other_Control || u == 0x2028 || u == 0x2029)
      c = QChar(static_cast<char16_t>(0xFFFD));
  }
  return out;
}

bool SetPlainCaption(QWidget *widget, const QString &text) {
  if (!widget)
    return false;
  if (auto *label = qobject_cast<QLabel *>(widget)) {
    // The format is set before the text, so that the label does not first read markup in it as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return true;
  }
  if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
    button->setText(text);
    return true;
  }
  if (auto *group = qobject_cast<QGroupBox *>(widget)) {
    group->setTitle(text);
    return true;
  }
  // A tab page sits in the tab widget's stack.
  if (auto *stack = qobject_cast<QStackedWidget *>(widget->parentWidget())) {
    if (auto *tabs = qobject_cast<QTabWidget *>(stack->parentWidget())) {
      const int index = tabs->indexOf(widget);
      if (index >= 0) {
        tabs->setTabText(index, text);
        return true;
      }
    }
  }
  return false;
}

void SetPlainToolTip(QWidget *widget, const QString &text) {
  if (!widget)
    return;
  // Tool tips guess the format; a text that looks like markup is escaped first.
  widget->setToolTip(Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text);
}

QWidget *FindFormByName(const QString &name) {
  if (name.isEmpty())
    return nullptr;
  // The list is walked from its end, so of several top-level windows with this name the last one
  // is returned. A top-level window also wins over an MDI subwindow of the same name.
  const QWidgetList windows = QApplication::topLevelWidgets();
  for (auto it = windows.crbegin(); it != windows.crend(); ++it)
    if ((*it)->objectName() == name)
      return *it;
  // Image windows live inside the main window's MDI area.
  for (QWidget *top : windows)
    for (QMdiSubWindow *sub : top->findChildren<QMdiSubWindow *>())
      if (sub->objectName() == name)
        return sub;
  return nullptr;
}

namespace {
QString LangQ(std::int32_t id) {
  // Table entries are signed: without this test a negative id would turn into a large unsigned one
  // in the cast.
  if (id <= 0)
    return QString();
  return DisplayText(LookupLangText(static_cast<std::uint32_t>(id)));
}

QString WithoutAmpersands(QString s) {
  return s.remove(QChar('&'));
}

QWidget *ChildNoCase(QWidget *window, const QString &name) {
  // findChildren searches all depths, so widgets inside group boxes and tab pages are found too;
  // of several matches the first is taken.
  for (QWidget *w : window->findChildren<QWidget *>())
    if (w->objectName().compare(name, Qt::CaseInsensitive) == 0)
      return w;
  return nullptr;
}

void CaptionFromId(QWidget *window, const QString &name, std::int32_t id, bool dropAmpersands = false) {
  if (id <= 0)
    return;
  QWidget *w = ChildNoCase(window, name);
  const QString text = LangQ(id);
  if (!w || text.isEmpty())
    return;
  SetPlainCaption(w, dropAmpersands ? WithoutAmpersands(text) : text);
}

void HintFromId(QWidget *window, const QString &name, std::int32_t id) {
  if (id <= 0)
    return;
  QWidget *w = ChildNoCase(window, name);
  const QString text = LangQ(id);
  if (w && !text.isEmpty())
    SetPlainToolTip(w, text);
}
} // namespace

void TranslateFormByTags(QWidget *window) {
  if (!window || !LangActive)
    return;
  for (QWidget *w : window->findChildren<QWidget *>()) {
    bool ok = false;
    const qlonglong tag = w->property("Tag").toLongLong(&ok);
    // A widget without the property gives ok = false. The upper bound keeps the cast below from
    // wrapping: 0x100000100 would otherwise turn into id 256.
    if (!ok || tag < 256 || tag > 0xFFFFFFFFLL)
      continue;
    const QString text = DisplayText(LookupLangText(static_cast<std::uint32_t>(tag)));
    if (!text.isEmpty())
      SetPlainCaption(w, text);
  }
}

void TranslateFormByTags(const QString &windowName) {
  TranslateFormByTags(FindFormByName(windowName));
}

void TranslateFormByTable(QWidget *window, const TLangTable &table) {
  if (!window || !LangActive)
    return;
  // The table is described from 1 but stored from 0: entry(1) reads index 0 and entry(96) index
  // 95, so n must stay within 1..96.
  const auto entry = [&table](int n) { return table[static_cast<size_t>(n - 1)]; };
  for (int k = 1; k <= 20; ++k)
    CaptionFromId(window, QStringLiteral("Label%1").arg(k), entry(k));
  for (int k = 1; k <= 20; ++k)
    CaptionFromId(window, QStringLiteral("Checkbox%1").arg(k), entry(20 + k));
  for (int k = 1; k <= 8; ++k)
    HintFromId(window, QStringLiteral("Checkbox%1").arg(k), entry(40 + k));
  for (int k = 1; k <= 8; ++k)
    CaptionFromId(window, QStringLiteral("Button%1").arg(k), entry(48 + k));
  for (int k = 1; k <= 8; ++k)
    HintFromId(window, QStringLiteral("Button%1").arg(k), entry(56 + k));
  for (int k = 1; k <= 8; ++k)
    CaptionFromId(window, QStringLiteral("Radiogroup%1").arg(k), entry(64 + k), true);
  for (int j = 0; j < 3; ++j) {
    // This entry is the number in a group's name, not a text id: 3 selects "Radiogroup3".
    const std::int32_t group = entry(73 + j);
    if (group <= 0)
      continue;
    const QString name = QStringLiteral("Radiogroup%1").arg(group);
    HintFromId(window, name, entry(76 + j));
    QWidget *box = ChildNoCase(window, name);
    if (!box)
      continue;
    const QList<QRadioButton *> items = box->findChildren<QRadioButton *>();
    for (int i = 0; i < 6 && i < items.size(); ++i) {
      // Each group has six consecutive ids: the second item (i = 1) of the third group (j = 2)
      // uses entry 79 + 12 + 1 = 92, and the highest one reached is 79 + 12 + 5 = 96. Buttons
      // beyond the sixth keep their text.
      const QString text = LangQ(entry(79 + j * 6 + i));
      if (!text.isEmpty())
        items[i]->setText(WithoutAmpersands(text));
    }
  }
}

void TranslateFormByTable(const QString &windowName, const TLangTable &table) {
  TranslateFormByTable(FindFormByName(windowName), table);
}

// ---- Qt's own texts ----

std::string ProgramLanguageCode(const std::string &languageFile) {
  if (languageFile.empty())
    return "de";
  QString name = QString::fromStdString(languageFile).section(QLatin1Char('/'), -1);
  const QString prefix = QStringLiteral("QNlang_");
  if (!name.startsWith(prefix))
    return std::string();
  // The name is cut at its first dot and lowered: "QNlang_PT_BR.txt" gives "pt_br", which is no
  // word of the table below, passes the pattern and comes back as "pt_BR".
  name = name.mid(prefix.size()).section(QLatin1Char('.'), 0, 0).toLower();
  static const std::array<std::pair<const char *, const char *>, 24> Names = {{
      {"deutsch", "de"},   {"german", "de"},     {"english", "en"},      {"englisch", "en"},   {"francais", "fr"},
      {"français", "fr"},  {"french", "fr"},     {"franzoesisch", "fr"}, {"espanol", "es"},    {"español", "es"},
      {"spanish", "es"},   {"italiano", "it"},   {"italian", "it"},      {"nederlands", "nl"}, {"dutch", "nl"},
      {"polski", "pl"},    {"polish", "pl"},     {"cesky", "cs"},        {"czech", "cs"},      {"russian", "ru"},
      {"portugues", "pt"}, {"portuguese", "pt"}, {"japanese", "ja"},     {"chinese", "zh_CN"},
  }};
  for (const auto &[word, code] : Names)
    if (name == QString::fromUtf8(word))
      return code;
  // A code of its own: "fr", "pt_br", "de-AT".
  static const QRegularExpression Code(QStringLiteral("^[a-z]{2,3}([_-][a-z]{2})?$"));
  if (!Code.match(name).hasMatch())
    return std::string();
  // The pattern lets any two or three letters through; QLocale falls back to the C locale for a
  // code it does not know, and such a name counts as giving no language.
  if (QLocale(name).language() == QLocale::C)
    return std::string();
  // The code as written, with the country in capitals ("pt_br" -> "pt_BR").
  const QStringList parts = name.split(QRegularExpression(QStringLiteral("[_-]")));
  return (parts.size() > 1 ? parts[0] + QLatin1Char('_') + parts[1].toUpper() : parts[0]).toStdString();
}

bool InstallQtTranslations(const std::string &languageFile) {
  const std::string code = ProgramLanguageCode(languageFile);
  auto *app = QCoreApplication::instance();
  if (code.empty() || !app)
    return false;
  auto *translator = new QTranslator(app);
  // "qt_<language>" gathers the translations of every Qt module the program uses.
  if (!translator->load(QLocale(QString::fromStdString(code)), QStringLiteral("qt"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    // The application owns the translator, so one that failed to load would otherwise stay until
    // the program ends.
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

} // namespace quenlith
