#pragma once
// The iPod ('M4VP') and iPad ('M4VH') exports' writer: an MPEG-4 file (.m4v) muxed by
// libavformat's "ipod" muxer with the header in front, H.264 from libx264 in the device's
// profile and AAC-LC stereo from codec::AudioEncoder (priming skipped by the track's edit list,
// padding cut from the last packet).
//
//   device  profile/level  largest picture  peak rate    frame rate
//   iPod    baseline 3.0   640x480          1.5 Mbit/s   30 fps
//   iPad    main 3.1       1280x720         5 Mbit/s     30 fps
// Quality: x264 crf 23 with the "fast" preset; the peak rate caps it for the device's decoder.

#include "ExportWriter.h"
#include "MovieTypes.h"

#include <QString>
#include <memory>
#include <optional>

class MPEG4ExportWriter final : public ExportWriter {
public:
    enum class Device { IPod, IPad };

    // The largest picture and frame rate the device plays.
    static QSize maximumSize(Device device);
    static double maximumFrameRate(Device device);
    // The x264 preset these files are made with.
    static QString preset();

    MPEG4ExportWriter(const QString& path, Device device, const std::optional<ExportVideoSpec>& video,
                      const std::optional<ExportSoundSpec>& sound);
    ~MPEG4ExportWriter() override;

    codec::PixelFormat videoInputFormat() const override { return codec::PixelFormat::YUV420P; }
    codec::PCMFormat soundInputFormat() const override;
    void addVideoFrame(const ImageBuffer& image, int64_t time, int64_t duration) override;
    void addSound(const uint8_t* const* buffers, int frames) override;
    void finish(const std::function<bool(double)>& progress) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
