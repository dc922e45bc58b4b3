#pragma once
// A stand-in for the main window controller as the status displays see it: its observable state
// and the current session's readings, set by the test. record() toggles like the record flow;
// a test may let the stop take a while, as an asynchronous stop does.

#include "Observable.h"
#include "StatusHost.h"

#include <QTimer>

#include <memory>

class FakeSessionReadings : public SessionReadings {
public:
    QString time = QStringLiteral("00:00:07");
    double loadValue = 0.25;
    float level = 0.5f;
    bool diskStage = false;
    QString filename;
    QString recordingTime() const override { return time; }
    double load() const override { return loadValue; }
    float globalAudioLevel() const override { return level; }
    bool diskStageOn() const override { return diskStage; }
    QString recordingFilename() const override { return filename; }
};

class FakeStatusHost : public Observable, public StatusHost {
public:
    bool recording_ = false, paused_ = false, throttled_ = false, prerolling_ = false, camera_ = false;
    std::unique_ptr<FakeSessionReadings> session_ = std::make_unique<FakeSessionReadings>();
    int records = 0, stops = 0, aborts = 0, pauses = 0;
    int stopDelayMs = 0; // how long a stop takes before the preview session is back

    Observable& observable() override { return *this; }
    bool recording() const override { return recording_; }
    bool paused() const override { return paused_; }
    bool captureIsThrottled() const override { return throttled_; }
    bool prerolling() const override { return prerolling_; }
    bool cameraAvailableAndOn() const override { return camera_; }
    SessionReadings* session() const override { return session_.get(); }
    Preset* preset = nullptr;
    Preset* currentPreset() const override { return preset; }

    void set(const char* key, bool FakeStatusHost::*field, bool value)
    {
        const bool old = this->*field;
        this->*field = value;
        didChangeValueForKey(QString::fromLatin1(key), old, value);
    }
    void setRecording(bool on) { set("recording", &FakeStatusHost::recording_, on); }
    void setPaused(bool on) { set("paused", &FakeStatusHost::paused_, on); }
    void setThrottled(bool on) { set("captureIsThrottled", &FakeStatusHost::throttled_, on); }

    // Starting makes a recording session with the given movie; stopping brings back the
    // preview session, which has no movie.
    QString movie;
    void record() override
    {
        ++records;
        if (!recording_) {
            session_->filename = movie;
            setRecording(true);
            return;
        }
        ++stops;
        auto finish = [this] {
            session_->filename.clear();
            setRecording(false);
        };
        if (stopDelayMs > 0)
            QTimer::singleShot(stopDelayMs, finish);
        else
            finish();
    }
    void pause() override { ++pauses; }
    void stop() override
    {
        if (recording_)
            record();
    }
    void abort() override { ++aborts; }
};
