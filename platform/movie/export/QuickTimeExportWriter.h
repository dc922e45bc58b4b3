#pragma once
// The 'MooV' export's writer: a QuickTime movie written by MovieFile with one video track from a
// VideoCompressionSession (the settings' codec; its sample description carries the session's
// extensions, 'avcC', 'colr' and 'pasp' for H.264) and one sound track, AAC (encoder priming and
// padding hidden by the track's edit) or linear PCM.
//
// With fast start the movie is written at workPath and flattened to finalPath by finish() (the
// header before the media, in one piece); otherwise the two paths are the same file. The caller
// owns both files and removes them on failure.

#include "ExportSettings.h"
#include "ExportWriter.h"

#include <QString>
#include <memory>
#include <optional>

class QuickTimeExportWriter final : public ExportWriter {
public:
    QuickTimeExportWriter(const QString& workPath, const QString& finalPath, int32_t movieTimeScale,
                          const ExportSettings& settings, const std::optional<ExportVideoSpec>& video,
                          const std::optional<ExportSoundSpec>& sound);
    ~QuickTimeExportWriter() override;

    codec::PixelFormat videoInputFormat() const override;
    codec::PCMFormat soundInputFormat() const override;
    void addVideoFrame(const ImageBuffer& image, int64_t time, int64_t duration) override;
    void addSound(const uint8_t* const* buffers, int frames) override;
    void finish(const std::function<bool(double)>& progress) override;

    // The encoder input format for a codec: 4:2:0 for H.264 and Photo-JPEG, 4:2:2 for the 4:2:2
    // codecs, BGRA for the RGB ones.
    static codec::PixelFormat inputFormatForCodec(codec::FourCC codec);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
