#include "platform/ui/dialog_units.h"

#include <QFontMetrics>
#include <cstdlib>

int MulDiv(int a, int b, int c) {
  // A zero divisor returns -1 rather than dividing.
  if (c == 0) return -1;
  long long product = static_cast<long long>(a) * b;
  // The magnitude is rounded and the sign restored afterwards, so halves go away from zero:
  // MulDiv(3, 1, 2) is 2 and MulDiv(-3, 1, 2) is -2.
  long long half = std::llabs(static_cast<long long>(c)) / 2;
  bool negative = (product < 0) != (c < 0);
  long long magnitude = (std::llabs(product) + half) / std::llabs(static_cast<long long>(c));
  return static_cast<int>(negative ? -magnitude : magnitude);
}

QFont DialogFont(int pointSize) {
  QFont font(QStringLiteral("Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  // A point size of zero or less falls back to 8.
  font.setPointSize(pointSize > 0 ? pointSize : 8);
  return font;
}

DialogBaseUnits BaseUnitsFor(const QFont& font) {
  QFontMetrics metrics(font);
  const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  int width = metrics.horizontalAdvance(letters);
  // The average letter width, rounded: 370 pixels across the 52 letters gives 7.
  return {MulDiv(width, 1, 52), metrics.height()};
}

QRect DialogToPixels(const QRect& du, DialogBaseUnits units) {
  return QRect(MulDiv(du.x(), units.cx, 4), MulDiv(du.y(), units.cy, 8), MulDiv(du.width(), units.cx, 4),
               MulDiv(du.height(), units.cy, 8));
}
