/*
 * Merges the server's list of media into the local items. syncMediaObjectsWithServer fetches and
 * checks the list, pairs each record with an item through findItem, copies the server-owned values
 * and then lets the version numbers decide which side's metadata wins. Records without a local
 * item become new items when they are live and a factory is given; local items without a record
 * are told so at the end. Writes to an item from a record happen under a SyncOff guard, so they
 * are not sent back.
 */
#include "VMRMediaSync.h"

#include "Format.h"
#include "Log.h"
#include "VMRMedia.h"
#include "VMRMediaFactory.h"
#include "VMRUploader.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

// Metadata sync off for the life of the guard, so that nothing copied from the server is sent back.
class SyncOff {
public:
    // The earlier setting is remembered rather than assumed to be on, so guards can nest: an inner
    // one saves false, restores false, and only the outer one brings back the original value.
    explicit SyncOff(VMRMedia& m) : media_(m), was_(m.performMetadataSync()) { media_.setPerformMetadataSync(false); }
    ~SyncOff() { media_.setPerformMetadataSync(was_); }

private:
    VMRMedia& media_;
    bool was_;
};

QString recordText(const QVariantMap& record)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(record)).toJson(QJsonDocument::Compact));
}

QVariantMap metadataOf(const QVariantMap& record)
{
    // A record without metadata gives an empty map, so later look-ups yield an empty text, false
    // or 0 instead of failing.
    return record.value(QStringLiteral("metadata")).toMap();
}

void syncDateAndHidden(const QVariantMap& record, VMRMedia& media)
{
    const QVariantMap md = metadataOf(record);
    const auto date = VMRMedia::dateFromDescription(md.value(QStringLiteral("uploadDate")).toString());
    // A missing or unreadable upload date becomes the current time.
    media.setUploadDateThreadSafe(date ? *date : QDateTime::currentDateTime());
    media.setHidden(md.value(QStringLiteral("hidden")).toBool());
}

// Called for the whole list before the merge, and again in findItem, which can also be called by
// itself.
void requireOID(const QVariantMap& record)
{
    if (!record.contains(QStringLiteral("oid")))
        throw VMRException(QStringLiteral("VMRMediaSync"),
                           stringWithFormat("The item %@ doesn't contain a oid field. Cant do the match", recordText(record)));
}

} // namespace

std::shared_ptr<VMRMedia> VMRMediaSync::findItem(const QVariantMap& record, const QList<std::shared_ptr<VMRMedia>>& items)
{
    requireOID(record);
    const quint32 oid = quint32(record.value(QStringLiteral("oid")).toULongLong());
    const QString key = record.value(QStringLiteral("key")).toString();
    for (const auto& item : items) {
        // An OID of 0 counts as not set and does not match. Each item is tested by OID and then by
        // key before the next is looked at, so list order counts: for a record with OID 7 and key
        // "a", an earlier item with key "a" is chosen over a later one with OID 7. A match brings
        // the item's other identifier into line with the record.
        if (item->oid() != 0 && item->oid() == oid) {
            item->setMediaKey(key);
            return item;
        }
        if (!key.isEmpty() && item->mediaKeyStored() == key) {
            item->updateOID(oid);
            return item;
        }
    }
    VMR_LOG_INFO(Uploader, "Couldn't find server item \"%@\" with OID %@ int list of movies", key, record.value(QStringLiteral("oid")).toString());
    QStringList local;
    for (const auto& item : items)
        local.append(item->shortDescription());
    VMR_LOG_ERROR(Uploader, "Local list of movies %@", local.join(QStringLiteral(", ")));
    return nullptr;
}

void VMRMediaSync::syncServerValues(const QVariantMap& record, VMRMedia& media)
{
    SyncOff off(media);
    media.setMostRecentServerInfo(record);
    // A missing field reads as 0, so such a record sets the item to neither live nor published.
    const bool live = record.value(QStringLiteral("live")).toLongLong() != 0;
    media.setPublishedThreadSafe(live);
    media.setLiveThreadSafe(live);
    const QString name = record.value(QStringLiteral("name")).toString();
    media.setObjectName(name);
    if (record.contains(QStringLiteral("oid")))
        media.updateOID(quint32(record.value(QStringLiteral("oid")).toULongLong()));
    syncDateAndHidden(record, media);
    // The object name stands in for a missing title only: a title the user gave is kept (the
    // versions decide whose metadata wins).
    if (media.title().isEmpty())
        media.setTitle(name);
    if (record.contains(QStringLiteral("url"))) {
        // A relative or malformed address is only logged, and the item keeps the URL it had.
        const QUrl url(record.value(QStringLiteral("url")).toString(), QUrl::StrictMode);
        if (url.isValid() && !url.isRelative())
            media.setPublishedURL(url);
        else
            VMR_LOG_ERROR(Uploader, "Unable to setup URL. Using url: %@", record.value(QStringLiteral("url")).toString());
    }
}

void VMRMediaSync::syncMetadataFromServer(const QVariantMap& record, VMRMedia& media)
{
    SyncOff off(media);
    syncDateAndHidden(record, media);
    const QVariantMap md = metadataOf(record);
    // Unlike syncServerValues, this replaces an existing title, so it is meant for items whose
    // metadata the server has won.
    media.setTitle(md.value(QStringLiteral("title")).toString());
    media.setMovieDescription(md.value(QStringLiteral("description")).toString());
    // Taking over the version as well makes both sides equal: an item at 3 that meets a server
    // version of 5 ends at 5 and counts as up to date next time.
    media.setVersion(quint32(md.value(QStringLiteral("version")).toULongLong()));
}

void VMRMediaSync::syncMediaObjectsWithServer(VMRMediaSyncSource& source, VMRUploader& uploader, VMRMediaFactory* factory)
{
    const QList<std::shared_ptr<VMRMedia>> items = source.mediaArrayForSync();
    // Clears what an earlier request left behind, so that the test below sees only the outcome of
    // list().
    uploader.setError({});
    const QVariantMap reply = uploader.list();
    // Without the server's list there is nothing to merge: every item stays as it is.
    const QVariant objects = reply.value(QStringLiteral("objects"));
    // The type is checked because a missing "objects" would otherwise turn into an empty list, and
    // every item free to synchronise would then be reported as unknown to the server. A real empty
    // list does pass.
    if (!uploader.error().isNull() || reply.contains(QStringLiteral("error")) || objects.metaType() != QMetaType::fromType<QVariantList>()) {
        QString why = uploader.error().isNull() ? reply.value(QStringLiteral("description")).toString() : uploader.error().localizedDescription();
        if (why.isEmpty())
            why = reply.contains(QStringLiteral("error")) ? reply.value(QStringLiteral("error")).toString() : QStringLiteral("no list of objects");
        throw VMRException(QStringLiteral("VMRMediaSync"), stringWithFormat("The server's list of media could not be read: %@", why));
    }
    const QString s3host = reply.value(QStringLiteral("s3host")).toString();
    if (s3host.isEmpty())
        VMR_LOG_ERROR(Uploader, "Warning: server didn't return an s3host - downloads will fail");

    // A record that cannot be matched fails the whole list before anything is merged.
    const QVariantList records = objects.toList();
    for (const QVariant& v : records)
        requireOID(v.toMap());

    QSet<const VMRMedia*> matched;
    QList<QVariantMap> unknown;
    for (const QVariant& v : records) {
        QVariantMap record = v.toMap();
        // Copied into each record because syncServerValues stores the record in the item, and the
        // host is given only once for the whole reply.
        if (!s3host.isEmpty())
            record.insert(QStringLiteral("s3host"), s3host);
        auto item = findItem(record, items);
        if (!item) {
            unknown.append(record);
            continue;
        }
        // Noted before the busy test, so that a busy item which becomes free during the run is not
        // taken for one the server lacks.
        matched.insert(item.get());
        if (!item->canBeSynchronized())
            continue; // busy: left alone
        syncServerValues(record, *item);
        // A missing version counts as 0. With server 3 and item 5 the item is republished, with 5
        // and 3 the server's metadata is copied, and with equal numbers neither happens.
        const quint32 serverVersion = quint32(metadataOf(record).value(QStringLiteral("version")).toULongLong());
        bool republish = false;
        {
            SyncOff off(*item);
            if (serverVersion < item->version()) {
                VMR_LOG_INFO(Uploader, "Object %@ is more up to date than server. Will copy it's state to the server", item->shortDescription());
                republish = true;
            } else if (serverVersion > item->version()) {
                VMR_LOG_INFO(Uploader, "Object %@ is out of date. Will update it from server state.", item->shortDescription());
                syncMetadataFromServer(record, *item);
            } else {
                VMR_LOG_INFO(Uploader, "Media %@ is up to date", item->shortDescription());
            }
        }
        // Done after the guard's scope has closed, so the item has its own metadata sync setting
        // back when it republishes.
        if (republish)
            item->republishMetadata();
    }

    QSet<const VMRMedia*> made;
    if (factory) {
        for (const QVariantMap& record : unknown) {
            // Unknown records that are not live create no local item.
            if (record.value(QStringLiteral("live")).toLongLong() == 0)
                continue;
            auto item = factory->newMediaObject(QString());
            if (!item)
                continue;
            // syncServerValues fills in the OID but not the key, so the key is set here.
            item->setMediaKey(record.value(QStringLiteral("key")).toString());
            syncServerValues(record, *item);
            // Comes second so that the metadata title replaces the object name which
            // syncServerValues put into an empty title.
            syncMetadataFromServer(record, *item);
            item->setPublishedThreadSafe(true);
            made.insert(item.get());
        }
    }
    // Goes through the list taken at the start; the made set covers a factory that returns an
    // object already in it. Busy items are passed over.
    for (const auto& item : items)
        if (!matched.contains(item.get()) && !made.contains(item.get()) && item->canBeSynchronized())
            item->wasNotSyncedWithServer();
    QStringList after;
    for (const auto& item : source.mediaArrayForSync())
        after.append(item->shortDescription());
    VMR_LOG_INFO(Uploader, "Media after sync %@", after.join(QStringLiteral(", ")));
    VMR_LOG_INFO(Uploader, "Media synced up!");
}
