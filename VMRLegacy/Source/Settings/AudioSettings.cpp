/*
 * Wraps an audio compression component as a settings object and puts its output format into words.
 * Construction opens the component and titles its dialog. For a description, settingsDescription
 * reads the component's format and passes it to audioDescriptionFromASBD, which finds the format's
 * name through availableFormatNames. That lookup opens a component of its own, so it leaves this
 * object's settings alone.
 */
#include "AudioSettings.h"

#include "AudioSettings_Leopard.h"
#include "Log.h"
#include "NSString+Pascal.h"
#include "VMRException.h"

#include <QCoreApplication>

namespace {

QString localized(const char* text)
{
    return QCoreApplication::translate("Localizable", text);
}

} // namespace

AudioSettings::AudioSettings()
{
    // During construction a virtual call runs this class's version, not that of a derived class.
    openAndConfigureComponent();
}

void AudioSettings::openAndConfigureComponent()
{
    // A component that is already open is kept together with its settings, so a repeated call
    // changes nothing.
    if (ci_)
        return;
    std::unique_ptr<AudioCompressionComponent> component;
    const OSStatus err = StandardCompression::openDefault(kStandardCompressionSubTypeAudio, &component);
    if (err != 0)
        throw VMRException(QStringLiteral("CantOpenAudioComponent"),
                           stringWithFormat("Error getting sound configuration component, %d", err));
    ci_ = std::move(component);
    audioComponent()->setCustomName(localized("Output Format"));
}

// The cast is unchecked: editable must be an AudioCompressionComponent.
int AudioSettings::showComponent(StandardCompression& editable)
{
    return static_cast<AudioCompressionComponent&>(editable).requestImageSettings();
}

std::unique_ptr<AbstractSettings> AudioSettings::newSettingsObject() const
{
    return std::make_unique<AudioSettings>();
}

bool AudioSettings::populateAudioStreamBasicDescription(AudioStreamBasicDescription* asbd) const
{
    if (!asbd)
        return false;
    const OSStatus err = audioComponent()->getOutputStreamDescription(asbd);
    if (err != 0) {
        VMR_LOG_ERROR(Legacy, "Unable to get the description of the audio, err %d", err);
        return false;
    }
    return true;
}

QString AudioSettings::settingsDescription() const
{
    AudioStreamBasicDescription asbd;
    if (!populateAudioStreamBasicDescription(&asbd))
        return AbstractSettings::settingsDescription();
    return audioDescriptionFromASBD(asbd);
}

QVariantMap AudioSettings::availableFormatNames()
{
    // Inserted before the component is opened, so this entry is there even if the opening fails.
    QVariantMap names{{QStringLiteral("NONE"), localized("Not compressed")}};
    std::unique_ptr<AudioCompressionComponent> component;
    OSStatus err = StandardCompression::openDefault(kStandardCompressionSubTypeAudio, &component);
    if (err == 0) {
        QList<OSType> formats;
        QStringList formatNames;
        err = component->getAvailableCompressionFormats(&formats, &formatNames);
        for (int i = 0; err == 0 && i < formatNames.size() && i < formats.size(); ++i)
            names.insert(NSStringPascal::osTypeToString(formats[i]), formatNames[i]);
    }
    // err carries a failure of either the opening or the format query, so one message serves both.
    if (err != 0)
        VMR_LOG_ERROR(Legacy, "Error getting audio settings description, error %d", err);
    return names;
}

QString AudioSettings::audioDescriptionFromASBD(const AudioStreamBasicDescription& asbd)
{
    const QVariantMap names = availableFormatNames();
    const QString key = NSStringPascal::osTypeToString(asbd.mFormatID);
    // A code missing from the map still gives a full text, such as "Unknown, 44.1 kHz, 2
    // channels".
    const QString format = names.contains(key) ? names.value(key).toString() : localized("Unknown");
    // The rate in kHz: "%.0f" of the rate in Hz beside "Khz" read "44100 Khz".
    return stringWithFormat("%@, %@ %@, %d channels", format, AudioSettings_Leopard::rateInKilohertz(asbd.mSampleRate),
                            localized("kHz"), int(asbd.mChannelsPerFrame));
}
