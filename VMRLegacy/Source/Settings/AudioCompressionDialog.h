#pragma once
// The audio output-format dialog: format, sample rate, channels, channel layout, AAC bit rate and
// linear PCM sample size, edited on one component instance; titled by the component's custom
// name. Main thread only. Child widgets carry object names ("format", "rate", "channels",
// "layout", "bitRate", "sampleSize") so that scripts and tests can drive it.

#include <QDialog>

class QComboBox;
class QSpinBox;
class AudioCompressionComponent;

class AudioCompressionDialog : public QDialog {
    Q_OBJECT
public:
    explicit AudioCompressionDialog(AudioCompressionComponent& component, QWidget* parent = nullptr);

    // Modal; on acceptance writes the values into the component. True when accepted and the
    // component took them.
    bool run();

private:
    void updateChoices();
    bool apply();

    AudioCompressionComponent& component_;
    QComboBox* format_;
    QComboBox* rate_;
    QSpinBox* channels_;
    QComboBox* layout_;
    QComboBox* bitRate_;
    QComboBox* sampleSize_;
};
