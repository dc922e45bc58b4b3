#pragma once
// Live video compression settings over the video standard compression component, with a small
// description of the last record loaded or accepted in the dialog (attributes): "name" (the
// compressor), "quality" (its label), "frameRate" (double), "keyframeRate" (always 0),
// "frameRateReadable" and "manufacturer". Observers of "settingsDescription", "frameRate",
// "keyframeRate" and "attributes" are told, in this order, when the description is rebuilt.
// One thread uses an object at a time.

#include "AbstractSettings.h"
#include "VideoCompressionComponent.h"

#include <QVariantMap>

class VideoSettings_Leopard : public AbstractSettings {
public:
    VideoSettings_Leopard(); // opens the component (a failure is logged; the object lives on)

    VideoCompressionComponent* videoComponent() const { return static_cast<VideoCompressionComponent*>(ci_.get()); }

    // Loads, sets the preference flags 446, rebuilds the attributes.
    void loadSettings(const SavedSettings* settings) override;
    // The dialog; accepted settings also rebuild the attributes.
    bool show(SavedSettings* settings) override;
    std::unique_ptr<VideoSettings_Leopard> copy() const;

    // Rebuilds the attributes from the stored record ('sptl', 'tprl', 'cmfr').
    void updateDictionary(const SavedSettings* settings);
    QVariantMap attributes() const { return attributes_; }
    double frameRate() const;
    double keyframeRate() const;
    // "%d fps" for a whole rate, else "%.2f fps"; null without a rate.
    QString frameRateDescription() const;
    QString qualityDescription() const { return attributes_.value(QStringLiteral("quality")).toString(); }
    QString compressorName() const { return attributes_.value(QStringLiteral("name")).toString(); }
    // Compressor name and frame-rate text, comma-separated, each when present.
    QString settingsDescription() const override;

    // Writes the rate (frames per second, as 16.16; 0x7FFFFFFF from 32768 on, 0 for negative
    // rates) into the record's 'tprl' atom and reloads the record. A record without 'tprl' is
    // left as it is and not reloaded.
    void setFrameRate(double rate, SavedSettings* settings);
    // Shows the QuickTime movie exporter's settings dialog for no movie; the result is dropped.
    void showStandardMovieExporter();

    QVariant valueForKey(const QString& key) const override;

    // The frame rate that a 'tprl' rate field stands for: 23.98, 29.97 and 59.94 for their NTSC
    // codes, otherwise v / 65536 in single precision.
    static double frameRateFromFixed(uint32_t value);
    static uint32_t fixedFromFrameRate(double rate);

protected:
    void openAndConfigureComponent() override;
    int showComponent(StandardCompression& editable) override;
    std::unique_ptr<AbstractSettings> newSettingsObject() const override;

private:
    QVariantMap attributes_;
};
