/*
 * Keeps a video compression component together with a small dictionary that describes the last
 * settings record. Loading a record, accepting the dialog and changing the frame rate all end in
 * updateDictionary, which parses the record's atoms, refills attributes_ and notifies observers.
 * The description getters read only attributes_, so they show the record as last parsed, not live
 * changes in the component. Frame rates are stored as 16.16 fixed point, and the two static
 * converters are matched so that the NTSC rates survive a round trip.
 */
#include "VideoSettings_Leopard.h"

#include "Constants.h"
#include "Device.h"
#include "Log.h"
#include "NSString+Additions.h"
#include "NSString+MacTypes.h"
#include "QTCocoaAtomContainer.h"
#include "VMRException.h"

#include <cmath>

namespace {

constexpr uint32_t kPrefsOnOpen = SCPreference::allowEncodingWithCompressionSession;
// Every codec listed, zero rates allowed, best depth, movable modal, rates in kilobits and
// compression sessions; the frame-rate item stays enabled.
constexpr uint32_t kPrefsAfterLoad = 446;

// Reads four bytes, most significant first: 00 1D F8 51 gives 0x001DF851. There is no bounds
// check, so callers test that the data holds at least at + 4 bytes. Going through uint8_t avoids
// sign extension of bytes from 0x80 up.
uint32_t be32(const QByteArray& d, int at)
{
    const auto* p = reinterpret_cast<const uint8_t*>(d.constData()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// qualityDescription and compressorName in the header spell their keys out as literals, so a
// change to the text here has to be made there too.
const QString kName = QStringLiteral("name");
const QString kQuality = QStringLiteral("quality");
const QString kFrameRate = QStringLiteral("frameRate");
const QString kKeyframeRate = QStringLiteral("keyframeRate");
const QString kFrameRateReadable = QStringLiteral("frameRateReadable");
const QString kManufacturer = QStringLiteral("manufacturer");

} // namespace

VideoSettings_Leopard::VideoSettings_Leopard()
{
    openAndConfigureComponent();
}

void VideoSettings_Leopard::openAndConfigureComponent()
{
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

int VideoSettings_Leopard::showComponent(StandardCompression& editable)
{
    // The component shows its own dialog, and its result code is passed on unchanged.
    return static_cast<VideoCompressionComponent&>(editable).requestSequenceSettings();
}

std::unique_ptr<AbstractSettings> VideoSettings_Leopard::newSettingsObject() const
{
    return std::make_unique<VideoSettings_Leopard>();
}

std::unique_ptr<VideoSettings_Leopard> VideoSettings_Leopard::copy() const
{
    // The downcast relies on copyWithZone returning an object of this class, which is the kind
    // newSettingsObject makes.
    return std::unique_ptr<VideoSettings_Leopard>(static_cast<VideoSettings_Leopard*>(copyWithZone().release()));
}

void VideoSettings_Leopard::loadSettings(const SavedSettings* settings)
{
    AbstractSettings::loadSettings(settings);
    // Set after the base class has loaded, so these flags are in force whatever the load did to
    // them.
    if (ci_)
        ci_->setPreferenceFlags(kPrefsAfterLoad);
    // Runs even when no component could be opened; the description depends on the record alone.
    updateDictionary(settings);
}

bool VideoSettings_Leopard::show(SavedSettings* settings)
{
    const bool accepted = AbstractSettings::show(settings);
    // A cancelled dialog leaves the attributes untouched and sends no notification from here.
    if (accepted)
        updateDictionary(settings);
    return accepted;
}

double VideoSettings_Leopard::frameRateFromFixed(uint32_t value)
{
    // Each code is the rate times 65536 with the fraction cut off, as fixedFromFrameRate produces
    // it. A plain division would give about 29.969986 for 0x001DF851, not 29.97.
    switch (value) {
    case 0x0017FAE1:
        return 23.98;
    case 0x003BF0A3:
        return 59.94;
    case 0x001DF851:
        return 29.97;
    default:
        return double(float(value) / 65536.0f);
    }
}

uint32_t VideoSettings_Leopard::fixedFromFrameRate(double rate)
{
    // Written as a negation so that NaN also gives 0, along with zero and negative rates.
    if (!(rate > 0))
        return 0;
    const double fixed = rate * 65536.0;
    // 2147483648 is 32768 * 65536. Stopping here keeps the result positive as a signed 16.16 value
    // and keeps huge or infinite rates away from the integer cast, which is undefined out of
    // range.
    if (fixed >= 2147483648.0)
        return 0x7FFFFFFF;
    // Truncation matters: 29.97 * 65536 is 1964113.92 and must become 1964113 (0x001DF851).
    // Rounding up would miss the case in frameRateFromFixed.
    return uint32_t(fixed);
}

void VideoSettings_Leopard::updateDictionary(const SavedSettings* settings)
{
    // Both getters compute from attributes_, so the old values have to be taken before it is
    // cleared.
    const QVariant oldDescription = settingsDescription();
    const QVariant oldRate = frameRate();
    const QVariant oldAttributes = attributes_;
    attributes_.clear();

    std::unique_ptr<AtomContainer> container;
    // A record that cannot be read is treated like a missing one: the attributes stay empty and
    // the observers are still told.
    try {
        container = settings ? settings->atomContainer() : nullptr;
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Legacy, "Unable to read the video settings, %@", e.description());
    }
    if (container) {
        auto wrapper = QTCocoaAtomContainer::initWithAtomContainer(container.get(), false);
        const QTCocoaAtom root = wrapper->root();
        if (auto sptl = root.findDescendantOfType(fourCC("sptl"), false)) {
            const QByteArray d = sptl->getData();
            // The codec type occupies bytes 0 to 3 and the quality bytes 10 to 13, hence at least
            // 14 bytes.
            if (d.size() >= 14) {
                const OSType codecType = be32(d, 0);
                // With type 0 or an unknown compressor no name is inserted, and
                // settingsDescription then leaves that part out.
                if (codecType != 0) {
                    if (auto compressor = Device::compressorForType(codecType))
                        attributes_.insert(kName, compressor->name());
                }
                attributes_.insert(kQuality, Constants::videoQualityForCodecQ(long(int32_t(be32(d, 10)))));
            }
        }
        if (auto tprl = root.findDescendantOfType(fourCC("tprl"), false)) {
            const QByteArray d = tprl->getData();
            if (d.size() >= 8) {
                const double r = frameRateFromFixed(be32(d, 4));
                attributes_.insert(kFrameRate, r);
                attributes_.insert(kKeyframeRate, 0);
                // 24.0 becomes "24 fps" and 29.97 becomes "29.97 fps".
                attributes_.insert(kFrameRateReadable, r == std::trunc(r) ? stringWithFormat("%d fps", int(std::ceil(r)))
                                                                          : stringWithFormat("%2.2f fps", r));
            }
        }
        if (auto cmfr = root.findDescendantOfType(fourCC("cmfr"), false)) {
            const QByteArray d = cmfr->getData();
            if (d.size() >= 4)
                attributes_.insert(kManufacturer, NSStringMacTypes::stringWithOSType(be32(d, 0)));
        }
    }

    // Sent only after the whole dictionary is rebuilt, so an observer that reads back any key sees
    // the new state.
    didChangeValueForKey(QStringLiteral("settingsDescription"), oldDescription, settingsDescription());
    didChangeValueForKey(QStringLiteral("frameRate"), oldRate, frameRate());
    // The old value can be a constant because 0 is the only key frame rate ever inserted.
    didChangeValueForKey(QStringLiteral("keyframeRate"), 0.0, keyframeRate());
    didChangeValueForKey(QStringLiteral("attributes"), oldAttributes, attributes_);
}

double VideoSettings_Leopard::frameRate() const
{
    return attributes_.value(kFrameRate, 0.0).toDouble();
}

double VideoSettings_Leopard::keyframeRate() const
{
    return attributes_.value(kKeyframeRate, 0.0).toDouble();
}

QString VideoSettings_Leopard::frameRateDescription() const
{
    // A stored rate of 0 still yields "0 fps"; only a missing key gives null. frameRate returns 0
    // in both cases.
    if (!attributes_.contains(kFrameRate))
        return QString();
    const float f = attributes_.value(kFrameRate).toFloat();
    if (std::ceil(f) == f)
        return stringWithFormat("%d fps", int(std::ceil(f)));
    return stringWithFormat("%.2f fps", f);
}

QString VideoSettings_Leopard::settingsDescription() const
{
    QString text = QStringLiteral("");
    if (attributes_.contains(kName))
        NSMutableStringAdditions::appendWithComma(text, compressorName());
    const QString rate = frameRateDescription();
    if (!rate.isNull())
        NSMutableStringAdditions::appendWithComma(text, rate);
    return text;
}

void VideoSettings_Leopard::setFrameRate(double rate, SavedSettings* settings)
{
    if (!settings)
        return;
    // Unlike in updateDictionary, a VMRException thrown while reading the record is passed to the
    // caller.
    std::unique_ptr<AtomContainer> container = settings->atomContainer();
    if (!container)
        return;
    auto wrapper = QTCocoaAtomContainer::initWithAtomContainer(container.get(), false);
    auto tprl = wrapper->root().findDescendantOfType(fourCC("tprl"), false);
    if (!tprl)
        return;
    QByteArray data = tprl->getData();
    if (data.size() < 8)
        return;
    // Only bytes 4 to 7 are replaced, most significant first, and the rest of the atom stays as it
    // was: 25 fps is 0x00190000, stored as 00 19 00 00.
    const uint32_t fixed = fixedFromFrameRate(rate);
    data[4] = char(fixed >> 24);
    data[5] = char(fixed >> 16);
    data[6] = char(fixed >> 8);
    data[7] = char(fixed);
    tprl->setData(data);
    // The record must take the edited container before the reload, since loadSettings reads the
    // new rate from the record.
    settings->setAtomContainer(*container);
    loadSettings(settings);
}

void VideoSettings_Leopard::showStandardMovieExporter()
{
    std::unique_ptr<ComponentInstance> instance;
    const int err = ComponentRegistry::openDefault(ComponentType::movieExporter, fourCC("MooV"), &instance);
    auto* exporter = dynamic_cast<MovieExporter*>(instance.get());
    if (err != 0 || !exporter) {
        VMR_LOG_ERROR(Legacy, "Unable to open the movie exporter, error %d", err);
        return;
    }
    exporter->doUserDialog();
    try {
        QTCocoaAtomContainer::initWithExportSettingsFrom(*exporter);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Legacy, "%@", e.description());
    }
}

QVariant VideoSettings_Leopard::valueForKey(const QString& key) const
{
    // These names are the ones passed to didChangeValueForKey, so an observer can fetch the value
    // it was told about. Other keys go to the base class.
    if (key == QLatin1String("settingsDescription"))
        return settingsDescription();
    if (key == QLatin1String("frameRate"))
        return frameRate();
    if (key == QLatin1String("keyframeRate"))
        return keyframeRate();
    if (key == QLatin1String("attributes"))
        return attributes_;
    return AbstractSettings::valueForKey(key);
}
