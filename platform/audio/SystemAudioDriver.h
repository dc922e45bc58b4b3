#pragma once
// The virtual device through which the computer's own sound is recorded: a two-channel null sink
// of the sound server whose monitor is the device's input. "Installing the driver" loads it now
// and adds a login entry that loads it again at every login; "uninstalling" unloads it and
// removes the entry. No administrator rights are needed.
//
// The login entry is an XDG autostart file, "$XDG_CONFIG_HOME/autostart/glimtra-system-audio.desktop",
// whose Exec line is the install command. (A line in the sound server's default.pa would not be
// read by PipeWire's PulseAudio server; the autostart entry works with both.)
//
// A SystemAudioDriver runs the backend's commands as child processes of its own, one after the
// other, and writes or removes the login entry when they have all succeeded. It lives on the
// thread whose event loop runs it (normally the main thread). terminate() signals only those
// children.

#include "AudioBackend.h"

#include <QObject>
#include <QVersionNumber>

#include <memory>
#include <optional>

inline const QString kSystemAudioDeviceUID = QStringLiteral("SoundflowerEngine:0");
inline const QString kSystemAudioDeviceName = QStringLiteral("Soundflower (2ch)");
inline const QString kSystemAudioSinkName = QStringLiteral("glimtra_system_audio");

class QProcess;

class SystemAudioDriver : public QObject {
    Q_OBJECT
public:
    enum class Action { Install, Uninstall };

    explicit SystemAudioDriver(std::shared_ptr<AudioBackend> backend = AudioBackend::shared(), QObject* parent = nullptr);
    ~SystemAudioDriver() override; // terminates a child that still runs

    // The version that install() sets up; the login entry records it.
    static QVersionNumber driverVersion();
    static QString loginEntryPath();
    static bool hasLoginEntry();
    // The version recorded in the login entry; nothing without an entry (or one without a version).
    static std::optional<QVersionNumber> loginEntryVersion();

    // The program that runs the commands ("pactl"'s path), empty when it is not installed.
    QString commandProgram() const;

    // Starts the first child. False (reason in *error) when a run is going on, when install has
    // no command (the tools are missing), or when the child cannot be started. An uninstall with
    // nothing to unload removes the login entry and finishes at once (finished() is still
    // emitted, from the event loop).
    bool start(Action action, QString* error = nullptr);
    bool isRunning() const;
    // The running child's process ID, 0 when none runs.
    qint64 processId() const;
    // Sends the termination signal to the running child (ours, never another process); the run
    // ends as failed.
    void terminate();
    // Waits for the run to end (tests, shutdown); false on time-out.
    bool waitForFinished(int msecs = 30000);
    bool lastRunSucceeded() const { return succeeded_; }
    QString lastError() const { return error_; }

signals:
    void finished(bool success);

private:
    bool startNext();
    void childFinished(int exitCode, int exitStatus);
    void finish(bool success, const QString& error);
    static bool writeLoginEntry(const AudioDriverCommand& command, QString* error);
    static bool removeLoginEntry(QString* error);

    std::shared_ptr<AudioBackend> backend_;
    Action action_ = Action::Install;
    QList<AudioDriverCommand> pending_;
    AudioDriverCommand installCommand_;
    QProcess* child_ = nullptr;
    bool running_ = false;
    bool succeeded_ = false;
    QString error_;
};
