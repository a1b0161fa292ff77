// TForm5: the border dialog "Rand hinzufügen".
#include "ui/processing/BorderDialog.h"

#include "core/NumberText.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "processing/Borders.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <charconv>

namespace quenlith {

// Asks for four margins and a pixel value and has AddBorderToCopy build a bordered copy of the
// image in BorderSlot. The Ok button parses the fields, does nothing on unusable input, and on
// success shows the new image and closes the dialog. BorderSlot must be above 0 by then; its
// starting value -1 makes Ok return without effect.
int BorderSlot = -1;

namespace {

// Text id of the menu item "Rand hin&zufügen" ([2.1]).
constexpr std::uint32_t CaptionTextId = 131585;

// A margin as typed: an integer 0..14999, else -1.
int Margin(const QString &text) {
  const std::string s = text.trimmed().toStdString();
  int v = -1;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first foreign character, so comparing end with the text's end rejects
  // "12px" and "3.5"; a number too large for int is reported in ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v < 0 || v > MaxBorderMargin)
    return -1;
  return v;
}

} // namespace

TForm5::TForm5(QWidget *parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Rand hinzufügen"));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  auto *grid = new QGridLayout(this);
  static const char *const Captions[6] = {"", "Oben", "Unten", "Links", "Rechts", "Pixelwert"};
  // Index 0 stays null so that the indexes match the object names Edit1 to Edit5; the grid row is
  // therefore i - 1.
  for (int i = 1; i <= 5; ++i) {
    Label[i] = new QLabel(QString::fromUtf8(Captions[i]), this);
    Edit[i] = new QLineEdit(QStringLiteral("0"), this);
    Edit[i]->setObjectName(QStringLiteral("Edit%1").arg(i));
    grid->addWidget(Label[i], i - 1, 0);
    grid->addWidget(Edit[i], i - 1, 1);
    if (i <= 4)
      grid->addWidget(new QLabel(QStringLiteral("Pixel"), this), i - 1, 2);
  }
  Button1 = new QPushButton(QStringLiteral("&Ok"), this);
  Button2 = new QPushButton(QStringLiteral("&Abbruch"), this);
  grid->addWidget(Button1, 5, 0);
  grid->addWidget(Button2, 5, 1);
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, &QWidget::close);
}

void TForm5::showEvent(QShowEvent *event) {
  // Button1Click passes this title on to AddBorderToCopy, so it is set before the user can click.
  SetTitleFromLanguage(this, CaptionTextId);
  QDialog::showEvent(event);
}

void TForm5::Button1Click() {
  TBorderParams params;
  int *margins[4] = {&params.Top, &params.Bottom, &params.Left, &params.Right};
  // The pointers follow the order of Edit[1] to Edit[4]. One bad field ends the click with the
  // dialog still open for correction.
  for (int i = 0; i < 4; ++i)
    if ((*margins[i] = Margin(Edit[i + 1]->text())) < 0)
      return;
  params.ValueText = Edit[5]->text().toStdString();
  params.Value = static_cast<float>(StrToFloatAnySep(params.ValueText));
  if (params.Top + params.Bottom + params.Left + params.Right == 0 || BorderSlot <= 0)
    return;
  if (TMDIChild *window = SlotWindow(BorderSlot))
    window->raise();
  const std::string labels[5] = {Label[1]->text().toStdString(), Label[2]->text().toStdString(),
                                 Label[3]->text().toStdString(), Label[4]->text().toStdString(),
                                 Label[5]->text().toStdString()};
  int result = -1;
  if (!AddBorderToCopy(BorderSlot, params, CaptionWithoutAmpersand(windowTitle()).toStdString(), labels, result))
    return;
  ShowImageWindow(result);
  // Reached only after a border was made; a failed call returns above and leaves both slot numbers
  // and the dialog as they were.
  SourceSlot = ResultSlot = -1;
  close();
}

void RegisterBorderDialog() {
  RegisterToolForm(
      5, [] { return static_cast<QWidget *>(new TForm5(MainForm())); }, false);
}

} // namespace quenlith
