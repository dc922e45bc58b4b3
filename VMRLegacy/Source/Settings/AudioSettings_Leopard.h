#pragma once
// Live audio compression settings over the audio standard compression component, and what the
// recording side asks of the chosen output format: stream description, magic cookie, channel
// layout and its name, the channel labels the layout offers and readable descriptions.
//
// A process-wide cache maps format codes (printable, "'aac '") and "NONE" to display names; it is
// built on first use, taking the QuickTime lock for at most 0.05 s to open the component, and
// rebuilt by recacheAvailableFormatNames, which posts kAvailableFormatNamesRecached (no object)
// on the rebuilding thread. The cache functions are thread-safe; an object is used by one thread
// at a time.

#include "AbstractSettings.h"
#include "AudioCompressionComponent.h"
#include "AudioStreamBasicDescription.h"
#include "ChannelLabel.h"

#include <QByteArray>
#include <QList>
#include <QVariantMap>

#include <optional>

inline const QString kAvailableFormatNamesRecached = QStringLiteral("kAvailableFormatNamesRecached");

class AudioSettings_Leopard : public AbstractSettings {
public:
    // Opens the component titled "Output Format"; "CantOpenAudioComponent",
    // "Error getting sound configuration component, %d" when it cannot.
    AudioSettings_Leopard();

    AudioCompressionComponent* audioComponent() const { return static_cast<AudioCompressionComponent*>(ci_.get()); }
    std::unique_ptr<AudioSettings_Leopard> copy() const;

    // False (logged) for null or when the description cannot be read.
    bool populateAudioStreamBasicDescription(AudioStreamBasicDescription* asbd) const;
    // The cookie's size (0: none, cookie untouched); "Audio", "Cannot get the magic cookie from
    // the audio component" when it cannot be read.
    uint32_t magicCookie(QByteArray* cookie) const;
    // The output layout block; "AudioSettings", "Cannot get output layout, %d".
    QByteArray channelLayout(uint32_t* size = nullptr) const;
    // Tag 0, one Mono description per channel, 32 + 20 x channels bytes (one description more
    // than needed, zeroed); "Audio", "Unable to populate the ASBD so can't derive the expected
    // number of channels".
    QByteArray monoChannelLayout(uint32_t* size = nullptr) const;
    // 0, 1, 2 ... one entry per channel; answers the bytes (4 per channel).
    uint32_t defaultChannelMap(QList<int32_t>* map) const;
    // One label per available layout tag, named by the tag's name, numbered by the tag.
    QList<ChannelLabel::Ptr> applicableChannelLayoutTags() const;
    // The current layout's name; null when there is none.
    QString channelLayoutName() const;
    QList<ChannelLabel::Ptr> availableChannelLabels() const;
    // The labels of a layout's channels, Mono added when missing; null gives Mono alone. A
    // layout of explicit descriptions or a bitmap is read as it stands.
    static QList<ChannelLabel::Ptr> availableChannelLabelsFor(const QByteArray* layout);

    // {"format", "rate", "channels"} of the current description; none when it cannot be read.
    std::optional<QVariantMap> audioDescriptionDictionary() const;
    // "format" from the name cache (else "Unknown"), "rate" in kHz ("44.1 kHz"), "channels"
    // ("2 channels"); none for null or while the cache is not available.
    static std::optional<QVariantMap> audioDescriptionDictFromASBD(const AudioStreamBasicDescription* asbd);
    // "format, rate, channels"; "" when there is no dictionary.
    static QString audioDescriptionFromASBD(const AudioStreamBasicDescription* asbd);
    QString settingsDescription() const override;

    // The name cache; none while the QuickTime lock is busy, and a rebuild is then scheduled
    // 0.25 s later on the calling thread's event loop (the main thread's when it has none).
    static std::optional<QVariantMap> availableFormatNames();
    static void recacheAvailableFormatNames();

    // The rate as the descriptions show it: kHz without trailing zeros ("44.1", "48").
    static QString rateInKilohertz(double sampleRate);

protected:
    void openAndConfigureComponent() override;
    int showComponent(StandardCompression& editable) override;
    std::unique_ptr<AbstractSettings> newSettingsObject() const override;
};
