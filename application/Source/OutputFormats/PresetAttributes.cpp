/*
 * Reduces a stored video settings record to the compressor name and quality words that format
 * matching compares, answering none when the value holds no such record.
 */
#include "PresetAttributes.h"

#include "KeyedArchiver.h"
#include "SavedSettings.h"
#include "VideoSettings_Leopard.h"

std::optional<VideoSettingsIdentity> PresetAttributes::videoSettingsIdentity() const
{
    return identityOfSettings(valueForKey(QStringLiteral("videoFormatSettings")));
}

std::optional<VideoSettingsIdentity> PresetAttributes::identityOfSettings(const QVariant& settings)
{
    if (!settings.canConvert<CodingPtr>())
        return std::nullopt;
    // The cast yields null both for an empty pointer and for a record of another class.
    const auto record = std::dynamic_pointer_cast<SavedSettings>(settings.value<CodingPtr>());
    if (!record)
        return std::nullopt;
    VideoSettings_Leopard video;
    video.loadSettings(record.get());
    return VideoSettingsIdentity{video.compressorName(), video.qualityDescription()};
}
