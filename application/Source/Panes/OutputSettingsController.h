#pragma once
// The output settings pane: two buttons open the compression dialogs for the selected preset's
// video and audio formats; an accepted dialog stores the chosen settings in the preset. Main
// thread.

#include "VMRNSViewController.h"

class QLabel;
class QPushButton;

class OutputSettingsController : public VMRNSViewController {
    Q_OBJECT
public:
    explicit OutputSettingsController(QObject* parent = nullptr);

    // The video dialog; on OK the preset takes the settings again, and a frame rate of 0
    // becomes 30. Cancel changes nothing.
    void chooseVideoFormat();
    // The audio dialog for the microphone format; on OK the preset takes the settings again.
    void changeRecordingFormat();

    QPushButton* videoButton() const { return videoButton_; }
    QPushButton* audioButton() const { return audioButton_; }

protected:
    QWidget* loadView() override;

private:
    void endEditing();

    QPushButton* videoButton_ = nullptr;
    QPushButton* audioButton_ = nullptr;
    QLabel* videoDescription_ = nullptr;
    QLabel* audioDescription_ = nullptr;
};
