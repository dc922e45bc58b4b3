#pragma once
// The older video settings object, still used by the compression-session encoder: the video
// standard compression component, a settings dialog that can show a movie's picture, and a
// settings dialog for any movie exporter. Accepted settings are written into the SavedSettings;
// cancelled or failed dialogs leave it as it was. Main thread (the dialogs are modal).

#include "AbstractSettings.h"
#include "VideoCompressionComponent.h"

#include <QImage>

class VMRMovie;

class VideoSettings : public AbstractSettings {
public:
    VideoSettings(); // opens the component (a failure is logged; the object lives on)

    VideoCompressionComponent* videoComponent() const { return static_cast<VideoCompressionComponent*>(ci_.get()); }

    bool show(SavedSettings* settings) override { return show(settings, nullptr, 0); }
    // The settings dialog, previewing the movie's poster frame (or its first frame when the
    // poster time is 0) when a movie is given. The duration is not used.
    bool show(SavedSettings* settings, VMRMovie* movie, int64_t duration);
    // The settings dialog of the first exporter of that type, subtype and manufacturer, started
    // from the record's settings. Accepted: the record holds the exporter's settings.
    bool showStandardMovieExporter(OSType type, OSType subType, OSType manufacturer, SavedSettings* settings,
                                   VMRMovie* movie, int64_t duration);

    // The picture the open dialog previews (SCSetTestImagePictHandle); null when none.
    QImage testImage() const { return testImage_; }

protected:
    void openAndConfigureComponent() override;
    int showComponent(StandardCompression& editable) override;
    std::unique_ptr<AbstractSettings> newSettingsObject() const override;

private:
    QImage testImage_;
};
