#ifndef UTILITIES_H
#define UTILITIES_H

#include <QColor>
#include <QList>

// Index of the highest set bit of a mouse-button value (left 0, right 1,
// middle 2, back 3, forward 4); 0 when no bit is set.
int buttonIndex(int buttons);

// The colour at the index, or opaque black when the index is outside the list.
QColor retrieveColor(const QList<QColor> &colors, int index);

int max(int a, int b);

#endif // UTILITIES_H
