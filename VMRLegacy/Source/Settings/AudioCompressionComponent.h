#pragma once
// The audio standard compression component: the output format (stream description), its magic
// cookie, its channel layout, the AAC bit rate and the dialog's title. Formats on offer are the
// codec layer's AAC and linear PCM. Its settings container holds, at the root, big-endian:
//   'asbd' 40 bytes  the stream description (rate as an IEEE double, then eight 32-bit fields)
//   'clay'           the channel layout (tag, bitmap, count, then label, flags, three floats each)
//   'arat' 4 bytes   AAC bit rate in bits per second (0: the codec's choice)
//   'ssct' 4, 'ssrt' 4 (unsigned 16.16), 'ssss' 2, 'sscc' 2: format, rate, sample size and
//                    channels for readers of the older sound settings; used only without 'asbd'
// Not thread-safe (see StandardCompression).

#include "AudioStreamBasicDescription.h"
#include "StandardCompression.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class AudioCompressionComponent : public StandardCompression {
public:
    // AAC, 44.1 kHz, stereo.
    AudioCompressionComponent();

    OSStatus setSettingsFromAtomContainer(const AtomContainer& settings) override;
    OSStatus getSettingsAsAtomContainer(AtomContainer* settings) const override;
    std::unique_ptr<StandardCompression> clone() const override;

    // 'osbd'. Setting checks and completes the description (AAC: a rate AAC has, 1-8 channels,
    // 1024 frames per packet; linear PCM: integer 8/16/24/32 or float 32/64 bits, packed and
    // interleaved) and answers paramErr for one it cannot produce. A new channel count resets
    // the layout to the count's well-known one (or discrete channels in order).
    OSStatus getOutputStreamDescription(AudioStreamBasicDescription* asbd) const;
    OSStatus setOutputStreamDescription(const AudioStreamBasicDescription& asbd);
    // 'kuki': the format's magic cookie (AAC's AudioSpecificConfig; none for linear PCM).
    OSStatus getMagicCookie(QByteArray* cookie) const;
    // 'clay' as a layout block (AudioFormatServices). Setting refuses a layout whose channel count
    // is not the format's (paramErr).
    OSStatus getChannelLayout(QByteArray* layout) const;
    OSStatus setChannelLayout(const QByteArray& layout);
    // 'xprc': the dialog's title, at most 31 characters (longer ones are cut).
    void setCustomName(const QString& name);
    QString customName() const { return customName_; }
    // 'avl#' and 'vln#': the layout tags for the format's channel count and their names.
    OSStatus getAvailableLayoutTags(QList<uint32_t>* tags, QStringList* names) const;
    // 'acf#' and 'cnm#': the output formats on offer and their names.
    OSStatus getAvailableCompressionFormats(QList<OSType>* formats, QStringList* names) const;

    uint32_t bitRate() const { return bitRate_; }
    void setBitRate(uint32_t bitsPerSecond) { bitRate_ = bitsPerSecond; }

    // The modal settings dialog on this instance. 0 when accepted, 1 when cancelled.
    OSStatus requestImageSettings();

    // The sample rates AAC can be written at, ascending.
    static QList<double> aacSampleRates();

private:
    AudioStreamBasicDescription asbd_;
    QByteArray layout_;
    uint32_t bitRate_ = 0;
    QString customName_;
};
