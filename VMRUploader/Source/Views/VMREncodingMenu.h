#pragma once
// The encoding-variant choices of a library tile: which entry is checked for an item and what
// choosing one sets. An entry's tag is a mask: 1 iPod/iPhone, 2 iPad/AppleTV, 4 high-quality
// H.264. The tile shows them as a menu.

#include <QList>
#include <QString>

class VMRMedia;

class VMREncodingMenu {
public:
    struct Entry {
        QString title;
        int tag = 0; // 0: a separator
        QString toolTip;
    };
    // In menu order, titles and tool tips localized.
    static QList<Entry> entries();
    static int maskFor(const VMRMedia& media);
    // The tag of the checked entry; 0 when no entry matches the item's variants.
    static int checkedTagFor(const VMRMedia& media);
    // A tag of 0 or less changes nothing.
    static void setEncodingUsingMask(VMRMedia& media, int tag);
};
