#pragma once
// The video compression settings dialog: codec, quality, frame rate, key frames, data rate, frame
// reordering and multi-pass, edited on one component instance. Main thread only. Child widgets
// carry object names ("codec", "quality", "frameRate", "keyFrameRate", "dataRate",
// "frameReordering", "multipass") so that scripts and tests can drive it.

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QSpinBox;
class VideoCompressionComponent;

class VideoCompressionDialog : public QDialog {
    Q_OBJECT
public:
    explicit VideoCompressionDialog(VideoCompressionComponent& component, QWidget* parent = nullptr);

    // Modal; on acceptance writes the values into the component. True when accepted.
    bool run();

private:
    void apply();

    VideoCompressionComponent& component_;
    QComboBox* codec_;
    QComboBox* quality_;
    QDoubleSpinBox* frameRate_;
    QSpinBox* keyFrameRate_;
    QSpinBox* dataRate_;
    QCheckBox* frameReordering_;
    QCheckBox* multipass_;
    double shownFrameRate_ = 0;
    int shownDataRate_ = 0;
};
