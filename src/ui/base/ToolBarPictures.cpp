/*
 * Paints the tool bar's pictures with QPainter calls. ToolBarPicture makes a cleared image, opens
 * a painter on it and hands it to Draw, which paints one picture per switch case in coordinates
 * from 0 to 24. Arrow and Landscape are the parts that several cases share; both leave the
 * painter's pen and brush changed, so a case that goes on drawing afterwards sets what it needs.
 * Nothing is cached: a second call paints the picture again.
 */
#include "ui/base/ToolBarPictures.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {

const QColor Ink(40, 40, 40);
const QColor Paper(250, 250, 245);
const QColor Sky(70, 120, 200);

void Arrow(QPainter &p, QPointF from, QPointF to, const QColor &colour) {
  p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(from, to);
  // Unit vector along the line; the lower bound of 1 keeps two equal points from dividing by zero.
  // With n, the same vector turned by 90 degrees, it spans the head: for (5,11) to (5,16) the tip
  // is (5,18) and the base runs from (1,12) to (9,12).
  const QPointF d = (to - from) / std::max(1.0, std::hypot(to.x() - from.x(), to.y() - from.y()));
  const QPointF n(-d.y(), d.x());
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawPolygon(QPolygonF({to + d * 2, to - d * 4 + n * 4, to - d * 4 - n * 4}));
}

// A small landscape picture (sky, mountain) in the rectangle, drawn mirrored or turned.
void Landscape(QPainter &p, const QRectF &r) {
  p.setPen(QPen(Ink, 1));
  p.setBrush(Paper);
  p.drawRect(r);
  p.setPen(Qt::NoPen);
  p.setBrush(Sky);
  // The peak sits at 35% of the width and the disc at the right edge, so a mirrored or turned copy
  // looks different.
  p.drawPolygon(QPolygonF({QPointF(r.left() + 1, r.bottom()), QPointF(r.left() + r.width() * 0.35, r.top() + 2),
                           QPointF(r.right() - 1, r.bottom())}));
  p.setBrush(QColor(230, 180, 40));
  p.drawEllipse(QPointF(r.right() - 3, r.top() + 3), 2, 2);
}

void Draw(QPainter &p, TToolPicture picture) {
  p.setRenderHint(QPainter::Antialiasing);
  switch (picture) {
  case TToolPicture::Open:
    p.setPen(QPen(QColor(150, 110, 20), 1));
    p.setBrush(QColor(240, 200, 80));
    p.drawPolygon(
        QPolygonF({QPointF(2, 6), QPointF(9, 6), QPointF(11, 8), QPointF(21, 8), QPointF(21, 20), QPointF(2, 20)}));
    p.setBrush(QColor(255, 225, 120));
    p.drawPolygon(QPolygonF({QPointF(5, 11), QPointF(23, 11), QPointF(20, 20), QPointF(2, 20)}));
    break;
  case TToolPicture::Save:
    p.setPen(QPen(QColor(20, 40, 90), 1));
    p.setBrush(QColor(60, 90, 170));
    p.drawRoundedRect(QRectF(3, 3, 18, 18), 2, 2);
    p.setBrush(Paper);
    p.drawRect(QRectF(6, 3.5, 12, 7));
    p.setBrush(QColor(180, 180, 190));
    p.drawRect(QRectF(7, 14, 10, 7));
    break;
  case TToolPicture::Mirror:
    Landscape(p, QRectF(2.5, 5.5, 8, 13));
    p.save();
    // Together with the scale this maps x to 24 - x: the rectangle from 2.5 to 10.5 lands on 13.5
    // to 21.5, symmetric to the dashed line at 12.
    p.translate(24, 0);
    p.scale(-1, 1);
    Landscape(p, QRectF(2.5, 5.5, 8, 13));
    p.restore();
    p.setPen(QPen(Qt::red, 1, Qt::DashLine));
    p.drawLine(QPointF(12, 2), QPointF(12, 22));
    break;
  case TToolPicture::UpsideDown:
    p.save();
    p.translate(0, 24);
    p.scale(1, -1);
    Landscape(p, QRectF(3.5, 3.5, 17, 17));
    p.restore();
    break;
  case TToolPicture::RotateRight: {
    Landscape(p, QRectF(7.5, 7.5, 13, 13));
    QPainterPath arc;
    // Without this move the path would start at (0,0) and arcTo would add a line from there. The
    // negative sweep runs clockwise, from 180 to 70 degrees.
    arc.arcMoveTo(QRectF(2, 2, 16, 16), 180);
    arc.arcTo(QRectF(2, 2, 16, 16), 180, -110);
    p.setPen(QPen(QColor(20, 130, 40), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(arc);
    Arrow(p, arc.pointAtPercent(0.9), arc.pointAtPercent(1.0) + QPointF(1, 1), QColor(20, 130, 40));
    break;
  }
  case TToolPicture::Invert:
    p.setPen(QPen(Ink, 1));
    p.setBrush(Paper);
    p.drawEllipse(QRectF(3, 3, 18, 18));
    p.setBrush(Ink);
    // Angles are in sixteenths of a degree, counter-clockwise from three o'clock: from the top
    // through 180 degrees fills the left half.
    p.drawPie(QRectF(3, 3, 18, 18), 90 * 16, 180 * 16);
    break;
  case TToolPicture::Copy:
    Landscape(p, QRectF(2.5, 2.5, 12, 12));
    Landscape(p, QRectF(9.5, 9.5, 12, 12));
    break;
  case TToolPicture::Crop:
    Landscape(p, QRectF(6.5, 6.5, 11, 11));
    p.setPen(QPen(Ink, 2));
    p.drawPolyline(QPolygonF({QPointF(5, 1), QPointF(5, 19), QPointF(23, 19)}));
    p.drawPolyline(QPolygonF({QPointF(1, 5), QPointF(19, 5), QPointF(19, 23)}));
    break;
  case TToolPicture::Centroid:
    p.setPen(QPen(Ink, 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(12, 12), 9, 9);
    p.drawEllipse(QPointF(12, 12), 5, 5);
    p.setBrush(Qt::red);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(12, 12), 2, 2);
    break;
  case TToolPicture::CrossCorrelation:
    p.setPen(QPen(QColor(200, 30, 30), 2));
    p.drawLine(QPointF(4, 9), QPointF(14, 9));
    p.drawLine(QPointF(9, 4), QPointF(9, 14));
    p.setPen(QPen(Sky, 2));
    p.drawLine(QPointF(10, 15), QPointF(20, 15));
    p.drawLine(QPointF(15, 10), QPointF(15, 20));
    break;
  case TToolPicture::Histogram: {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 60, 60));
    const int heights[] = {3, 6, 11, 17, 14, 9, 6, 4, 2};
    // Bars stand on y = 21 and are 2 wide at a pitch of 2.2; the last one ends at x = 21.6. The
    // limit must match the number of heights.
    for (int i = 0; i < 9; ++i)
      p.drawRect(QRectF(2 + 2.2 * i, 21 - heights[i], 2, heights[i]));
    p.setPen(QPen(Ink, 1));
    p.drawLine(QPointF(1, 21.5), QPointF(23, 21.5));
    break;
  }
  case TToolPicture::FitsHeader:
    p.setPen(QPen(Ink, 1));
    p.setBrush(Paper);
    p.drawRect(QRectF(4.5, 1.5, 15, 21));
    p.setPen(QPen(Sky, 1));
    for (int y = 5; y <= 19; y += 3)
      p.drawLine(QPointF(7, y + 0.5), QPointF(y % 2 ? 17 : 14, y + 0.5));
    break;
  case TToolPicture::InfoPanel:
    p.setPen(Qt::NoPen);
    p.setBrush(Sky);
    p.drawEllipse(QRectF(2, 2, 20, 20));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(12, 7), 1.7, 1.7);
    p.drawRoundedRect(QRectF(10.5, 10, 3, 8), 1, 1);
    break;
  case TToolPicture::Exit:
    p.setPen(QPen(QColor(190, 30, 30), 2.5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // From 120 degrees over 300 to 420, that is 60: the gap is centred on the top, where the
    // upright stroke passes.
    p.drawArc(QRectF(4, 5, 16, 16), 120 * 16, 300 * 16);
    p.drawLine(QPointF(12, 2.5), QPointF(12, 11));
    break;
  case TToolPicture::Undo: {
    QPainterPath arc;
    arc.arcMoveTo(QRectF(5, 5, 14, 14), 0);
    arc.arcTo(QRectF(5, 5, 14, 14), 0, 180);
    p.setPen(QPen(QColor(30, 90, 180), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(arc);
    Arrow(p, QPointF(5, 11), QPointF(5, 16), QColor(30, 90, 180));
    break;
  }
  }
}

} // namespace

QImage ToolBarPicture(TToolPicture picture) {
  QImage image(ToolPictureSize, ToolPictureSize, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels.
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is converted.
    QPainter p(&image);
    Draw(p, picture);
  }
  return image.convertToFormat(QImage::Format_ARGB32);
}

} // namespace quenlith
