/*
 * Runs two settings dialogs and stores the accepted result in a SavedSettings record. The first
 * edits the video compression component opened by the constructor: show takes a still from the
 * movie, the base class drives the dialog through showComponent, and testImage_ carries the still
 * between them. The second opens a movie exporter for a single call, loads the record into it,
 * lets MovieExportDialog change its video and sound flags, and reads the settings back from the
 * exporter. Failures are logged and reported as false.
 */
#include "VideoSettings.h"

#include "Log.h"
#include "MovieFile.h"
#include "PixelBuffer.h"
#include "VMRException.h"
#include "VMRMovie.h"
#include "VideoCompressionDialog.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPixmap>

namespace {

constexpr uint32_t kPrefsOnOpen = SCPreference::allowEncodingWithCompressionSession;
constexpr uint32_t kPrefsBeforeDialog = 446;
constexpr uint32_t kBGRA = 0x42475241; // 'BGRA'
constexpr int kPreviewWidth = 320;

QString localized(const char* text)
{
    return QCoreApplication::translate("Localizable", text);
}

// The picture of a movie at its poster time (its start when the poster time is 0).
QImage moviePicture(VMRMovie* movie)
{
    // A VMRException from any step here ends as a null image, so the settings dialog still opens,
    // only without a preview.
    try {
        MovieFile* file = movie->movie();
        // The poster time counts in units of the file's time scale, so both go into the time
        // together.
        const QTTime at{file->posterTime(), long(file->timeScale()), 0};
        std::shared_ptr<PixelBuffer> frame = movie->cvBufferImageForTime(at, kBGRA);
        if (!frame || frame->lockBaseAddress() != 0)
            return {};
        // This image only wraps the frame's memory. Format_ARGB32 is a 32-bit word, which on a
        // little-endian machine lies in memory as B, G, R, A and so matches the requested pixel
        // format.
        QImage image(static_cast<const uchar*>(frame->baseAddress()), frame->width(), frame->height(),
                     frame->bytesPerRow(), QImage::Format_ARGB32);
        image = image.copy(); // the buffer goes with this function
        // Unlocking comes after the deep copy, because until then the image still reads from the
        // locked pixels.
        frame->unlockBaseAddress();
        return image;
    } catch (const VMRException& e) {
        VMR_LOG_WARN(Legacy, "No picture for the settings dialog, %@", e.description());
        return {};
    }
}

// A movie exporter's own settings dialog: which of video and audio it writes ('envi', 'enso').
class MovieExportDialog : public QDialog {
public:
    // The exporter is borrowed and must outlive the dialog. The check boxes start from its present
    // settings; nothing is written to it until run sees an acceptance.
    explicit MovieExportDialog(MovieExporter& exporter) : exporter_(exporter)
    {
        setObjectName(QStringLiteral("movieExportDialog"));
        setWindowTitle(localized("Movie Settings"));
        setModal(true);
        AtomContainer settings;
        exporter_.getSettingsAsAtomContainer(&settings);
        video_ = addFlag(settings, "envi", "exportVideo", "Video");
        audio_ = addFlag(settings, "enso", "exportAudio", "Sound");
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(video_);
        layout->addWidget(audio_);
        layout->addWidget(buttons);
    }

    // MovieExportDoUserDialog: 0, or the exporter's refusal of the chosen values.
    int run(bool* canceled)
    {
        *canceled = exec() != QDialog::Accepted;
        if (*canceled)
            return 0;
        // The settings are fetched again and only the two flag atoms are changed, so whatever else
        // the exporter keeps in the container goes back with them.
        AtomContainer settings;
        int err = exporter_.getSettingsAsAtomContainer(&settings);
        // The first error skips the remaining flag, and the exporter is then not given the
        // half-changed container.
        for (const auto& [box, type] : {std::pair{video_, fourCC("envi")}, std::pair{audio_, fourCC("enso")}}) {
            if (err != 0)
                break;
            const QByteArray value(1, box->isChecked() ? '\1' : '\0');
            const AtomContainer::Ref atom = settings.findChildByIndex(0, type, 1);
            // An existing atom is overwritten in place, so repeated runs do not pile up flags of
            // the same type; a missing one is inserted with id 1.
            err = atom ? settings.setAtomData(atom, value) : settings.insertChild(0, type, 1, 0, value, nullptr);
        }
        return err != 0 ? err : exporter_.setSettingsFromAtomContainer(settings);
    }

private:
    QCheckBox* addFlag(const AtomContainer& settings, const char (&type)[5], const char* name, const char* label)
    {
        auto* box = new QCheckBox(localized(label), this);
        box->setObjectName(QString::fromLatin1(name));
        QByteArray value;
        const AtomContainer::Ref atom = settings.findChildByIndex(0, fourCC(type), 1);
        // A missing atom counts as on. An atom that is unreadable, empty or starts with a zero
        // byte counts as off.
        box->setChecked(!atom || (settings.atomData(atom, &value) == 0 && !value.isEmpty() && value[0] != 0));
        return box;
    }

    MovieExporter& exporter_;
    QCheckBox* video_;
    QCheckBox* audio_;
};

} // namespace

// During construction the virtual call resolves to this class's version, so an override in a
// subclass would not run from here.
VideoSettings::VideoSettings()
{
    openAndConfigureComponent();
}

void VideoSettings::openAndConfigureComponent()
{
    // An open component is kept, which makes repeated calls harmless to settings already loaded
    // into it.
    if (ci_)
        return;
    std::unique_ptr<VideoCompressionComponent> component;
    const OSStatus err = StandardCompression::openDefault(kStandardCompressionSubTypeImage, &component);
    if (err != 0) {
        VMR_LOG_ERROR(Legacy, "Failed to open dialog, error %d", err);
        return;
    }
    ci_ = std::move(component);
    ci_->setPreferenceFlags(kPrefsOnOpen);
}

std::unique_ptr<AbstractSettings> VideoSettings::newSettingsObject() const
{
    // The new object opens a component of its own through its constructor and starts without a
    // test image.
    return std::make_unique<VideoSettings>();
}

int VideoSettings::showComponent(StandardCompression& editable)
{
    // The cast is unchecked and relies on the caller passing a video component, the kind that
    // openAndConfigureComponent creates. The result is 0 after acceptance and 1 after a cancel.
    VideoCompressionDialog dialog(static_cast<VideoCompressionComponent&>(editable));
    if (!testImage_.isNull()) {
        auto* preview = new QLabel(&dialog);
        preview->setObjectName(QStringLiteral("testImage"));
        preview->setAlignment(Qt::AlignCenter);
        // Wide pictures are scaled down in proportion, for example 640x480 to 320x240; those up to
        // 320 wide keep their size.
        preview->setPixmap(QPixmap::fromImage(
            testImage_.width() > kPreviewWidth ? testImage_.scaledToWidth(kPreviewWidth, Qt::SmoothTransformation) : testImage_));
        if (auto* box = qobject_cast<QBoxLayout*>(dialog.layout()))
            box->insertWidget(0, preview);
    }
    return dialog.run() ? 0 : 1;
}

bool VideoSettings::show(SavedSettings* settings, VMRMovie* movie, int64_t /*duration*/)
{
    // Set before the base class runs the dialog, because showComponent reads it there. It is
    // cleared afterwards, so testImage is null again once the dialog has closed.
    testImage_ = movie ? moviePicture(movie) : QImage();
    if (ci_)
        ci_->setPreferenceFlags(kPrefsBeforeDialog);
    // Loads under the QuickTime lock, runs the dialog on a private copy without it.
    const bool accepted = AbstractSettings::show(settings);
    testImage_ = QImage();
    return accepted;
}

bool VideoSettings::showStandardMovieExporter(OSType type, OSType subType, OSType manufacturer, SavedSettings* settings,
                                              VMRMovie* movie, int64_t /*duration*/)
{
    ComponentDescription description;
    description.componentType = type;
    description.componentSubType = subType;
    description.componentManufacturer = manufacturer;
    const ComponentRef component = ComponentRegistry::findNext(description);
    if (!component) {
        VMR_LOG_ERROR(Legacy, "No component %@/%@, %@ can be found", fourCCString(type), fourCCString(subType),
                      fourCCString(manufacturer));
        return false;
    }
    std::unique_ptr<ComponentInstance> instance;
    int err = ComponentRegistry::open(component, &instance);
    // exporter points into instance, which owns the component until this method returns. The cast
    // gives null when the opened component is not a movie exporter.
    auto* exporter = dynamic_cast<MovieExporter*>(instance.get());
    if (err != 0 || !exporter) {
        VMR_LOG_ERROR(Legacy, "Unable to open the exporter %@, error %d", fourCCString(subType), err);
        return false;
    }
    // A record that cannot be read is logged, and the dialog then starts from the exporter's own
    // settings.
    if (settings && !settings->isEmpty()) {
        try {
            if (std::unique_ptr<AtomContainer> stored = settings->atomContainer())
                exporter->setSettingsFromAtomContainer(*stored);
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Legacy, "%@", e.description());
        }
    }
    if (movie)
        VMR_LOG_VERBOSE(Legacy, "Showing export dialog using movie %ld", long(reinterpret_cast<intptr_t>(movie)));

    bool canceled = false;
    err = MovieExportDialog(*exporter).run(&canceled);
    // Tested before err, because run also returns 0 for a cancel.
    if (canceled)
        return false;
    if (err != 0) {
        VMR_LOG_ERROR(Legacy, "Can't show the dialog, err: %ld", long(err));
        return false;
    }
    // Read back from the exporter, not from the check boxes, so the record receives the full
    // settings as the exporter now holds them.
    AtomContainer chosen;
    err = exporter->getSettingsAsAtomContainer(&chosen);
    if (err != 0) {
        VMR_LOG_ERROR(Legacy, "Error getting settings from the export container, err: %ld", long(err));
        return false;
    }
    // Without a record even an accepted dialog reports false.
    if (!settings)
        return false; // nowhere to keep them
    settings->setAtomContainer(chosen);
    return true;
}
