/*
 * Maps export types to their short names and back; the three known types survive the round trip,
 * and unknown input falls back to H.264.
 */
#include "VideoConversion.h"

QString VideoConversion::nameForType(int type)
{
    switch (type) {
    case kTypeIPod:
        return QStringLiteral("ipod");
    case kTypeIPad:
        return QStringLiteral("ipad");
    default:
        return QStringLiteral("h264");
    }
}

int VideoConversion::typeForName(const QString& name)
{
    if (name == QLatin1String("ipod"))
        return kTypeIPod;
    if (name == QLatin1String("ipad"))
        return kTypeIPad;
    return kTypeH264;
}
