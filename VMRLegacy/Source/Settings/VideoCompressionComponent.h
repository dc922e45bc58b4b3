#pragma once
// The video standard compression component: which codec, at what spatial and temporal quality,
// frame rate, key-frame rate, data rate, frame reordering and multi-pass encoding. Its settings
// container holds, at the root, big-endian:
//   'sptl' 14 bytes  codec type, codec component (0: any), depth (16 bits), spatial quality
//   'tprl' 12 bytes  temporal quality, frame rate (unsigned 16.16, 0: as recorded), key-frame rate
//   'drat' 16 bytes  data rate (bytes/s, 0: quality decides), frame duration, minimum qualities
//   'psfr' 4 bytes   partial sync frame interval
//   'bfra' 1 byte    frame reordering allowed
//   'mpes' 2 bytes   multi-pass on, most passes
//   'cflg' 2 bytes   codec flags
//   'cmfr' 4 bytes   codec manufacturer
//   'vers' 4 bytes   component version (16.16)
// Not thread-safe (see StandardCompression).

#include "StandardCompression.h"
#include "VideoCompressionSession.h"

struct SCSpatialSettings {
    OSType codecType = 0;
    ComponentRef codec = 0;
    int16_t depth = 24;
    int32_t spatialQuality = 0;
    bool operator==(const SCSpatialSettings&) const = default;
};

struct SCTemporalSettings {
    int32_t temporalQuality = 0;
    uint32_t frameRate = 0; // unsigned 16.16 frames per second
    int32_t keyFrameRate = 0;
    bool operator==(const SCTemporalSettings&) const = default;
};

struct SCDataRateSettings {
    int32_t dataRate = 0; // bytes per second
    int32_t frameDuration = 0;
    int32_t minSpatialQuality = 0;
    int32_t minTemporalQuality = 0;
    bool operator==(const SCDataRateSettings&) const = default;
};

class VideoCompressionComponent : public StandardCompression {
public:
    // H.264 at normal quality, frame rate as recorded, key frames as the codec likes.
    VideoCompressionComponent();

    OSStatus setSettingsFromAtomContainer(const AtomContainer& settings) override;
    OSStatus getSettingsAsAtomContainer(AtomContainer* settings) const override;
    std::unique_ptr<StandardCompression> clone() const override;

    SCSpatialSettings spatialSettings() const { return spatial_; }
    // noCodecErr for a codec type this machine cannot compress with (0 keeps the current codec).
    OSStatus setSpatialSettings(const SCSpatialSettings& settings);
    SCTemporalSettings temporalSettings() const { return temporal_; }
    void setTemporalSettings(const SCTemporalSettings& settings) { temporal_ = settings; }
    SCDataRateSettings dataRateSettings() const { return dataRate_; }
    void setDataRateSettings(const SCDataRateSettings& settings) { dataRate_ = settings; }
    bool allowFrameReordering() const { return frameReordering_; }
    void setAllowFrameReordering(bool allow) { frameReordering_ = allow; }
    bool multipass() const { return multipass_; }
    void setMultipass(bool on) { multipass_ = on; }
    uint8_t maxPasses() const { return maxPasses_; }
    uint32_t partialSyncInterval() const { return partialSync_; }
    uint16_t codecFlags() const { return codecFlags_; }
    OSType codecManufacturer() const { return manufacturer_; }

    // The compression-session options of these settings (SCCopyCompressionSessionOptions); the
    // caller fills in the frame size, source format and time scale.
    VideoCompressionSettings compressionSessionOptions() const;

    // SCRequestSequenceSettings: the modal settings dialog on this instance. 0 when accepted
    // (the dialog's values are in place), 1 when cancelled (nothing changed).
    OSStatus requestSequenceSettings();

private:
    SCSpatialSettings spatial_;
    SCTemporalSettings temporal_;
    SCDataRateSettings dataRate_;
    uint32_t partialSync_ = 1;
    bool frameReordering_ = true;
    bool multipass_ = false;
    uint8_t maxPasses_ = 2;
    uint16_t codecFlags_ = 0;
    OSType manufacturer_ = 0x6170706C; // 'appl'
};
