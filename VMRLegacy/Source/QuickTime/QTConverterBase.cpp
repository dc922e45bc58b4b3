/*
 * Supplies what converters share: progress reporting, copying tracks between movies, opening
 * movies, and building the atom container for an export. Progress arrives in
 * movieShouldContinueOperation(), is stored as a fraction, and goes to the delegate as whatever
 * progress() computes; the delegate's answer travels back to say whether the operation goes on.
 * Export settings are assembled by copying saved atom trees into one new container and adding
 * fixed atoms to it. The last open error has its own mutex, so it can be set and read from
 * different threads.
 */
#include "QTConverterBase.h"

#include "Log.h"
#include "QTMovie+VMR_Additions.h"
#include "QTMovieCreator.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <cmath>

namespace {

// How long a progress report lets the thread's queued work run: one display frame.
constexpr int kPendingEventsMs = 1000 / 60;

void fail(int err)
{
    if (err != AtomErr::noErr)
        throw VMRException(QStringLiteral("NoQTAtomContainer"),
                           stringWithFormat("Unable to create the QTAtomContainer, err %d", err));
}

// Copies `atom` of `from` with its subtree under `parent` of `to`, keeping type and ID.
void copyAtom(const AtomContainer& from, AtomContainer::Ref atom, AtomContainer& to, AtomContainer::Ref parent)
{
    FourCC type = 0;
    AtomContainer::ID id = 0;
    fail(from.typeAndID(atom, &type, &id));
    QByteArray data;
    // Data is read just from atoms without children; a parent is inserted with empty data and gets
    // its content from the recursion below.
    if (from.countChildren(atom) == 0)
        fail(from.atomData(atom, &data));
    AtomContainer::Ref copy = 0;
    fail(to.insertChild(parent, type, id, 0, data, &copy));
    AtomContainer::Ref child = 0;
    for (fail(from.nextChildAnyType(atom, 0, &child)); child != 0; fail(from.nextChildAnyType(atom, child, &child)))
        copyAtom(from, child, to, copy);
}

// The root itself is not copied, because the target has its own; its children are added beside
// whatever the target already holds.
void copyTopLevelAtoms(const AtomContainer& from, AtomContainer& to)
{
    AtomContainer::Ref child = 0;
    for (fail(from.nextChildAnyType(AtomContainer::kRoot, 0, &child)); child != 0;
         fail(from.nextChildAnyType(AtomContainer::kRoot, child, &child)))
        copyAtom(from, child, to, AtomContainer::kRoot);
}

} // namespace

QTConverterBase::QTConverterBase(const QString& path, MuxProgressDelegate* progressDelegate)
    : filename_(path), progressDelegate_(progressDelegate)
{
}

QTConverterBase::~QTConverterBase()
{
    // In a destructor this runs the base's own version, even if a subclass overrides it, so a
    // subclass must release its own resources in its own destructor.
    cleanUp();
}

void QTConverterBase::cleanUp()
{
    filename_.clear();
}

bool QTConverterBase::sendProgressUpdate()
{
    // Without a delegate nobody can cancel, so the answer is to go on.
    if (!progressDelegate_)
        return true;
    return progressDelegate_->muxProcessingPercentage(progress());
}

void QTConverterBase::addTracksOfType(MediaType type, MovieDocument* from, MovieDocument* to)
{
    to->setAttribute(MovieAttribute::Editable, true);
    const long scale = from->timeScale();
    for (const DocumentTrack* track : from->tracksOfMediaType(type)) {
        const QTTimeRange range{{track->rangeStart(), scale, 0}, {track->rangeDuration(), scale, 0}};
        VMR_LOG_INFO(Legacy, "Inserting track %@ with range %@", track->description(), range.description());
        // The range is in the source's time scale, but the insertion point must be in the
        // destination's. A track starting at 1200 with scale 600 begins at 2 seconds, which is
        // 2000 in a destination with scale 1000.
        to->insertSegmentOfTrack(track, range.time.timeValue, range.duration.timeValue, from->timeScale(),
                                 rescaleTime(range.time.timeValue, from->timeScale(), to->timeScale()));
    }
}

void QTConverterBase::processingCompleted()
{
    // Set before the update so that the delegate sees the final fraction before it is told of
    // completion. The update's answer is ignored, as there is nothing left to cancel.
    conversionPercentage_ = 1.0;
    sendProgressUpdate();
    if (progressDelegate_)
        progressDelegate_->muxProcessingComplete();
}

bool QTConverterBase::movieShouldContinueOperation(MovieDocument*, const QString&, int phase, double percent,
                                                   const QVariantMap&)
{
    // Phases other than Update carry no progress to report, so they leave the stored fraction
    // alone and let the operation go on.
    if (!progressDelegate_ || phase != MovieOperationPhase::Update)
        return true;
    conversionPercentage_ = clampedFraction(percent);
    const bool goOn = sendProgressUpdate();
    // Handlers run inside this call, in the middle of the operation, and may call back into this
    // object. The answer was taken beforehand, so a cancel made by one of them can show at the
    // next report at the earliest.
    runPendingEvents();
    return goOn;
}

std::unique_ptr<QTMovieCreator> QTConverterBase::newMovieCreatorForFile(const QString& path, bool detach)
{
    // Must come before the creator is made and opened, so that the movie layer is already entered
    // on this thread.
    if (detach)
        MovieDocument::enterOnThreadDisablingThreadSafetyProtection();
    auto creator = std::make_unique<QTMovieCreator>(path);
    creator->open(detach);
    return creator;
}

std::unique_ptr<QTMovieCreator> QTConverterBase::newEmptyMovieNotAutoreleased(bool detach)
{
    return newMovieCreatorForFile(QString(), detach);
}

AtomContainer QTConverterBase::newQTContainer(FourCC type, AtomContainer::Ref* atom)
{
    AtomContainer container;
    AtomContainer::Ref made = 0;
    fail(container.insertChild(AtomContainer::kRoot, type, 1, 0, QByteArray(), &made));
    // The reference belongs to the returned container: use it with that one, as
    // constructFullQTAtomContainer() does to add children.
    if (atom)
        *atom = made;
    return container;
}

// Either pointer may be null, which leaves out that part; the "save" atom is added in every case.
// Settings without an atom container add no saved atoms but still get the fixed ones.
AtomContainer QTConverterBase::constructFullQTAtomContainer(const SavedSettings* audioSettings,
                                                            const SavedSettings* videoSettings)
{
    AtomContainer container;
    if (videoSettings) {
        if (auto video = videoSettings->atomContainer())
            copyTopLevelAtoms(*video, container);
        fail(container.insertChild(AtomContainer::kRoot, fourCC("envi"), 1, 1, QByteArray(), nullptr));
        AtomContainer::Ref isiz = 0;
        // The "isiz" subtree is built in a container of its own, then copied over whole with its
        // two one-byte children.
        AtomContainer size = newQTContainer(fourCC("isiz"), &isiz);
        fail(size.insertChild(isiz, fourCC("dint"), 1, 0, QByteArray(1, '\0'), nullptr));
        fail(size.insertChild(isiz, fourCC("uenf"), 1, 0, QByteArray(1, '\0'), nullptr));
        copyTopLevelAtoms(size, container);
    }
    if (audioSettings) {
        if (auto audio = audioSettings->atomContainer())
            copyTopLevelAtoms(*audio, container);
        fail(container.insertChild(AtomContainer::kRoot, fourCC("enso"), 1, 1, QByteArray(), nullptr));
    }
    AtomContainer::Ref save = 0;
    fail(container.insertChild(AtomContainer::kRoot, fourCC("save"), 1, 0, QByteArray(), &save));
    fail(container.insertChild(save, fourCC("fast"), 1, 0, QByteArray(1, '\1'), nullptr));
    return container;
}

QString QTConverterBase::lastOpenError() const
{
    // The lock is held until the returned copy has been made, so a concurrent setLastOpenError()
    // can't change the string during the copy.
    std::lock_guard lock(lastOpenErrorMutex_);
    return lastOpenError_;
}

void QTConverterBase::setLastOpenError(const QString& error)
{
    std::lock_guard lock(lastOpenErrorMutex_);
    lastOpenError_ = error;
}

double QTConverterBase::clampedFraction(double percent)
{
    // std::clamp would pass NaN through, since every comparison with it is false. Other values are
    // limited to the range, so 1.2 becomes 1.0.
    if (std::isnan(percent))
        return 0.0;
    return std::clamp(percent, 0.0, 1.0);
}

void QTConverterBase::runPendingEvents()
{
    // The time limit keeps a steady stream of events from holding up the conversion; integer
    // division makes it 16 ms.
    QCoreApplication::processEvents(QEventLoop::AllEvents, kPendingEventsMs);
}

QString QTConverterBase::localizedString(const char* key, const char* defaultText)
{
    const QString text = QCoreApplication::translate("Localizable", key);
    // A translation spelled exactly like its key can't be told from a missing one and also yields
    // the default text.
    return text == QLatin1String(key) ? QString::fromUtf8(defaultText) : text;
}
