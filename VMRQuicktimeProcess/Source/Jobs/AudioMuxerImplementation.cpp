/*
 * Runs one audio mix on the main thread and turns a VMRException from it into the operation's
 * error. perform() blocks the job's thread until performOnMainThread() returns, and the muxer
 * reports back through muxProcessingPercentage() meanwhile.
 */
#include "AudioMuxerImplementation.h"

#include "Log.h"
#include "NSError+Additions.h"
#include "NSFileManager+NameForTempFile.h"
#include "QTAudioMuxer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>

namespace {
const QString kDomain = QStringLiteral("AudioMuxerImplementation");
} // namespace

bool AudioMuxerImplementation::muxProcessingPercentage(double fraction) { return reportConverterProgress(fraction); }

void AudioMuxerImplementation::performOnMainThread()
{
    const VMROperationPtr op = operation();
    const QString destination = op->encodingInfo().destinationFilename;
    const QFileInfo before(destination);
    // Existence and modification time must be read before the mix starts; the cleanup after a
    // failure compares against them.
    const bool existedBefore = before.exists();
    const QDateTime modifiedBefore = before.lastModified();
    try {
        QTAudioMuxer muxer(op->encodingInfo().sourceFilename, this);
        if (testingMode_)
            muxer.setRunEventLoopFromProgressCallback(false);
        muxer.muxMovieTo(destination);
    } catch (const VMRException& e) {
        const QString text = QCoreApplication::translate("AudioMuxerImplementation", "Could not mix the audio tracks together.");
        VMR_LOG_INFO(QtClient, "%@", text);
        // A cancelled job records no error, but the cleanup below still runs.
        if (!jobCancelled())
            op->setError(NSErrorVMR_Additions::errorWithException(&e, text, kDomain));
        const QFileInfo after(destination);
        // A destination that was absent before and exists now is trashed, and so is an older file
        // whose modification time changed. An older file with the same time stays.
        if (after.exists() && (!existedBefore || after.lastModified() != modifiedBefore))
            NSFileManagerNameForTempFile::moveFileToTrash(destination);
    }
}

void AudioMuxerImplementation::perform()
{
    performOnMainThreadAndWait([this] { performOnMainThread(); });
}
