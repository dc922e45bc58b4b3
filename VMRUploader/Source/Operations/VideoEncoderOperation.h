#pragma once
// Has the QuickTime worker encode a media item's movie into one variant, in the item's folder of
// the encoded-variant cache ($XDG_CACHE_HOME/<application>/<oid>/<movie name>.<variant extension>).
// The worker writes a temporary file that takes the final name only after a complete encode, so a
// cached file is always whole; a cached file newer than the movie is reused.

#include "MediaServerOperation.h"
#include "VMROperationBase.h"
#include "VideoConversion.h"

#include <QStringList>

class VMRReliableQTProcessOperations;

class VideoEncoderOperation : public MediaServerOperation, public OperationProgress {
public:
    static std::shared_ptr<VideoEncoderOperation> encoderFor(std::shared_ptr<VMRMedia> media, int variant);
    QString className() const override { return QStringLiteral("VideoEncoderOperation"); }
    // Throws "VMRMedia" when the movie file is gone.
    void operationStarted() override;
    int operationState() const override;
    void vmrMediaOperation() override;
    // True when the encoded file is missing or not newer than the movie.
    bool isCachedFileOld() const;
    // The worker's progress; false once this operation is cancelled, which stops the job.
    bool operation(VMROperationBase& operation, float progress) override;

    // Null when the user has no caches folder.
    static QString destFolderUsingName(const QString& name);
    QString destFolder() const;
    QString fullPathForVariant(int variant) const;
    QString filenameVariant(int variant) const;
    void removeVariant(int variant) const;
    void removeCachedFiles() const;
    int type() const { return type_; }
    void setType(int type) { type_ = type; }

    static bool extensionListContainsType(const QStringList& list, int variant);
    static int bestExtensionFromList(const QStringList& list);
    // "h264.mov", "ipod.m4v", "ipad.m4v"
    static QString fullExtensionForVariant(int variant);
    static QString filenameVariantAndFilePath(int variant, const QString& moviePath);
    // Throws "CannotDeriveType" / "CannotDeriveType2" for a path without (second) extension.
    static int typeForFilePath(const QString& path);
    // Empty when the file fits one storage upload, else the message that refuses it.
    static QString encodedSizeProblem(const QString& path);

    // The worker client the encoders and metadata reads use (the default client unless set).
    static std::shared_ptr<VMRReliableQTProcessOperations> workerClient();
    static void setWorkerClient(std::shared_ptr<VMRReliableQTProcessOperations> client);
    // The client set, else nothing (no default client is made).
    static std::shared_ptr<VMRReliableQTProcessOperations> existingWorkerClient();

private:
    std::atomic<int> type_{VideoConversion::kTypeH264};
};
