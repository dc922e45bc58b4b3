#pragma once
// Rewrites a recording so that all its sound tracks become one AAC stereo track beside its video:
// the sound tracks are exported to a temporary movie with the stored "AAC-Stereo44" settings,
// then that compressed sound and the source's video tracks are written, flattened, to the
// destination. Other tracks of the source (text, chapters) are not carried over.
//
// The delegate sees the AAC export as the first half of the progress and the flatten as the
// second half.
//
// Threads: muxMovieTo() runs on the main thread, holding the process-wide QuickTime lock
// throughout (the openers take it there too); called from another thread it is performed on the
// main thread and waited for, so such a caller must not hold that lock. A muxer is used once.

#include "QTConverterBase.h"

#include <QString>

class QTAudioMuxer : public QTConverterBase {
public:
    // "NoSettings" when the stored AAC settings load as nothing (a missing settings file raises
    // the loader's own exception).
    QTAudioMuxer(const QString& path, MuxProgressDelegate* progressDelegate);
    ~QTAudioMuxer() override;

    // The stored "AAC-Stereo44" audio settings of this library.
    SavedSettings::Ptr loadAACAudioSettings() const;

    // Writes the mixed-down movie to `destination` (its folder must exist; a symlink there is
    // replaced, never followed). Raises "CantOpenMovie", "CantOpenEmptyMovie", "CouldNotConvert"
    // (the AAC export failed or was cancelled), "CantOpenCompressedAudio", "CantOpenNewFinalMovie"
    // or "CouldNotConvert2" (the final write failed or was cancelled). Whatever the outcome the
    // temporary AAC movie is gone and the lock released when this returns.
    void muxMovieTo(const QString& destination);

    // True when the movie at `path` has more than one sound track or one whose channel count is
    // not 2. "CantOpenMovie" when it cannot be opened.
    bool movieRequiresProcessing(const QString& path);
    bool hasMultipleAudioTracks(MovieDocument* movie) const;
    // A movie without sound tracks answers false.
    bool hasMonoOrMoreThan2ChAudioTracks(MovieDocument* movie) const;

    // (export fraction + flatten fraction) / 2.
    double progress() const override;
    // Flatten fraction 1.0, then the base's completion.
    void processingCompleted() override;
    // As the base's, but the fraction goes to the export or the flatten part, and pending events
    // run only with runEventLoopFromProgressCallback().
    bool movieShouldContinueOperation(MovieDocument* movie, const QString& operation, int phase, double percent,
                                      const QVariantMap& attributes) override;

    // Removes the temporary AAC movie (a failed removal is ignored), drops the AAC settings, then
    // the base's cleanUp().
    void cleanup();

    // The temporary AAC movie while the mux runs: made with mkstemp in the user's private
    // temporary folder; empty otherwise.
    QString tempAudioFile() const { return tempAudioFile_; }
    double flattenPercentage() const { return flattenPercentage_; }
    void setFlattenPercentage(double fraction) { flattenPercentage_ = fraction; }
    SavedSettings::Ptr aacSettings() const { return aacSettings_; }
    void setAacSettings(SavedSettings::Ptr settings) { aacSettings_ = std::move(settings); }
    bool runEventLoopFromProgressCallback() const { return runEventLoopFromProgressCallback_; }
    void setRunEventLoopFromProgressCallback(bool run) { runEventLoopFromProgressCallback_ = run; }

private:
    // Steps of muxMovieTo() under the lock; `opener` holds the temporary movie's opener on entry
    // and the compressed-audio movie's on return.
    void muxWithLockHeld(MovieDocument* source, std::unique_ptr<QTMovieCreator>& opener, const QString& destination);
    // A new empty file for the AAC export; "CouldNotConvert" when none can be made.
    QString makeTempAudioFile() const;
    [[noreturn]] void raiseTempError(const VMRError& error) const;

    double flattenPercentage_ = 0.0;
    QString tempAudioFile_;
    SavedSettings::Ptr aacSettings_;
    bool muxingAudio_ = false;
    bool runEventLoopFromProgressCallback_ = true;
};
