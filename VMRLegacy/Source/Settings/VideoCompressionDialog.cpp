/*
 * Builds a modal form from the settings that a video compression component holds and, on Ok,
 * writes the edited values back to it. The constructor fills the widgets and remembers the frame
 * rate and data rate as displayed; run shows the form and calls apply only on acceptance. apply
 * compares the remembered figures with the widgets, so that a rate the user left alone is not
 * altered by display rounding. The component is held by reference and must outlive the dialog.
 */
#include "VideoCompressionDialog.h"

#include "CodecRegistry.h"
#include "Constants.h"
#include "VideoCompressionComponent.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

namespace {

QString localized(const char* text)
{
    return QCoreApplication::translate("Localizable", text);
}

} // namespace

VideoCompressionDialog::VideoCompressionDialog(VideoCompressionComponent& component, QWidget* parent)
    : QDialog(parent), component_(component)
{
    setWindowTitle(localized("Compression Settings"));
    setModal(true);
    const uint32_t prefs = component.preferenceFlags();
    const SCSpatialSettings spatial = component.spatialSettings();
    const SCTemporalSettings temporal = component.temporalSettings();

    codec_ = new QComboBox(this);
    codec_->setObjectName(QStringLiteral("codec"));
    for (const CodecInfo& c : CodecRegistry::videoCompressors())
        codec_->addItem(c.name, uint(c.type));
    // A stored codec that is not in the list gives -1 from findData, which becomes the first
    // entry; Ok then stores that entry's codec.
    codec_->setCurrentIndex(std::max(0, codec_->findData(uint(spatial.codecType))));

    // The quality scale of the interface, index 0..5.
    quality_ = new QComboBox(this);
    quality_->setObjectName(QStringLiteral("quality"));
    // Index 2 stays selected when the stored quality equals none of the six levels, and Ok then
    // writes that entry's level.
    int current = 2;
    for (long i = 0; i <= 5; ++i) {
        const long level = Constants::toCodecQuality(i);
        quality_->addItem(Constants::videoQualityForCodecQ(level), int(level));
        if (level == spatial.spatialQuality)
            current = int(i);
    }
    quality_->setCurrentIndex(current);

    frameRate_ = new QDoubleSpinBox(this);
    frameRate_->setObjectName(QStringLiteral("frameRate"));
    // The range has to be set before the value: a fresh QDoubleSpinBox ends at 99.99 and would
    // clamp a rate such as 120.
    frameRate_->setRange(0, 240);
    frameRate_->setDecimals(2);
    frameRate_->setSpecialValueText(localized("Current"));
    frameRate_->setValue(temporal.frameRate / 65536.0);
    // Read back after the box has rounded to two decimals: 0x001DF851 is about 29.969986 but is
    // remembered as 29.97, so it compares equal in apply until the user changes it.
    shownFrameRate_ = frameRate_->value();
    // A disabled box keeps its value, so apply then leaves the stored rate alone.
    frameRate_->setEnabled(!(prefs & SCPreference::disableFrameRateItem));

    keyFrameRate_ = new QSpinBox(this);
    keyFrameRate_->setObjectName(QStringLiteral("keyFrameRate"));
    keyFrameRate_->setRange(0, 100000);
    keyFrameRate_->setSpecialValueText(localized("Automatic"));
    keyFrameRate_->setValue(temporal.keyFrameRate);

    // Kilobits per second when the preferences ask for it, else kilobytes.
    const bool kilobits = prefs & SCPreference::showDataRateAsKilobits;
    dataRate_ = new QSpinBox(this);
    dataRate_->setObjectName(QStringLiteral("dataRate"));
    // At this ceiling the conversion in apply still fits a 32-bit int: 1000000 * 1024 is
    // 1024000000.
    dataRate_->setRange(0, 1000000);
    dataRate_->setSuffix(kilobits ? localized(" kbit/s") : localized(" KB/s"));
    dataRate_->setSpecialValueText(localized("Automatic"));
    const int32_t bytes = component.dataRateSettings().dataRate;
    // Integer division drops the remainder: 100000 bytes per second shows as 800 kbit/s or as 97
    // KB/s.
    dataRate_->setValue(kilobits ? bytes * 8 / 1000 : bytes / 1024);
    shownDataRate_ = dataRate_->value();

    frameReordering_ = new QCheckBox(localized("Frame reordering"), this);
    frameReordering_->setObjectName(QStringLiteral("frameReordering"));
    frameReordering_->setChecked(component.allowFrameReordering());
    multipass_ = new QCheckBox(localized("Multi-pass"), this);
    multipass_->setObjectName(QStringLiteral("multipass"));
    multipass_->setChecked(component.multipass());

    auto* form = new QFormLayout;
    form->addRow(localized("Compression type:"), codec_);
    form->addRow(localized("Quality:"), quality_);
    form->addRow(localized("Frame rate:"), frameRate_);
    form->addRow(localized("Key frame every (frames):"), keyFrameRate_);
    form->addRow(localized("Data rate:"), dataRate_);
    form->addRow(QString(), frameReordering_);
    form->addRow(QString(), multipass_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // VideoSettings::showComponent inserts its preview at the top of this layout and finds it by a
    // cast to QBoxLayout, so the outer layout must stay a box layout.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

bool VideoCompressionDialog::run()
{
    if (exec() != QDialog::Accepted)
        return false;
    apply();
    return true;
}

void VideoCompressionDialog::apply()
{
    // Starting from the current record keeps any field that the dialog has no widget for; the
    // temporal and data rate records below are treated the same way.
    SCSpatialSettings spatial = component_.spatialSettings();
    spatial.codecType = codec_->currentData().toUInt();
    spatial.spatialQuality = quality_->currentData().toInt();
    component_.setSpatialSettings(spatial);

    SCTemporalSettings temporal = component_.temporalSettings();
    // One quality box serves both records, so the temporal quality follows the spatial one.
    temporal.temporalQuality = spatial.spatialQuality;
    // The spin boxes round what they show; untouched values keep their stored bits.
    if (frameRate_->value() != shownFrameRate_)
        temporal.frameRate = uint32_t(std::lround(frameRate_->value() * 65536.0));
    temporal.keyFrameRate = keyFrameRate_->value();
    component_.setTemporalSettings(temporal);

    SCDataRateSettings rate = component_.dataRateSettings();
    // Must give the same unit as in the constructor, since the number in the box is converted by
    // it.
    const bool kilobits = component_.preferenceFlags() & SCPreference::showDataRateAsKilobits;
    // Writing back an untouched 97 KB/s would turn 100000 bytes into 99328. A changed value is
    // converted directly, for example 1000 kbit/s to 125000 bytes per second.
    if (dataRate_->value() != shownDataRate_)
        rate.dataRate = kilobits ? dataRate_->value() * 1000 / 8 : dataRate_->value() * 1024;
    component_.setDataRateSettings(rate);
    component_.setAllowFrameReordering(frameReordering_->isChecked());
    component_.setMultipass(multipass_->isChecked());
}
