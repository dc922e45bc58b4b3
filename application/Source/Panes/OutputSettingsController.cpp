/*
 * Lets the user edit a preset's video and audio formats in dialogs and shows a description of each
 * beside its button. Both actions run the same way: finish pending edits, take the settings from
 * the preset, let the dialog work on them, and hand them back only when it is accepted. The labels
 * are not touched there; a binding on the two format keys updates them.
 */
#include "OutputSettingsController.h"

#include "AudioSettings_Leopard.h"
#include "Preset.h"
#include "PresetBindings.h"
#include "SettingsPanes.h"
#include "VideoSettings_Leopard.h"

#include <QFormLayout>
#include <QLabel>
#include <QPushButton>

OutputSettingsController::OutputSettingsController(QObject* parent) : VMRNSViewController(parent) {}

// Takes the focus from whatever widget holds it in the whole window, not just in this pane. Does
// nothing while the view is not loaded.
void OutputSettingsController::endEditing()
{
    // A text field being edited in the pane hands its value over before the dialog opens.
    if (isViewLoaded())
        if (QWidget* focus = view()->window()->focusWidget())
            focus->clearFocus();
}

void OutputSettingsController::chooseVideoFormat()
{
    // Comes before the preset is read, so that the dialog starts from values that include the
    // pending edit.
    endEditing();
    Preset* preset = SettingsPanes::presetFrom(representedObject());
    if (!preset || !preset->videoSettings())
        return;
    // The local handle keeps the settings in reach while the dialog works on the plain pointer.
    const auto settings = preset->videoFormatSettings();
    if (!preset->videoSettings()->show(settings.get()))
        return;
    preset->setVideoFormatSettings(settings);
    // Reached only after an accepted dialog; a rate of 25, for example, is left alone.
    if (preset->videoFrameRate().toDouble() == 0)
        preset->setVideoFrameRate(30);
}

// Follows the steps of chooseVideoFormat without the frame rate; a missing preset or audio
// settings object ends it quietly.
void OutputSettingsController::changeRecordingFormat()
{
    endEditing();
    Preset* preset = SettingsPanes::presetFrom(representedObject());
    if (!preset || !preset->audioSettings())
        return;
    const auto settings = preset->microphoneAudioFormatSettings();
    if (!preset->audioSettings()->show(settings.get()))
        return;
    preset->setMicrophoneAudioFormatSettings(settings);
}

QWidget* OutputSettingsController::loadView()
{
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("OutputSettings"));
    auto* form = new QFormLayout(view);
    videoButton_ = new QPushButton(tr("Video Format..."), view);
    audioButton_ = new QPushButton(tr("Audio Format..."), view);
    videoDescription_ = new QLabel(view);
    audioDescription_ = new QLabel(view);
    form->addRow(videoButton_, videoDescription_);
    form->addRow(audioButton_, audioDescription_);
    connect(videoButton_, &QPushButton::clicked, this, [this] { chooseVideoFormat(); });
    connect(audioButton_, &QPushButton::clicked, this, [this] { changeRecordingFormat(); });
    auto* bindings = new PresetBindings(static_cast<VMRNSViewController*>(this));
    // bindUpdate calls the function straight away, so the buttons and labels must exist by now. A
    // change of either key refreshes both rows.
    bindings->bindUpdate({QStringLiteral("videoFormatSettings"), QStringLiteral("microphoneAudioFormatSettings")},
                         [this](Preset* p) {
                             videoButton_->setEnabled(p);
                             audioButton_->setEnabled(p);
                             videoDescription_->setText(p ? p->videoSettingsDescription() : QString());
                             audioDescription_->setText(p ? p->audioSettingsDescription() : QString());
                         });
    return view;
}
