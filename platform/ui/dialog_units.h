// Dialog units: templates place controls in units of the dialog font, a
// quarter of its average character width across and an eighth of its height
// down, so a layout keeps its proportions with whatever font is at hand.
#pragma once

#include <QFont>
#include <QRect>

struct DialogBaseUnits {
  int cx;  // average width of the 52 letters, in pixels
  int cy;  // font height, in pixels
};

// a * b / c rounded to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c);

// The sans-serif font that stands for a template's font at its point size.
QFont DialogFont(int pointSize = 8);

DialogBaseUnits BaseUnitsFor(const QFont& font);

// x = du * cx / 4, y = du * cy / 8; width and height alike.
QRect DialogToPixels(const QRect& dialogUnits, DialogBaseUnits units);
