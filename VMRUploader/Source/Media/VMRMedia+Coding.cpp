// The media item in the library's keyed archive.

#include "VMRMedia.h"

namespace {

const bool gRegistered = [] {
    VMRMedia::registerForArchiving();
    return true;
}();

} // namespace

void VMRMedia::registerForArchiving()
{
    KeyedArchiver::registerClass<VMRMedia>(QStringLiteral("VMRMedia"));
}

void VMRMedia::encodeWithCoder(KeyedArchiver& coder) const
{
    (void)gRegistered;
    std::lock_guard lock(lock_);
    coder.encodeBool(published_, QStringLiteral("published"));
    coder.encodeBool(live_, QStringLiteral("live"));
    coder.encodeString(publishedURL_.toString(), QStringLiteral("url"));
    coder.encodeString(alias_ ? alias_->lastKnownPath() : QString(), QStringLiteral("path"));
    coder.encodeString(title_, QStringLiteral("title"));
    coder.encodeVariant(published_ ? QVariant(mediaKey_) : QVariant(), QStringLiteral("mediaKey"));
    coder.encodeString(movieDescription_, QStringLiteral("movieDescription"));
    coder.encodeInt32(qint32(oid_.load()), QStringLiteral("oid"));
    coder.encodeString(savedPath_, QStringLiteral("savedPath"));
    if (uploadDate_)
        coder.encodeVariant(*uploadDate_, QStringLiteral("uploadDate"));
    if (alias_)
        coder.encodeBytes(alias_->archive(), QStringLiteral("aliasData"));
    coder.encodeString(objectName_, QStringLiteral("objectName"));
    coder.encodeInt32(qint32(version_.load()), QStringLiteral("version"));
    coder.encodeBool(locked_, QStringLiteral("locked"));
    coder.encodeBool(hidden_, QStringLiteral("hidden"));
    coder.encodeBool(encodeToH264_, QStringLiteral("encodeOriginalToH264"));
    coder.encodeBool(encodeToiPad_, QStringLiteral("encodeOriginalToiPad"));
    coder.encodeBool(encodeToiPhone_, QStringLiteral("encodeOriginalToiPhone"));
    coder.encodeVariant(dateObjectCreated_, QStringLiteral("objectCreationDate"));
    coder.encodeVariant(movieMetadata_, QStringLiteral("movieMetadata"));
}

VMRMedia::VMRMedia(KeyedUnarchiver& coder)
    : VMRMedia()
{
    performMetadataSync_ = false;
    oid_ = quint32(coder.decodeInt32(QStringLiteral("oid")));
    title_ = coder.decodeString(QStringLiteral("title"));
    movieDescription_ = coder.decodeString(QStringLiteral("movieDescription"));
    alias_ = FileAlias::fromArchive(coder.decodeBytes(QStringLiteral("aliasData")));
    objectName_ = coder.decodeString(QStringLiteral("objectName"));
    mediaKey_ = coder.decodeString(QStringLiteral("mediaKey"));
    savedPath_ = coder.decodeString(QStringLiteral("savedPath"));
    encodeToH264_ = coder.decodeBool(QStringLiteral("encodeOriginalToH264"));
    encodeToiPad_ = coder.decodeBool(QStringLiteral("encodeOriginalToiPad"));
    encodeToiPhone_ = coder.decodeBool(QStringLiteral("encodeOriginalToiPhone"));
    movieMetadata_ = coder.decodeVariant(QStringLiteral("movieMetadata")).toMap();
    const QDateTime created = coder.decodeVariant(QStringLiteral("objectCreationDate")).toDateTime();
    dateObjectCreated_ = created.isValid() ? created : QDateTime::currentDateTime();
    locked_ = coder.decodeBool(QStringLiteral("locked"));
    hidden_ = coder.decodeBool(QStringLiteral("hidden"));
    const QDateTime uploaded = coder.decodeVariant(QStringLiteral("uploadDate")).toDateTime();
    if (uploaded.isValid())
        uploadDate_ = uploaded;
    published_ = coder.decodeBool(QStringLiteral("published"));
    live_ = coder.decodeBool(QStringLiteral("live"));
    // An item is marked published as soon as the server gives it a key, and live once the server
    // has taken its finished upload: one stored between the two is a publish that was cut off
    // (the program ended mid-upload). It comes back as never published, so that the library, its
    // Info and its toolbar all offer to publish it again.
    if (published_ && !live_ && coder.containsValueForKey(QStringLiteral("live"))) {
        published_ = false;
        mediaKey_.clear();
        uploadDate_.reset();
    }
    if (published_)
        publishedURL_ = QUrl(coder.decodeString(QStringLiteral("url")));
    version_ = quint32(coder.decodeInt32(QStringLiteral("version")));
    performMetadataSync_ = true;
}

void VMRMedia::awakeAfterDecoding()
{
    if (movieMetadata().isEmpty())
        resolveMovieMetadata();
}

std::shared_ptr<VMRMedia> VMRMedia::copy() const
{
    // The archive needs a shared owner of the item; a temporary one that owns nothing will do.
    const CodingPtr self(std::shared_ptr<Coding>{}, const_cast<Coding*>(static_cast<const Coding*>(this)));
    return KeyedUnarchiver::unarchivedObjectOfClass<VMRMedia>(KeyedArchiver::archivedDataWithRootObject(self), {QStringLiteral("VMRMedia")});
}
