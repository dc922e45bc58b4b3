/*
 * Builds labels from a name and a number or from an archive, and writes them back under the same
 * two keys.
 */
#include "ChannelLabel.h"

#include "Format.h"

#include <QCoreApplication>

namespace {
QString localized(const char* text)
{
    return QCoreApplication::translate("Localizable", text);
}

// The initialiser registers the class during static initialisation, so no explicit call is needed;
// the bool exists only to run it.
const bool registered = [] {
    KeyedArchiver::registerClass<ChannelLabel>(QStringLiteral("ChannelLabel"));
    return true;
}();
} // namespace

ChannelLabel::ChannelLabel(const QString& name, uint32_t label) : name_(name), label_(label)
{
}

ChannelLabel::ChannelLabel(KeyedUnarchiver& coder)
    : name_(coder.decodeString(QStringLiteral("name"))), label_(uint32_t(coder.decodeInt32(QStringLiteral("label"))))
{
}

ChannelLabel::Ptr ChannelLabel::mono()
{
    return std::make_shared<ChannelLabel>(localized("Mono"), 42);
}

ChannelLabel::Ptr ChannelLabel::unknown()
{
    return std::make_shared<ChannelLabel>(localized("Unknown"), 0xFFFFFFFFu);
}

ChannelLabel::Ptr ChannelLabel::unused()
{
    return std::make_shared<ChannelLabel>(localized("Unused"), 0);
}

QString ChannelLabel::fullDescription() const
{
    return stringWithFormat("%@ (%d)", name_, int32_t(label_));
}

void ChannelLabel::encodeWithCoder(KeyedArchiver& coder) const
{
    coder.encodeString(name_, QStringLiteral("name"));
    // Stored as a signed number and cast back on decoding, so 0xFFFFFFFF is written as -1 and
    // returns unchanged.
    coder.encodeInt32(int32_t(label_), QStringLiteral("label"));
}
