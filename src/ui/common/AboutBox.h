#pragma once
// TAboutBox "Info": the program's name, version and author with a mail link; created
// anew for each showing (modal) and freed when closed.
#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;
class QUrl;

namespace quenlith {

class TAboutBox : public QDialog {
  Q_OBJECT
public:
  explicit TAboutBox(QWidget *parent = nullptr);

  QLabel *ProductName = nullptr;
  QLabel *Version = nullptr;
  QLabel *Autor = nullptr;  // "Autor:"
  QLabel *Label1 = nullptr; // teal
  QLabel *Label2 = nullptr; // the author's mail address: a link
  QLabel *Label4 = nullptr; // the language file
  QPushButton *OKButton = nullptr;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
};

// How the shell opens a web page or a new mail: QDesktopServices unless a test installs a
// recorder. Returns whether it could be opened.
using TUrlOpener = std::function<bool(const QUrl &url)>;
TUrlOpener &UrlOpener();
bool OpenUrl(const QUrl &url);

// "Inf&o": the about box, modal.
void ShowAboutBox();
// "&Kurzanleitung im Web": the short guide in the default browser.
void OpenShortGuide();

} // namespace quenlith
