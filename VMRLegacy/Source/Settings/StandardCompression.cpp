/*
 * Makes the video and audio compression components available to ComponentRegistry under one type
 * and two subtypes. An initializer at load calls registerComponents, and openDefault in the header
 * can then find them by those codes.
 */
#include "StandardCompression.h"

#include "AudioCompressionComponent.h"
#include "VideoCompressionComponent.h"

#include <mutex>

namespace {

constexpr uint32_t kVersion = 0x00010000; // 1.0

// The settings objects open these by type and subtype, so they exist from library load on.
const bool registered = [] {
    StandardCompression::registerComponents();
    return true;
}();

} // namespace

StandardCompression::~StandardCompression() = default;

void StandardCompression::registerComponents()
{
    // Load and explicit calls share this flag, so repeated or concurrent calls register each
    // component once.
    static std::once_flag once;
    std::call_once(once, [] {
        ComponentRegistry::registerComponent(
            {kStandardCompressionType, kStandardCompressionSubTypeImage, ComponentType::apple, 0, 0},
            QStringLiteral("Standard Image Compression"), QStringLiteral("Video compression settings and their dialog"),
            kVersion, [] { return std::make_unique<VideoCompressionComponent>(); });
        // The registry gets a factory, not an object; each call of it makes a separate instance
        // with default settings.
        ComponentRegistry::registerComponent(
            {kStandardCompressionType, kStandardCompressionSubTypeAudio, ComponentType::apple, 0, 0},
            QStringLiteral("Standard Audio Compression"), QStringLiteral("Audio compression settings and their dialog"),
            kVersion, [] { return std::make_unique<AudioCompressionComponent>(); });
    });
    (void)registered;
}
