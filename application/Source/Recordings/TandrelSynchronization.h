#pragma once
// Keeping the recordings list and the hosting library's media items in step: what the
// recordings controller asks of the hosting bridge, and the calls the hosting library makes
// back when its media items change. Main thread.

#include <QList>
#include <QString>

#include <memory>

class HostedMediaService;
class UndoManager;

// The hosting library tells its synchronisation delegate about its media items.
class VMRMediaSyncNotifications {
public:
    virtual ~VMRMediaSyncNotifications() = default;
    virtual void mediaHasBeenAdded(const std::shared_ptr<HostedMediaService>& media, bool duringUndoRedo) = 0;
    // False refuses the removal.
    virtual bool mediaWillBeRemoved(const std::shared_ptr<HostedMediaService>& media) = 0;
    virtual void mediaHasBeenRemoved(const std::shared_ptr<HostedMediaService>& media) = 0;
};

// The synchronisation calls of the bridge to the hosting library. Calls do nothing where the
// hosting library is not there; the creators then answer none.
class MediaSyncBridge {
public:
    virtual ~MediaSyncBridge() = default;
    virtual void setMediaSyncDelegate(VMRMediaSyncNotifications* delegate) = 0;
    // None takes the undo manager away.
    virtual void setUndoManager(UndoManager* undo) = 0;
    virtual std::shared_ptr<HostedMediaService> newMediaObject(const QString& moviePath, const QString& title) = 0;
    virtual std::shared_ptr<HostedMediaService> newMediaObject(const QString& moviePath) = 0;
    // Every unpublished media item that is not one of keep goes.
    virtual void removeUnpublishedMediaNotMatching(const QList<std::shared_ptr<HostedMediaService>>& keep) = 0;
    virtual void unpublishMediaObject(const std::shared_ptr<HostedMediaService>& media) = 0;
};
