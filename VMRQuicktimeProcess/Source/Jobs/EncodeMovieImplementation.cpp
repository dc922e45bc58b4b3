/*
 * Converts a movie to a destination file, letting one writer at a time work on each destination.
 * perform() calls convertOnce() in a loop: a busy destination is retried after a pause up to a
 * limit, a cancelled job ends silently, and any other VMRException becomes the operation's error.
 * convertOnce() takes an in-process claim and then a file lock before it starts the converter.
 */
#include "EncodeMovieImplementation.h"

#include "ErrorException.h"
#include "FileLock.h"
#include "Log.h"
#include "QTVideoConverter.h"

#include <QFileInfo>
#include <QSet>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

const QString kDomain = QStringLiteral("EncodeMovieImplementation");
constexpr long kFileBusyErr = -47; // fBsyErr

// Destinations that jobs of this process are writing.
std::mutex gDestinationsLock;
QSet<QString> gDestinations;

// Holds a destination in gDestinations for the lifetime of the object. Check and insertion happen
// under one lock, so of two jobs racing for a path just one gets claimed() true.
class DestinationClaim {
public:
    // The absolute path is the key, so a relative and an absolute spelling of one file collide.
    explicit DestinationClaim(const QString& path) : path_(QFileInfo(path).absoluteFilePath())
    {
        std::lock_guard g(gDestinationsLock);
        claimed_ = !gDestinations.contains(path_);
        if (claimed_)
            gDestinations.insert(path_);
    }
    ~DestinationClaim()
    {
        // A claim that failed must not remove the entry, which belongs to the job that holds it.
        if (!claimed_)
            return;
        std::lock_guard g(gDestinationsLock);
        gDestinations.remove(path_);
    }
    bool claimed() const { return claimed_; }

private:
    QString path_;
    bool claimed_ = false;
};

// Finds the error code behind an exception: a VMRError stored in the user info wins, then the
// ErrorException's own error. present tells a real code from the 0 returned when neither is found.
long underlyingCode(const VMRException& e, bool* present)
{
    const QVariant u = e.userInfo().value(kErrorUnderlyingErrorKey);
    *present = u.isValid() && u.metaType() == QMetaType::fromType<VMRError>();
    if (*present)
        return u.value<VMRError>().code;
    if (const auto* ee = dynamic_cast<const ErrorException*>(&e)) {
        *present = !ee->error().isNull();
        return ee->error().code;
    }
    return 0;
}

} // namespace

bool EncodeMovieImplementation::muxProcessingPercentage(double fraction) { return reportConverterProgress(fraction); }

void EncodeMovieImplementation::convertOnce(const VMROperationBase& op)
{
    const QString destination = op.encodingInfo().destinationFilename;
    DestinationClaim claim(destination);
    FileLock lock;
    QString why;
    // The file lock is tried only once the claim succeeded. Only Busy stops the job; with any
    // other status the conversion goes ahead.
    const bool busy = !claim.claimed() || lock.tryLock(destination, &why) == FileLock::Status::Busy;
    if (busy) {
        // Uses the same code that perform() looks for, so a refused claim or lock is retried like
        // a busy error from the converter.
        const VMRError error = ErrorException::statusError(kFileBusyErr);
        throw ErrorException(QStringLiteral("CouldNotConvertMovie"),
                             stringWithFormat("The destination %@ is in use by another writer", destination), error,
                             {{kErrorUnderlyingErrorKey, QVariant::fromValue(error)}});
    }
    QTVideoConverter converter(op.encodingInfo().sourceFilename, this);
    converter.setConversionType(op.encodingInfo().type);
    converter.setFlattenOnly(op.encodingInfo().flattenOnly);
    converter.convertMovie(destination);
}

void EncodeMovieImplementation::perform()
{
    const VMROperationPtr op = operation();
    long attempt = 0;
    for (;;) {
        try {
            convertOnce(*op);
            return;
        } catch (const VMRException& e) {
            bool present = false;
            const long code = underlyingCode(e, &present);
            // The counter rises only for busy errors, because the tests before it short-circuit.
            // If kMaxAttempts were 3, the first and second busy failures would wait and retry, and
            // the third would be reported below.
            if (present && code == kFileBusyErr && ++attempt < kMaxAttempts && !jobCancelled()) {
                VMR_LOG_WARN(QtClient, "Got %@. Waiting a bit and trying again. Attempt: %ld", e.reason(), attempt);
                // The claim was already released when the exception left convertOnce(), so another
                // job can take the destination during the wait; the next round claims it afresh.
                std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRetryDelayMs));
                continue;
            }
            if (jobCancelled())
                return; // the client asked for it; no movie and no error
            VMR_LOG_ERROR(QtClient, "Could not encode the video. Exception follows: %@", e.description());
            op->setError(VMRError{kDomain,
                                  -1,
                                  {{kErrorDescriptionKey, QStringLiteral("Failed to encode video")},
                                   {kErrorFailureReasonKey, e.reason()},
                                   {kErrorFilePathKey, op->encodingInfo().destinationFilename},
                                   {QStringLiteral("operationID"), op->uniqueID()}}});
            return;
        }
    }
}
