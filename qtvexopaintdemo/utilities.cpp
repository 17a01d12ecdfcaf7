/*
 * Small helpers the canvas uses to turn mouse buttons into colour-table indexes and look colours
 * up.
 */
#include "utilities.h"

int buttonIndex(int buttons)
{
    const unsigned int bits = static_cast<unsigned int>(buttons);
    // The scan runs from the top down, so the highest held button wins.
    for (int bit = 31; bit >= 0; --bit) {
        if (bits & (1u << bit))
            return bit;
    }
    return 0;
}

QColor retrieveColor(const QList<QColor> &colors, int index)
{
    if (index >= 0 && index < colors.size())
        return colors.at(index);
    return QColor(0, 0, 0);
}

int max(int a, int b)
{
    return a > b ? a : b;
}
