// TAboutBox: the about box "Info".
#include "ui/common/AboutBox.h"

#include "core/Language.h"
#include "core/ProgramInfo.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/common/DialogSupport.h"
#include "ui/frame/MainForm.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

namespace quenlith {

namespace {
// Plain text format keeps Qt from reading markup in names or in texts from the language file. The
// colour goes into a copy of the label's own palette, so other widgets keep theirs.
QLabel *NewLabel(QWidget *parent, const char *name, const QString &text, const QColor &colour) {
  auto *l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextFormat(Qt::PlainText);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, colour);
  l->setPalette(p);
  return l;
}

// The length is passed along because a string_view need not end with a zero byte.
QString FromView(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
} // namespace

// The opener is built empty on first use and handed out by reference, so assigning to the result
// replaces it for later OpenUrl calls.
TUrlOpener &UrlOpener() {
  static TUrlOpener opener;
  return opener;
}

bool OpenUrl(const QUrl &url) {
  // An empty std::function tests false, which leads to the desktop service below.
  if (const TUrlOpener &opener = UrlOpener())
    return opener(url);
  return QDesktopServices::openUrl(url);
}

TAboutBox::TAboutBox(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(QStringLiteral("Info"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::CustomizeWindowHint);
  // The box is freed once it has closed, so it must be created with new and its pointer not used
  // after exec() returns.
  setAttribute(Qt::WA_DeleteOnClose);
  auto *layout = new QVBoxLayout(this);
  auto *panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("Panel1"));
  panel->setFrameShape(QFrame::StyledPanel);
  // Without this the frame would not paint its own background and the white set below would not
  // show.
  panel->setAutoFillBackground(true);
  QPalette white = panel->palette();
  white.setColor(QPalette::Window, Qt::white);
  panel->setPalette(white);
  layout->addWidget(panel);
  auto *column = new QVBoxLayout(panel);
  auto *icon = new QLabel(panel);
  icon->setObjectName(QStringLiteral("ProgramIcon"));
  // A program without a window icon gets the style's computer icon.
  const QIcon appIcon =
      QApplication::windowIcon().isNull() ? style()->standardIcon(QStyle::SP_ComputerIcon) : QApplication::windowIcon();
  icon->setPixmap(appIcon.pixmap(32, 32));
  column->addWidget(icon);
  // The qualifier is needed: inside the class, plain ProductName is the label member, which hides
  // the namespace's constant.
  ProductName = NewLabel(panel, "ProductName", FromView(quenlith::ProductName), Qt::black);
  QFont big = ProductName->font();
  // The size follows the default font: 9 points become 15.
  big.setPointSize(big.pointSize() + 6);
  big.setBold(true);
  ProductName->setFont(big);
  column->addWidget(ProductName);
  Version = NewLabel(panel, "Version", QString::fromStdString(AboutVersionText()), Qt::black);
  column->addWidget(Version);
  Autor = NewLabel(panel, "Autor", QStringLiteral("Autor:"), Qt::black);
  column->addWidget(Autor);
  Label1 = NewLabel(panel, "Label1", QString(), QColor(0, 128, 128));
  column->addWidget(Label1);
  Label2 = NewLabel(panel, "Label2", QString::fromStdString(AuthorMailAddress), Qt::blue);
  QFont underlined = Label2->font();
  underlined.setUnderline(true);
  Label2->setFont(underlined);
  Label2->setCursor(Qt::PointingHandCursor);
  // A plain-text label has no click signal, so eventFilter watches its mouse events instead.
  Label2->installEventFilter(this);
  column->addWidget(Label2);
  Label4 = NewLabel(panel, "Label4", QString(), QColor(128, 0, 0));
  column->addWidget(Label4);
  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setDefault(true);
  layout->addWidget(OKButton, 0, Qt::AlignHCenter);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

  // Without a language file the German captions above stay, and Label1 and Label4 remain empty.
  if (LangActive) {
    SetCaptionFromLanguage(Label1, 17106177);
    SetCaptionFromLanguage(Autor, 50660609);
    SetCaptionFromLanguage(OKButton, 262);
    SetTitleFromLanguage(this, 328961);
    Label4->setText(QString::fromStdString(AboutLanguageText()));
  }
  // This must follow the language texts, which may fill these labels, and precede adjustSize, so
  // that an empty label takes no room in the layout.
  Label1->setVisible(!Label1->text().isEmpty());
  Label4->setVisible(!Label4->text().isEmpty());
  adjustSize();
}

// The link reacts to the release of the left button over Label2 and consumes that event; other
// events go on to QDialog.
bool TAboutBox::eventFilter(QObject *watched, QEvent *event) {
  if (watched == Label2 && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
    // StrictMode makes a malformed address an invalid QUrl instead of letting Qt correct it.
    RunGuarded([] { OpenUrl(QUrl(QString::fromStdString(AuthorMailUrl()), QUrl::StrictMode)); });
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void ShowAboutBox() {
  auto *box = new TAboutBox(MainForm());
  CentreOnScreen(box);
  box->exec();
}

void OpenShortGuide() {
  OpenUrl(QUrl(QString::fromStdString(ShortGuideUrl()), QUrl::StrictMode));
}

} // namespace quenlith
