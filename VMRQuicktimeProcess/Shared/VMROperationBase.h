#pragma once
// The one message of the worker protocol: every request a client sends to the QuickTime worker,
// every reply, and inside the worker the progress and result record of a job. On the wire it is
// a keyed archive (binary property list) rooted at an object of class "VMROperationBase"; both
// the worker and its client library link this class.
//
// Threads: a job writes progress, completion, error and metadata on its own thread while poll
// requests read them on the HTTP server's threads; every field that crosses threads is atomic
// or guarded by the message's own lock, so a reader sees each value whole. The records
// (encodingInfo() and friends) are set before a message is shared and read afterwards.

#include "KeyedArchiver.h"
#include "VMRException.h"

#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>

class VMROperationBase;
using VMROperationPtr = std::shared_ptr<VMROperationBase>;

// A job's progress callback in the client's process; answering false cancels the job.
class OperationProgress {
public:
    virtual ~OperationProgress() = default;
    virtual bool operation(VMROperationBase& operation, float progress) = 0;
};

struct EncodingInfo {
    QString sourceFilename;
    QString destinationFilename; // the output movie, or the output folder of a thumbnail job
    bool flattenOnly = false;
    qint32 type = 0;
};

struct ThumbInfo {
    QSizeF thumbSize;
};

struct PIDRegInfo {
    long pid = 0;
    // The folders the client's application keeps the user's movies in (its movies folder, each
    // recording's folder, a dropped file's folder); the worker accepts paths under those of them
    // that belong to its own user.
    QStringList folders;
};

struct NumOpsInfo {
    long numberOnServer = 0;
    QStringList opNames;
};

struct TestOpInfo {
    bool shouldError = false;
    bool shouldComplete = false;
    bool shouldThrow = false;
    bool shouldCrash = false;
    long timeToLive = 0;
};

// Errors of the protocol.
inline const QString kVMRQuicktimeProcessErrorDomain = QStringLiteral("VMRQuicktimeProcess");
enum : long {
    kVMRQuicktimeProcessUnknownJob = 1,
    kVMRQuicktimeProcessAlreadyRegistered = 4,
    kVMRQuicktimeProcessNotRegistered = 5,
    // A request naming a path outside the folders the client may use; no job was started.
    kVMRQuicktimeProcessPathRefused = 403,
    kVMRQuicktimeProcessInternalError = 500,
};

// The HTTP header that carries the worker's access token with every request.
inline const QByteArray kVMRQuicktimeProcessTokenHeader = QByteArrayLiteral("X-VMR-Token");

// Metadata keys of the metadata job (type 8).
inline const QString kMediaMetadataPoster = QStringLiteral("metadataPoster"); // PNG data
inline const QString kMediaMetadataDuration = QStringLiteral("metadataDuration");
inline const QString kMediaMetadataDimensions = QStringLiteral("metadataDimensions");
inline const QString kMediaMetadataAudio = QStringLiteral("metadataAudio");
inline const QString kMediaMetadataCodec = QStringLiteral("metadataCodec");
inline const QString kMediaMetadataPath = QStringLiteral("metadataPath");
inline const QString kMediaMetadataFrameRate = QStringLiteral("metadataFrameRate");
inline const QString kMediaMetadataSize = QStringLiteral("metadataSize");
inline const QString kMediaMetadataCreation = QStringLiteral("metadataCreation");
inline const QString kMediaMetadataModified = QStringLiteral("metadataModified");

class VMROperationBase : public Coding {
public:
    enum Type : qint32 {
        kNumberOfOperations = 1,
        kReadyToProcessRequests = 2,
        kRegisterWithServer = 3,
        kUnregisterFromServer = 4,
        kAmIRegistered = 5,
        kEncodeVideo = 6,
        kCreateThumbnails = 7,
        kProvideMetadata = 8,
        kMuxAudioTo2ch = 9,
        kCancelOperation = 10,
        kCancelAllOperations = 11,
        kProgressAndCompletion = 12,
        kReturnResult = 13,
        kHTTPServerTesting = qint32(0xDEADBEEF), // -559038737
    };

    // Nothing set but regInfo().pid, which names the creating process (0 when unknown).
    VMROperationBase();
    explicit VMROperationBase(KeyedUnarchiver& coder);
    ~VMROperationBase() override;

    QString className() const override { return QStringLiteral("VMROperationBase"); }
    void encodeWithCoder(KeyedArchiver& coder) const override;

    // The keyed archive of the message.
    QByteArray convertToData() const;
    QString nameFromType() const;
    static QString nameFromType(qint32 type);
    QString operationStateDescription() const;
    // The name in double quotes.
    QString operationName() const;
    // "VMROperationBase, \"name\", id:uniqueID. state", for log lines.
    QString description() const;

    EncodingInfo& encodingInfo() { return encodingInfo_; }
    const EncodingInfo& encodingInfo() const { return encodingInfo_; }
    NumOpsInfo& numOps() { return numOps_; }
    const NumOpsInfo& numOps() const { return numOps_; }
    PIDRegInfo& regInfo() { return regInfo_; }
    const PIDRegInfo& regInfo() const { return regInfo_; }
    ThumbInfo& thumbInfo() { return thumbInfo_; }
    const ThumbInfo& thumbInfo() const { return thumbInfo_; }
    TestOpInfo& testInfo() { return testInfo_; }
    const TestOpInfo& testInfo() const { return testInfo_; }

    QVariantMap metadata() const;
    void setMetadata(const QVariantMap& metadata);

    // Copies error, progress and completion; cancelled becomes other's OR this one's. Nothing
    // for a null other.
    void copyProgressInfoFrom(const VMROperationBase* other);
    // copyProgressInfoFrom() plus uniqueID, isClientRegistered, the job count (not its names) and
    // the metadata; type and the records stay.
    void copyFrom(const VMROperationBase* other);
    void clientIsRegisteredWithServer() { setIsClientRegistered(true); }
    void setProgress(float progress, bool completed);

    VMRError error() const;
    void setError(const VMRError& error);
    QString uniqueID() const;
    void setUniqueID(const QString& uniqueID);
    float progress() const { return progress_.load(); }
    void setProgress(float progress) { progress_.store(progress); }
    qint32 operationType() const { return operationType_; }
    void setOperationType(qint32 type) { operationType_ = type; }
    std::shared_ptr<OperationProgress> progressDelegate() const;
    void setProgressDelegate(std::shared_ptr<OperationProgress> delegate);
    bool cancelled() const { return cancelled_.load(); }
    void setCancelled(bool cancelled) { cancelled_.store(cancelled); }
    bool completed() const { return completed_.load(); }
    void setCompleted(bool completed) { completed_.store(completed); }
    bool isClientRegistered() const { return isClientRegistered_.load(); }
    void setIsClientRegistered(bool registered) { isClientRegistered_.store(registered); }

    // Factories: a new message of the type, carrying the creating process's identifier.
    static VMROperationPtr httpServerTestingOperation();
    static VMROperationPtr readyToProcessRequestOperation();
    static VMROperationPtr registerWithServerOperation();
    static VMROperationPtr unregisterFromServerOperation();
    static VMROperationPtr amIRegisteredOperation();
    static VMROperationPtr cancelAllOperationsOperation();
    static VMROperationPtr numberOfOperationsOperation();
    static VMROperationPtr returnResultForOperation(const QString& uniqueID);
    static VMROperationPtr progressAndCompletionOperation(const QString& uniqueID);
    static VMROperationPtr cancelOperation(const QString& uniqueID);
    static VMROperationPtr encodeVideoOperation(const QString& source, const QString& dest);
    static VMROperationPtr muxAudioTo2chOperation(const QString& source, const QString& dest);
    static VMROperationPtr createThumbnailsForVideo(const QString& movie, const QString& folder, const QSizeF& size);
    static VMROperationPtr provideMetadataFor(const QString& movie);

    // The root object of a keyed archive when it is a message; null for null, empty or broken
    // data and for any other root. Only the message's own classes are built from the archive.
    static VMROperationPtr operationFromData(const QByteArray& data);

    // Sizes as the archive stores them: "{w, h}".
    static QString stringFromSize(const QSizeF& size);
    // A zero size for text that is not one.
    static QSizeF sizeFromString(const QString& text);

private:
    static VMROperationPtr withType(qint32 type);

    mutable std::mutex lock_;
    qint32 operationType_ = 0;
    QString uniqueID_;
    VMRError error_;
    std::atomic<float> progress_{0.0f};
    std::atomic<bool> completed_{false};
    std::atomic<bool> cancelled_{false};
    EncodingInfo encodingInfo_;
    ThumbInfo thumbInfo_;
    PIDRegInfo regInfo_;
    NumOpsInfo numOps_;
    QVariantMap metadata_;
    TestOpInfo testInfo_;
    std::atomic<bool> isClientRegistered_{false};
    std::shared_ptr<OperationProgress> progressDelegate_;
};
