#pragma once
// The encoder's three export types and the short names used inside encoded file names.

#include <QString>

class VideoConversion {
public:
    enum : int { kTypeH264 = 0, kTypeIPod = 1, kTypeIPad = 2 };

    // "ipod" for 1, "ipad" for 2, "h264" for every other value.
    static QString nameForType(int type);
    // 1 for "ipod", 2 for "ipad", 0 for anything else; case-sensitive.
    static int typeForName(const QString& name);
};
