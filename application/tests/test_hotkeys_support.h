#pragma once
// A stand-in for what the hot keys act on (record flow, preset, preview, event tap), counting
// each action, and an alert presenter that answers the accessibility question as scripted.

#include "AlertPresenter.h"
#include "HotKeyTapHandler.h"

#include <QList>
#include <QStringList>
#include <QVariantMap>

class FakeHotKeyHost : public HotKeyHost {
public:
    bool recording_ = false, active = false;
    int records = 0, pauses = 0, aborts = 0, retakes = 0, cameras = 0, resets = 0;
    int abortsWithoutQuestion = 0; // the aborts told that the user added Shift
    QVariantMap preset{{QStringLiteral("showKeyboardInRecording"), true}};
    bool withPreset = true;
    QStringList warnings; // "" for each hideWarning
    bool recording() override { return recording_; }
    void record() override
    {
        ++records;
        recording_ = !recording_;
    }
    void pause() override { ++pauses; }
    void abort(bool shiftAdded) override
    {
        ++aborts;
        abortsWithoutQuestion += shiftAdded ? 1 : 0;
    }
    void beginRetake() override { ++retakes; }
    void toggleCameraEnabled() override { ++cameras; }
    bool applicationIsActive() override { return active; }
    bool hasPreset() override { return withPreset; }
    QVariant presetValue(const QString& key) override { return preset.value(key); }
    void setPresetValue(const QString& key, const QVariant& value) override { preset.insert(key, value); }
    void showWarning(const QString& text) override { warnings << text; }
    void hideWarning() override { warnings << QString(); }
    void resetEventTap() override { ++resets; }
};

// Installed while it lives; each alert takes the next answer (a button index and the box).
class ScriptedQuestions : public AlertPresenter {
public:
    explicit ScriptedQuestions(QList<AlertResponse> answers = {}) : answers_(std::move(answers)) { AlertPresenter::setCurrent(this); }
    ~ScriptedQuestions() override { AlertPresenter::setCurrent(nullptr); }
    AlertResponse runModal(const AlertRequest& request) override
    {
        asked << request;
        return answers_.isEmpty() ? AlertResponse{} : answers_.takeFirst();
    }
    QList<AlertRequest> asked;

private:
    QList<AlertResponse> answers_;
};
