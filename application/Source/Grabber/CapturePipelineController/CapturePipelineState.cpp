// The pipeline's state rows in the frame database: its configuration and the compressor's timing,
// written when the disk stage takes its first frame and at every checkpoint, and what the take's
// stop measured for its completion, so that an interrupted recording can be completed later.
#include "CapturePipelineController.h"

#include "DBStateStore.h"
#include "KeyedArchiver.h"
#include "Log.h"
#include "QuicktimeCompressor.h"
#include "SavedSettings.h"
#include "VMRException.h"

#include <QRegularExpression>

void CapturePipelineController::storeMomento(KeyedArchiver& coder) const
{
    // A size is stored in the platform's text form "{w, h}".
    coder.encodeString(stringWithFormat("{%@, %@}", QString::number(outputSize_.width()), QString::number(outputSize_.height())),
                       QStringLiteral("outputSize"));
    coder.encodeBool(useYuvPipeline_, QStringLiteral("yuv"));
    // The matrix of the stored 4:2:2 frames: a resume tags the rest of the movie with it.
    coder.encodeBool(useRec709_.load(), QStringLiteral("rec709"));
    // The rate the movie's time scale and the compressor's frame grid were made for. The
    // effective rate falls under back-pressure, just when frames spool to disk; a resume set up
    // from it would put the movie on another time scale.
    coder.encodeFloat(float(originalRequestedRate_), QStringLiteral("desiredRate"));
    coder.encodeInt32(lowCPUMode_, QStringLiteral("lowCPUMode"));
    coder.encodeObject(videoSettings(), QStringLiteral("videoSettings"));
    coder.encodeBool(variableFrameDurations_, QStringLiteral("variableFrameDurations"));
}

void CapturePipelineController::restoreMomento(KeyedUnarchiver& coder)
{
    static const QRegularExpression size(QStringLiteral("^\\{\\s*([-0-9.eE+]+)\\s*,\\s*([-0-9.eE+]+)\\s*\\}$"));
    const auto m = size.match(coder.decodeVariant(QStringLiteral("outputSize")).toString());
    if (m.hasMatch())
        outputSize_ = QSizeF(m.captured(1).toDouble(), m.captured(2).toDouble());
    useYuvPipeline_ = coder.decodeBool(QStringLiteral("yuv"));
    useRec709_.store(coder.decodeBool(QStringLiteral("rec709")));
    setDesiredCaptureRate(double(coder.decodeFloat(QStringLiteral("desiredRate"))));
    lowCPUMode_ = coder.decodeInt32(QStringLiteral("lowCPUMode"));
    variableFrameDurations_ = coder.decodeBool(QStringLiteral("variableFrameDurations"));
    if (auto settings = coder.decodeObjectOfClass<SavedSettings>(QStringLiteral("videoSettings")))
        setVideoSettings(settings);
}

void CapturePipelineController::storeStateRows()
{
    if (!started_.load()) {
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "Didn't store state - not started yet");
        return;
    }
    if (diskStageDisabled() || !videoSettings() || !movie() || !disk_) {
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "Didn't store state - no video settings|movie exist");
        return;
    }
    KeyedArchiver pipelineState;
    storeMomento(pipelineState);
    disk_->storeState(kCapturePipelineControllerState, pipelineState.finishEncoding());
    if (auto* qc = dynamic_cast<QuicktimeCompressor*>(compressor_.get())) {
        KeyedArchiver compressorState;
        qc->storeMomento(compressorState);
        disk_->storeState(kCompressorState, compressorState.finishEncoding());
    }
    diskStateStoredInDB_.store(true);
}

void CapturePipelineController::keepForTheCompletion(const TakeCompletion& completion)
{
    if (diskStageDisabled() || !disk_)
        return;
    KeyedArchiver coder;
    coder.encodeInt32(completion.micTrackID, QStringLiteral("micTrackID"));
    coder.encodeInt64(completion.micLag, QStringLiteral("micLag"));
    coder.encodeInt32(completion.systemTrackID, QStringLiteral("systemTrackID"));
    coder.encodeInt64(completion.systemLag, QStringLiteral("systemLag"));
    coder.encodeInt64(completion.end, QStringLiteral("end"));
    try {
        disk_->storeState(kTakeCompletionState, coder.finishEncoding());
        disk_->checkpoint();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Couldn't keep the take's completion with its stored frames, %@", e.description());
    }
}

std::optional<TakeCompletion> CapturePipelineController::storedTakeCompletion(DBStateStore& db)
{
    try {
        // Asked for first: a state that is not there is no error here.
        const std::optional<QString> rows =
            db.singleValueQuery(QStringLiteral("select count(*) from state where name = '%1'").arg(kTakeCompletionState));
        if (!rows || rows->toLongLong() == 0)
            return std::nullopt;
        const std::optional<QByteArray> data = db.retrieveState(kTakeCompletionState);
        if (!data)
            return std::nullopt;
        KeyedUnarchiver coder(*data);
        TakeCompletion c;
        c.micTrackID = coder.decodeInt32(QStringLiteral("micTrackID"));
        c.micLag = coder.decodeInt64(QStringLiteral("micLag"));
        c.systemTrackID = coder.decodeInt32(QStringLiteral("systemTrackID"));
        c.systemLag = coder.decodeInt64(QStringLiteral("systemLag"));
        c.end = coder.decodeInt64(QStringLiteral("end"));
        return c;
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "The take's completion kept in %@ cannot be read, %@", db.dbFilename(), e.description());
    }
    return std::nullopt;
}
