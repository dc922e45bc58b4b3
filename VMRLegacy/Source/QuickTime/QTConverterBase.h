#pragma once
// Common base of the worker's movie conversions (QTVideoConverter, QTAudioMuxer): the source file
// name and the progress delegate, movie opening through QTMovieCreator, copying tracks between
// movies, the movie exporter's settings container, and the movie's write progress turned into
// calls on the progress delegate, which may cancel the write.
//
// A converter is made for one source file, runs one conversion synchronously and is then
// destroyed. It is used by one thread at a time; the progress delegate is called on the thread
// that writes (normally the caller's). The delegate is not owned and must outlive the converter.

#include "AtomContainer.h"
#include "MovieDocument.h"
#include "SavedSettings.h"

#include <QString>

#include <memory>
#include <mutex>

class QTMovieCreator;

// What the converters tell their caller. Both calls are optional: a delegate that keeps the
// defaults never cancels and is not told of completion.
class MuxProgressDelegate {
public:
    virtual ~MuxProgressDelegate() = default;
    // fraction 0.0 to 1.0 of the whole conversion; answer false to cancel it.
    virtual bool muxProcessingPercentage(double fraction)
    {
        (void)fraction;
        return true;
    }
    // The conversion finished successfully (after a last muxProcessingPercentage(1.0)).
    virtual void muxProcessingComplete() {}
};

class QTConverterBase : public MovieDocumentDelegate {
public:
    QTConverterBase(const QString& path, MuxProgressDelegate* progressDelegate);
    ~QTConverterBase() override;
    QTConverterBase(const QTConverterBase&) = delete;
    QTConverterBase& operator=(const QTConverterBase&) = delete;

    // Releases the source file name.
    void cleanUp();

    QString filename() const { return filename_; }
    MuxProgressDelegate* progressDelegate() const { return progressDelegate_; }

    // Tells the delegate progress(); its answer (true without a delegate).
    bool sendProgressUpdate();
    // Makes `to` editable and appends every track of `type` of `from`, in order, each over its
    // whole range at the same time.
    void addTracksOfType(MediaType type, MovieDocument* from, MovieDocument* to);
    // What the delegate is told.
    virtual double progress() const { return conversionPercentage_; }
    // Fraction 1.0, a last update (its answer ignored), then muxProcessingComplete.
    virtual void processingCompleted();

    // The write progress of a movie whose delegate this is: only in the Update phase and with a
    // progress delegate, the clamped percent becomes the fraction, the delegate is told, and the
    // thread's pending events run for at most 1/60 s. false cancels the write.
    bool movieShouldContinueOperation(MovieDocument* movie, const QString& operation, int phase, double percent,
                                      const QVariantMap& attributes) override;

    // An opener for the movie at `path` (opened on the main thread; with `detach` handed to the
    // calling thread), already opened: its error() says whether that worked. Owned by the caller.
    static std::unique_ptr<QTMovieCreator> newMovieCreatorForFile(const QString& path, bool detach);
    // The same for a new empty movie.
    static std::unique_ptr<QTMovieCreator> newEmptyMovieNotAutoreleased(bool detach);

    // A container holding one atom of `type` (id 1, no data), its reference in *atom.
    static AtomContainer newQTContainer(FourCC type, AtomContainer::Ref* atom);
    // The movie exporter's settings: the video settings' top-level atoms, 'envi', 'isiz' (with
    // 'dint' and 'uenf' 0) when video settings are given; the audio settings' atoms and 'enso'
    // when audio settings are given; always 'save' with 'fast' 1. Either may be null.
    // "NoQTAtomContainer" when an atom cannot be inserted.
    static AtomContainer constructFullQTAtomContainer(const SavedSettings* audioSettings,
                                                      const SavedSettings* videoSettings);

    double conversionPercentage() const { return conversionPercentage_; }
    void setConversionPercentage(double fraction) { conversionPercentage_ = fraction; }

    QString lastOpenError() const;
    void setLastOpenError(const QString& error);

protected:
    // A reported percent clamped to 0.0 to 1.0 (NaN counts as 0.0).
    static double clampedFraction(double percent);
    // Lets work queued for this thread run during a long write: its pending events, for at most
    // 1/60 s (nothing on a thread without an event dispatcher).
    static void runPendingEvents();
    // The translation of a message key, or its English default when there is none.
    static QString localizedString(const char* key, const char* defaultText);

private:
    QString filename_;
    MuxProgressDelegate* progressDelegate_ = nullptr;
    double conversionPercentage_ = 0.0;
    mutable std::mutex lastOpenErrorMutex_;
    QString lastOpenError_;
};
