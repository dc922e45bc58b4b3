#pragma once
// The older audio settings object: the audio standard compression component with its "Output
// Format" dialog and readable descriptions, and format names read afresh on every call instead
// of from a cache. One thread uses an object at a time.

#include "AbstractSettings.h"
#include "AudioCompressionComponent.h"
#include "AudioStreamBasicDescription.h"

#include <QVariantMap>

class AudioSettings : public AbstractSettings {
public:
    // "CantOpenAudioComponent", "Error getting sound configuration component, %d" when the
    // component cannot be opened.
    AudioSettings();

    AudioCompressionComponent* audioComponent() const { return static_cast<AudioCompressionComponent*>(ci_.get()); }

    // False (logged) for null or when the description cannot be read.
    bool populateAudioStreamBasicDescription(AudioStreamBasicDescription* asbd) const;
    // "format, rate kHz, n channels" of the current output format; the base's "Unknown format"
    // when it cannot be read.
    QString settingsDescription() const override;

    // Format codes as their four characters ("aac ") and "NONE" to display names, read from a new component
    // instance each call; at least "NONE" when the component cannot be asked. Thread-safe.
    static QVariantMap availableFormatNames();
    // "%@, %@ %@, %d channels": format name (else "Unknown"), rate in kHz ("44.1"), "kHz",
    // channel count.
    static QString audioDescriptionFromASBD(const AudioStreamBasicDescription& asbd);

protected:
    void openAndConfigureComponent() override;
    int showComponent(StandardCompression& editable) override;
    std::unique_ptr<AbstractSettings> newSettingsObject() const override;
};
