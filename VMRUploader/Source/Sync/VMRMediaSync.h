#pragma once
// Merges the server's list of the account's media into the local library: matches records to
// items by server number and media key, copies the server's state onto matched items, lets the
// newer metadata version win, adds items for live objects the library lacks and resets idle items
// the server no longer knows. Only items that are idle or synchronising are changed. Runs on the
// shared queue (SyncOperation).

#include <QList>
#include <QVariantMap>

#include <memory>

class VMRMedia;
class VMRMediaFactory;
class VMRUploader;

// The library controller, as the synchronisation sees it.
class VMRMediaSyncSource {
public:
    virtual ~VMRMediaSyncSource() = default;
    virtual QList<std::shared_ptr<VMRMedia>> mediaArrayForSync() = 0;
    virtual void synchronizationStarting() {}
    virtual void synchronizationCompleted() {}
};

class VMRMediaSync {
public:
    // Throws "VMRMediaSync" for a record without "oid".
    std::shared_ptr<VMRMedia> findItem(const QVariantMap& record, const QList<std::shared_ptr<VMRMedia>>& items);
    void syncServerValues(const QVariantMap& record, VMRMedia& media);
    void syncMetadataFromServer(const QVariantMap& record, VMRMedia& media);
    // Throws "VMRMediaSync" when the server's list could not be read or holds a record without
    // "oid"; nothing is changed then.
    void syncMediaObjectsWithServer(VMRMediaSyncSource& source, VMRUploader& uploader, VMRMediaFactory* factory);
};
