// The pipeline's state rows in the frame database: its configuration and the compressor's timing,
// written when the disk stage takes its first frame and at every checkpoint, so that an
// interrupted recording can be completed later.
#include "CapturePipelineController.h"

#include "KeyedArchiver.h"
#include "Log.h"
#include "QuicktimeCompressor.h"
#include "SavedSettings.h"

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
