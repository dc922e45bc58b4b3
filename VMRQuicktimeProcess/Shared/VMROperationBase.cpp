/*
 * Carries one request or answer between client and worker as a keyed archive, and builds the
 * requests. The factory functions start from withType() and fill in the fields their type needs;
 * convertToData() archives an object through encodeWithCoder(), and operationFromData() rebuilds
 * it through the decoding constructor. Those two must agree on each key and kind of value. The
 * lock guards the error, id, metadata and delegate for one access at a time, while the grouped
 * info structures are used without it.
 */
#include "VMROperationBase.h"

#include "ArchivedError.h"
#include "Format.h"
#include "VMRProcessMonitor.h"

#include <QLocale>
#include <QRegularExpression>

#include <cmath>
#include <mutex>

namespace {

const QString kClassName = QStringLiteral("VMROperationBase");

// Both convertToData() and operationFromData() call this first, so neither depends on the other
// having run. The error class is included because a message can hold an error.
void registerClasses()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ArchivedError::registerClass();
        KeyedArchiver::registerClass<VMROperationBase>(kClassName);
    });
}

// Integers travel as 32-bit values whatever the platform word of either side.
qint32 wire(long v) { return qint32(v); }

} // namespace

VMROperationBase::VMROperationBase()
{
    // A new message carries the process id of its maker. The decoding constructor takes the
    // sender's id from the archive instead.
    regInfo_.pid = VMRProcessMonitor::ourPID();
}

// Rebuilds a message from an archive whose contents may be of the wrong kind. Missing optional
// values leave their fields empty, while a value of the wrong type throws; operationFromData()
// turns a failed decoding into a null pointer.
VMROperationBase::VMROperationBase(KeyedUnarchiver& coder)
{
    if (auto archived = coder.decodeObject(QStringLiteral("error"))) {
        auto e = std::dynamic_pointer_cast<ArchivedError>(archived);
        // A message is itself an allowed class in the archive, so the error entry could hold one;
        // the cast refuses it.
        if (!e)
            throw VMRException(QStringLiteral("NSInvalidUnarchiveOperationException"),
                               QStringLiteral("the message's error is not an error object"));
        error_ = e->error();
    }
    const QVariant id = coder.decodeVariant(QStringLiteral("uniqueID"));
    // A missing id is valid and becomes a null string, as a request without a job has none. Only a
    // value of another type is refused.
    if (id.isValid() && id.metaType().id() != QMetaType::QString)
        throw VMRException(QStringLiteral("NSInvalidUnarchiveOperationException"), QStringLiteral("uniqueID is not a string"));
    uniqueID_ = id.toString();
    // The type is taken as it comes, without a check against the known ones, so code that switches
    // on it needs a default case.
    operationType_ = coder.decodeInt32(QStringLiteral("opType"));
    cancelled_ = coder.decodeBool(QStringLiteral("cancelled"));
    completed_ = coder.decodeBool(QStringLiteral("completed"));
    // A progress that is no number never equals itself: it would look like a job always moving.
    const float progress = coder.decodeFloat(QStringLiteral("progress"));
    // The infinities are equal to themselves and pass through unchanged, so users of the progress
    // must still expect values outside 0 to 1.
    progress_ = std::isnan(progress) ? 0.0f : progress;
    isClientRegistered_ = coder.decodeBool(QStringLiteral("isClientRegistered"));
    encodingInfo_.sourceFilename = coder.decodeString(QStringLiteral("encodingInfo.sourceFilename"));
    encodingInfo_.destinationFilename = coder.decodeString(QStringLiteral("encodingInfo.destinationFilename"));
    encodingInfo_.flattenOnly = coder.decodeBool(QStringLiteral("encodingInfo.flattenOnly"));
    encodingInfo_.type = coder.decodeInt32(QStringLiteral("encodingInfo.type"));
    regInfo_.pid = coder.decodeInt32(QStringLiteral("regInfo.pid"));
    const QVariant folders = coder.decodeVariant(QStringLiteral("regInfo.folders"));
    // The encoder writes an empty list as no value, so a missing entry means no folders.
    if (folders.isValid()) {
        if (folders.metaType().id() != QMetaType::QVariantList)
            throw VMRException(QStringLiteral("NSInvalidUnarchiveOperationException"), QStringLiteral("folders is not an array"));
        for (const QVariant& f : folders.toList()) {
            if (f.metaType().id() != QMetaType::QString)
                throw VMRException(QStringLiteral("NSInvalidUnarchiveOperationException"), QStringLiteral("a folder is not a string"));
            regInfo_.folders << f.toString();
        }
    }
    numOps_.numberOnServer = coder.decodeInt32(QStringLiteral("numOps.numberOnServer"));
    const QVariant names = coder.decodeVariant(QStringLiteral("numOps.opNames"));
    if (names.isValid()) {
        if (names.metaType().id() != QMetaType::QVariantList)
            throw VMRException(QStringLiteral("NSInvalidUnarchiveOperationException"), QStringLiteral("opNames is not an array"));
        // Unlike the folders, a name that is not a string does not throw; it is converted, and
        // gives an empty string if it has no text form.
        for (const QVariant& n : names.toList())
            numOps_.opNames << n.toString();
    }
    // Text that is not a size gives the default QSizeF of -1 by -1, which Qt treats as invalid,
    // and does not throw.
    thumbInfo_.thumbSize = sizeFromString(coder.decodeString(QStringLiteral("thumbInfo.size")));
    const QVariant metadata = coder.decodeVariant(QStringLiteral("movieInfo.metadata"));
    if (metadata.isValid()) {
        if (metadata.metaType().id() != QMetaType::QVariantMap)
            throw VMRException(QStringLiteral("NSInvalidUnarchiveOperationException"), QStringLiteral("metadata is not a dictionary"));
        metadata_ = metadata.toMap();
    }
    testInfo_.shouldError = coder.decodeBool(QStringLiteral("testInfo.shouldError"));
    testInfo_.shouldComplete = coder.decodeBool(QStringLiteral("testInfo.shouldComplete"));
    testInfo_.shouldThrow = coder.decodeBool(QStringLiteral("testInfo.shouldThrow"));
    testInfo_.shouldCrash = coder.decodeBool(QStringLiteral("testInfo.shouldCrash"));
    testInfo_.timeToLive = coder.decodeInt32(QStringLiteral("testInfo.timeToLive"));
}

VMROperationBase::~VMROperationBase() = default;

// Writes the fields under the keys the decoding constructor reads; a key changed on one side only
// would lose its value.
void VMROperationBase::encodeWithCoder(KeyedArchiver& coder) const
{
    // This and the other accessors each take the lock for themselves. Every such field is whole,
    // but two of them can come from different moments if another thread changes the message
    // meanwhile.
    const VMRError e = error();
    // No error is written as a null object, so the reader does not mistake it for an error with
    // empty fields.
    coder.encodeObject(e.isNull() ? CodingPtr() : std::make_shared<ArchivedError>(e), QStringLiteral("error"));
    const QString id = uniqueID();
    // Keeps null and empty apart: a null id is written as no value and comes back null, while an
    // empty string is written as a string.
    coder.encodeVariant(id.isNull() ? QVariant() : QVariant(id), QStringLiteral("uniqueID"));
    coder.encodeInt32(operationType_, QStringLiteral("opType"));
    coder.encodeBool(cancelled(), QStringLiteral("cancelled"));
    coder.encodeBool(completed(), QStringLiteral("completed"));
    coder.encodeFloat(progress(), QStringLiteral("progress"));
    coder.encodeBool(isClientRegistered(), QStringLiteral("isClientRegistered"));
    auto nullable = [](const QString& s) { return s.isNull() ? QVariant() : QVariant(s); };
    coder.encodeVariant(nullable(encodingInfo_.sourceFilename), QStringLiteral("encodingInfo.sourceFilename"));
    coder.encodeVariant(nullable(encodingInfo_.destinationFilename), QStringLiteral("encodingInfo.destinationFilename"));
    coder.encodeBool(encodingInfo_.flattenOnly, QStringLiteral("encodingInfo.flattenOnly"));
    coder.encodeInt32(encodingInfo_.type, QStringLiteral("encodingInfo.type"));
    coder.encodeInt32(wire(regInfo_.pid), QStringLiteral("regInfo.pid"));
    // An empty list is written as no value; the reader then leaves its list empty.
    coder.encodeVariant(regInfo_.folders.isEmpty() ? QVariant() : QVariant(QVariantList(regInfo_.folders.cbegin(), regInfo_.folders.cend())),
                        QStringLiteral("regInfo.folders"));
    coder.encodeInt32(wire(numOps_.numberOnServer), QStringLiteral("numOps.numberOnServer"));
    coder.encodeVariant(numOps_.opNames.isEmpty() ? QVariant() : QVariant(QVariantList(numOps_.opNames.cbegin(), numOps_.opNames.cend())),
                        QStringLiteral("numOps.opNames"));
    coder.encodeString(stringFromSize(thumbInfo_.thumbSize), QStringLiteral("thumbInfo.size"));
    const QVariantMap m = metadata();
    coder.encodeVariant(m.isEmpty() ? QVariant() : QVariant(m), QStringLiteral("movieInfo.metadata"));
    coder.encodeBool(testInfo_.shouldError, QStringLiteral("testInfo.shouldError"));
    coder.encodeBool(testInfo_.shouldComplete, QStringLiteral("testInfo.shouldComplete"));
    coder.encodeBool(testInfo_.shouldThrow, QStringLiteral("testInfo.shouldThrow"));
    coder.encodeBool(testInfo_.shouldCrash, QStringLiteral("testInfo.shouldCrash"));
    coder.encodeInt32(wire(testInfo_.timeToLive), QStringLiteral("testInfo.timeToLive"));
}

QByteArray VMROperationBase::convertToData() const
{
    registerClasses();
    KeyedArchiver archiver;
    // The archive's root refers to this object; it is not owned by the pointer.
    archiver.encodeObject(CodingPtr(std::shared_ptr<const Coding>(), const_cast<VMROperationBase*>(this)), QStringLiteral("root"));
    return archiver.finishEncoding();
}

// Gives the text that descriptions show. The default case can be reached, because a decoded type
// may be any 32-bit number.
QString VMROperationBase::nameFromType(qint32 type)
{
    switch (type) {
    case kNumberOfOperations:
        return QStringLiteral("Number of operations queued");
    case kReadyToProcessRequests:
        return QStringLiteral("Ready to process requests");
    case kRegisterWithServer:
        return QStringLiteral("Register with server");
    case kUnregisterFromServer:
        return QStringLiteral("Unregister from server");
    case kAmIRegistered:
        return QStringLiteral("Is this ClientID registered with server");
    case kEncodeVideo:
        return QStringLiteral("Encode video");
    case kCreateThumbnails:
        return QStringLiteral("Create thumbnails");
    case kProvideMetadata:
        return QStringLiteral("Get poster frame and metadata");
    case kMuxAudioTo2ch:
        return QStringLiteral("Mux movie audio to 2ch");
    case kCancelOperation:
        return QStringLiteral("Cancel operation");
    case kCancelAllOperations:
        return QStringLiteral("Cancel all operations");
    case kProgressAndCompletion:
        return QStringLiteral("Progress / Completion");
    case kReturnResult:
        return QStringLiteral("Return operation result");
    case kHTTPServerTesting:
        return QStringLiteral("HTTP Server Testing");
    default:
        return stringWithFormat("Unknown operation name for type: %ld", long(type));
    }
}

QString VMROperationBase::nameFromType() const { return nameFromType(operationType_); }

// Shows the fields that matter to the type: an encoding of type 2 reads "File: /m.mov -> /o.mov,
// type 2". Types without such fields give an empty text.
QString VMROperationBase::operationStateDescription() const
{
    switch (operationType_) {
    case kCreateThumbnails:
    case kProvideMetadata:
    case kMuxAudioTo2ch:
        return stringWithFormat("File: %@", encodingInfo_.sourceFilename);
    case kEncodeVideo:
        return stringWithFormat("File: %@ -> %@, type %ld", encodingInfo_.sourceFilename,
                                encodingInfo_.destinationFilename, long(encodingInfo_.type));
    case kRegisterWithServer:
    case kUnregisterFromServer:
        return stringWithFormat("Client PID: %ld", regInfo_.pid);
    default:
        return QString();
    }
}

QString VMROperationBase::operationName() const { return stringWithFormat("\"%@\"", nameFromType()); }

QString VMROperationBase::description() const
{
    const QString id = uniqueID();
    return stringWithFormat("%@, %@, id:%@. %@", className(), operationName(),
                            id.isNull() ? QStringLiteral("(null)") : id, operationStateDescription());
}

// Returns a copy made under the lock, so the caller can walk through it while another thread sets
// new metadata.
QVariantMap VMROperationBase::metadata() const
{
    std::lock_guard g(lock_);
    return metadata_;
}

void VMROperationBase::setMetadata(const QVariantMap& metadata)
{
    std::lock_guard g(lock_);
    metadata_ = metadata;
}

// Takes over the state of a job from another message, such as the answer to a poll, and leaves the
// id and the metadata alone.
void VMROperationBase::copyProgressInfoFrom(const VMROperationBase* other)
{
    if (!other || other == this)
        return;
    // The error goes in before the completed flag. In the other order a thread watching the flag
    // could for a moment take a failed job for one that ended well.
    setError(other->error());
    setProgress(other->progress());
    setCompleted(other->completed());
    // Cancelling sticks: if this side has cancelled and the other message still says false, the
    // result is true.
    setCancelled(other->cancelled() || cancelled());
}

// Adds the answer's id, registration, count and metadata to its progress state. The type, the file
// names and the delegate stay as they were, so a request still describes itself after an answer
// was copied into it.
void VMROperationBase::copyFrom(const VMROperationBase* other)
{
    if (!other || other == this)
        return;
    copyProgressInfoFrom(other);
    // Replaces the id even when the other message has none.
    setUniqueID(other->uniqueID());
    setIsClientRegistered(other->isClientRegistered());
    numOps_.numberOnServer = other->numOps_.numberOnServer;
    setMetadata(other->metadata());
}

void VMROperationBase::setProgress(float progress, bool completed)
{
    // Progress is set first, so that completion is not seen together with the value from before.
    setProgress(progress);
    setCompleted(completed);
}

VMRError VMROperationBase::error() const
{
    std::lock_guard g(lock_);
    return error_;
}

void VMROperationBase::setError(const VMRError& error)
{
    std::lock_guard g(lock_);
    error_ = error;
}

QString VMROperationBase::uniqueID() const
{
    std::lock_guard g(lock_);
    return uniqueID_;
}

void VMROperationBase::setUniqueID(const QString& uniqueID)
{
    std::lock_guard g(lock_);
    uniqueID_ = uniqueID;
}

// The returned pointer shares ownership, so a delegate in use stays alive even if another thread
// replaces it meanwhile.
std::shared_ptr<OperationProgress> VMROperationBase::progressDelegate() const
{
    std::lock_guard g(lock_);
    return progressDelegate_;
}

void VMROperationBase::setProgressDelegate(std::shared_ptr<OperationProgress> delegate)
{
    std::lock_guard g(lock_);
    progressDelegate_ = std::move(delegate);
}

// The start of every factory below. Fields that a factory does not set keep their defaults, apart
// from the process id set by the constructor.
VMROperationPtr VMROperationBase::withType(qint32 type)
{
    auto op = std::make_shared<VMROperationBase>();
    op->setOperationType(type);
    return op;
}

VMROperationPtr VMROperationBase::httpServerTestingOperation()
{
    auto op = withType(kHTTPServerTesting);
    op->testInfo_.shouldComplete = true;
    op->testInfo_.timeToLive = 3;
    return op;
}

VMROperationPtr VMROperationBase::readyToProcessRequestOperation() { return withType(kReadyToProcessRequests); }
VMROperationPtr VMROperationBase::registerWithServerOperation() { return withType(kRegisterWithServer); }
VMROperationPtr VMROperationBase::unregisterFromServerOperation() { return withType(kUnregisterFromServer); }
VMROperationPtr VMROperationBase::amIRegisteredOperation() { return withType(kAmIRegistered); }
VMROperationPtr VMROperationBase::cancelAllOperationsOperation() { return withType(kCancelAllOperations); }
VMROperationPtr VMROperationBase::numberOfOperationsOperation() { return withType(kNumberOfOperations); }

// The id names the job that is asked about, as the worker gave it in its answer to the submission;
// it is not an id for this request.
VMROperationPtr VMROperationBase::returnResultForOperation(const QString& uniqueID)
{
    auto op = withType(kReturnResult);
    op->setUniqueID(uniqueID);
    return op;
}

VMROperationPtr VMROperationBase::progressAndCompletionOperation(const QString& uniqueID)
{
    auto op = withType(kProgressAndCompletion);
    op->setUniqueID(uniqueID);
    return op;
}

VMROperationPtr VMROperationBase::cancelOperation(const QString& uniqueID)
{
    auto op = withType(kCancelOperation);
    op->setUniqueID(uniqueID);
    return op;
}

// Sets only the two paths. The encoding type and the flatten flag keep their defaults, so a caller
// that wants others must set them before sending.
VMROperationPtr VMROperationBase::encodeVideoOperation(const QString& source, const QString& dest)
{
    auto op = withType(kEncodeVideo);
    op->encodingInfo_.sourceFilename = source;
    op->encodingInfo_.destinationFilename = dest;
    return op;
}

VMROperationPtr VMROperationBase::muxAudioTo2chOperation(const QString& source, const QString& dest)
{
    auto op = withType(kMuxAudioTo2ch);
    op->encodingInfo_.sourceFilename = source;
    op->encodingInfo_.destinationFilename = dest;
    return op;
}

VMROperationPtr VMROperationBase::createThumbnailsForVideo(const QString& movie, const QString& folder, const QSizeF& size)
{
    auto op = withType(kCreateThumbnails);
    // The destination field holds a folder here, not a file.
    op->encodingInfo_.sourceFilename = movie;
    op->encodingInfo_.destinationFilename = folder;
    op->thumbInfo_.thumbSize = size;
    return op;
}

// There is no destination, since the result comes back in a message's metadata and not as a file.
VMROperationPtr VMROperationBase::provideMetadataFor(const QString& movie)
{
    auto op = withType(kProvideMetadata);
    op->encodingInfo_.sourceFilename = movie;
    return op;
}

// Gives a null pointer for empty data and for data that fails to decode, so callers have one thing
// to test and must test it before use.
VMROperationPtr VMROperationBase::operationFromData(const QByteArray& data)
{
    if (data.isEmpty())
        return nullptr;
    registerClasses();
    try {
        // The classes a message may contain: the message itself and its error. A further class
        // stored in a message must be added here and in registerClasses().
        static const QSet<QString> allowed{kClassName, QStringLiteral("NSError")};
        return KeyedUnarchiver::unarchivedObjectOfClass<VMROperationBase>(data, allowed);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Uses the C locale so that the decimal point does not depend on the user's settings, and the
// shortest digits that read back as the same number: 320 by 200 gives "{320, 200}".
QString VMROperationBase::stringFromSize(const QSizeF& size)
{
    const QLocale c = QLocale::c();
    return QStringLiteral("{%1, %2}")
        .arg(c.toString(size.width(), 'g', QLocale::FloatingPointShortest),
             c.toString(size.height(), 'g', QLocale::FloatingPointShortest));
}

// Reads what stringFromSize() writes, with optional spaces around the braces and numbers. Negative
// numbers are accepted, so the default size written as "{-1, -1}" comes back unchanged.
QSizeF VMROperationBase::sizeFromString(const QString& text)
{
    // The pattern limits the characters but not their order: "{1-2, 3}" matches, and is refused
    // only when the conversion to a number fails.
    static const QRegularExpression pattern(QStringLiteral("^\\s*\\{\\s*([-+0-9.eE]+)\\s*,\\s*([-+0-9.eE]+)\\s*\\}\\s*$"));
    const auto m = pattern.match(text);
    if (!m.hasMatch())
        return {};
    bool okW = false, okH = false;
    const double w = m.captured(1).toDouble(&okW);
    const double h = m.captured(2).toDouble(&okH);
    // A number too large for a double, such as 1e999, ends here as an invalid size, so no infinite
    // width or height gets out.
    if (!okW || !okH || !std::isfinite(w) || !std::isfinite(h))
        return {};
    return QSizeF(w, h);
}
