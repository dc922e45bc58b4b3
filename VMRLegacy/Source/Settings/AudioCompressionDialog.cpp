/*
 * Builds a modal form from a component's current settings and writes the choices back once the
 * dialog is accepted. The constructor fills the boxes, storing the real values as item data beside
 * the shown text, then connects the signals and lets updateChoices fit the layout list and the
 * enabled boxes to the format and channel count. run shows the form and, on OK, calls apply, which
 * tries the choices on a copy of the component and assigns that copy back when it has taken them.
 * The component is held by reference and must outlive the dialog.
 */
#include "AudioCompressionDialog.h"

#include "AudioCompressionComponent.h"
#include "AudioFormatServices.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

QString localized(const char* text)
{
    return QCoreApplication::translate("Localizable", text);
}

// Sample sizes of linear PCM: bits and whether they are floating point.
const struct {
    int bits;
    bool isFloat;
    const char* name;
} kSampleSizes[] = {{16, false, "16-bit"}, {24, false, "24-bit"}, {32, false, "32-bit"}, {32, true, "32-bit float"}};

} // namespace

AudioCompressionDialog::AudioCompressionDialog(AudioCompressionComponent& component, QWidget* parent)
    : QDialog(parent), component_(component)
{
    setWindowTitle(component.customName().isEmpty() ? localized("Sound Settings") : component.customName());
    setModal(true);
    AudioStreamBasicDescription asbd;
    component.getOutputStreamDescription(&asbd);

    format_ = new QComboBox(this);
    format_->setObjectName(QStringLiteral("format"));
    QList<OSType> formats;
    QStringList names;
    component.getAvailableCompressionFormats(&formats, &names);
    for (int i = 0; i < formats.size(); ++i)
        format_->addItem(names.value(i), uint(formats[i]));
    // findData answers -1 for a value that is not in the list, and max turns that into the first
    // entry. The other boxes use the same fallback.
    format_->setCurrentIndex(std::max(0, format_->findData(uint(asbd.mFormatID))));

    rate_ = new QComboBox(this);
    rate_->setObjectName(QStringLiteral("rate"));
    // The item data stays in Hz while the text is in kHz: 44100 reads "44.1 kHz".
    for (double r : AudioCompressionComponent::aacSampleRates())
        rate_->addItem(QStringLiteral("%1 kHz").arg(r / 1000.0), r);
    rate_->setCurrentIndex(std::max(0, rate_->findData(asbd.mSampleRate)));

    channels_ = new QSpinBox(this);
    channels_->setObjectName(QStringLiteral("channels"));
    channels_->setRange(1, 8);
    channels_->setValue(int(asbd.mChannelsPerFrame));

    layout_ = new QComboBox(this);
    layout_->setObjectName(QStringLiteral("layout"));

    bitRate_ = new QComboBox(this);
    bitRate_->setObjectName(QStringLiteral("bitRate"));
    // 0 leaves the rate to the codec. The data is in bits per second, so the entry for 128 stores
    // 128000, the unit that setBitRate takes.
    bitRate_->addItem(localized("Automatic"), 0u);
    for (uint k : {64u, 96u, 128u, 160u, 192u, 256u, 320u})
        bitRate_->addItem(QStringLiteral("%1 kbit/s").arg(k), k * 1000);
    bitRate_->setCurrentIndex(std::max(0, bitRate_->findData(component.bitRate())));

    sampleSize_ = new QComboBox(this);
    sampleSize_->setObjectName(QStringLiteral("sampleSize"));
    int size = 0;
    for (int i = 0; i < int(std::size(kSampleSizes)); ++i) {
        // The item data is the row in kSampleSizes, which apply uses to look up both bits and
        // float flag. Two rows have 32 bits, so the bit count alone would not tell them apart. Row
        // 0, 16-bit, is preselected for AAC and for sizes without a row.
        sampleSize_->addItem(localized(kSampleSizes[i].name), i);
        if (asbd.mFormatID == kAudioFormatLinearPCM && kSampleSizes[i].bits == int(asbd.mBitsPerChannel)
            && kSampleSizes[i].isFloat == bool(asbd.mFormatFlags & kAudioFormatFlagIsFloat))
            size = i;
    }
    sampleSize_->setCurrentIndex(size);

    auto* form = new QFormLayout;
    form->addRow(localized("Format:"), format_);
    form->addRow(localized("Rate:"), rate_);
    form->addRow(localized("Channels:"), channels_);
    form->addRow(localized("Layout:"), layout_);
    form->addRow(localized("Bit rate:"), bitRate_);
    form->addRow(localized("Sample size:"), sampleSize_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);

    // Connected only now, when the boxes exist and hold their first values: updateChoices uses
    // five of the member pointers, and the setCurrentIndex and setValue calls above would
    // otherwise have run it too early.
    connect(format_, &QComboBox::currentIndexChanged, this, &AudioCompressionDialog::updateChoices);
    connect(channels_, &QSpinBox::valueChanged, this, &AudioCompressionDialog::updateChoices);
    updateChoices();
    QByteArray current;
    component.getChannelLayout(&current);
    // Stays 0 when the block cannot be parsed, and is 0 for a layout of explicit descriptions. The
    // list has no entry with tag 0, so in both cases the first entry chosen by updateChoices
    // remains.
    uint32_t tag = 0;
    AudioFormatServices::parse(current, &tag, nullptr, nullptr);
    if (const int i = layout_->findData(tag); i >= 0)
        layout_->setCurrentIndex(i);
}

void AudioCompressionDialog::updateChoices()
{
    const bool aac = format_->currentData().toUInt() == kAudioFormatMPEG4AAC;
    bitRate_->setEnabled(aac);
    sampleSize_->setEnabled(!aac);
    // Read before clear(), which drops the current item. A tag that also fits the new channel
    // count stays selected, so a change of format keeps "Stereo (Headphones)"; going from 2 to 6
    // channels finds no match and takes the first entry, Hexagonal.
    const uint32_t previous = layout_->currentData().toUInt();
    layout_->clear();
    for (uint32_t tag : AudioFormatServices::layoutTagsForChannels(channels_->value())) {
        QString name;
        AudioFormatServices::channelLayoutName(AudioFormatServices::layoutWithTag(tag), &name);
        layout_->addItem(name, tag);
    }
    layout_->setCurrentIndex(std::max(0, layout_->findData(previous)));
}

bool AudioCompressionDialog::run()
{
    if (exec() != QDialog::Accepted)
        return false;
    // The dialog is already closed here, so false can also mean that the component refused the
    // values after OK.
    return apply();
}

bool AudioCompressionDialog::apply()
{
    AudioStreamBasicDescription asbd;
    asbd.mFormatID = format_->currentData().toUInt();
    asbd.mSampleRate = rate_->currentData().toDouble();
    asbd.mChannelsPerFrame = uint32_t(channels_->value());
    // Only linear PCM needs a sample size and number type from the form. The remaining fields are
    // completed by setOutputStreamDescription.
    if (asbd.mFormatID == kAudioFormatLinearPCM) {
        const auto& size = kSampleSizes[sampleSize_->currentData().toInt()];
        asbd.mBitsPerChannel = uint32_t(size.bits);
        asbd.mFormatFlags = size.isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger;
    }
    // The component is changed only when it takes every value.
    AudioCompressionComponent next(component_);
    if (next.setOutputStreamDescription(asbd) != 0)
        return false;
    // Must follow the new description: that call resets the layout when the channel count changes,
    // and a layout is refused unless its count matches the format's.
    if (next.setChannelLayout(AudioFormatServices::layoutWithTag(layout_->currentData().toUInt())) != 0)
        return false;
    next.setBitRate(asbd.mFormatID == kAudioFormatMPEG4AAC ? bitRate_->currentData().toUInt() : 0);
    component_ = next;
    return true;
}
