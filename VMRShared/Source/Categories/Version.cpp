/*
 * Builds version values from dotted text or from a bundle's property list, and prints them back.
 * The bundle path ends in the text parser, so a missing version key arrives there as null text and
 * yields nothing.
 */
#include "Version.h"

#include "Log.h"
#include "PropertyList.h"

#include <QFileInfo>
#include <QStringList>

namespace {

int leadingInt(const QString& s)
{
    qsizetype n = 0;
    // Only ASCII digits count, although isDigit accepts other scripts. "6b2" gives 6, and a part
    // with no leading digit gives 0.
    while (n < s.size() && s.at(n).isDigit() && s.at(n).unicode() < 128)
        ++n;
    return s.left(n).toInt();
}

} // namespace

std::optional<Version> Version::initWithVersionString(const QString& text)
{
    if (text.isNull()) {
        vmr_consoleMessage(stringWithFormat("Couldn't build version string from %@. Didn't contain any . chars", text));
        return std::nullopt;
    }
    // Empty but non-null text splits into one empty part and so becomes 0.0.0.
    const QStringList parts = text.split(QLatin1Char('.'));
    Version v;
    if (parts.size() > 0)
        v.major_ = leadingInt(parts.at(0));
    if (parts.size() > 1)
        v.minor_ = leadingInt(parts.at(1));
    if (parts.size() > 2)
        v.build_ = leadingInt(parts.at(2));
    return v;
}

std::optional<Version> Version::initWithBundlePath(const QString& bundlePath)
{
    const QString plist = stringWithFormat("%@/Contents/Info.plist", bundlePath);
    if (!QFileInfo(plist).isFile()) {
        vmr_consoleMessage(stringWithFormat("No bundle at path %@", bundlePath));
        return std::nullopt;
    }
    const QVariant info = PropertyList::readFile(plist);
    return initWithVersionString(info.toMap().value(QStringLiteral("CFBundleShortVersionString")).toString());
}

QString Version::description() const
{
    return stringWithFormat("%d.%d.%d", major_, minor_, build_);
}
