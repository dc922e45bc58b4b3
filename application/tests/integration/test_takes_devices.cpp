// Takes whose sound devices leave the sound server in mid-take (their modules unloaded, as a
// headset is unplugged) or whose default output the user changes, through the real program and
// judged by the table's rules (TakeTable.h), with the cue scene's flashes and beeps: every sound
// track lasts as long as the picture, what a device that left could not deliver is silence of
// its length (the user is told), and the cues that the devices still there recorded stay in step
// with the picture.

#include "TakeTable.h"

namespace takedevices {

using taketable::Row;
using taketable::row;
using taketable::Run;
using taketable::Shape;
using taketable::TakesAndFaults;

QString pactl(const QStringList& args, int* status = nullptr) { return taketable::sh(QStringLiteral("pactl"), args, status); }

bool hasSink(const QString& name)
{
    for (const QString& line : pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).split(u'\n'))
        if (line.section(u'\t', 1, 1) == name)
            return true;
    return false;
}

// Unloads the null sink of that name (its monitor with it) from the sound server.
void unloadSink(Run& run, const QString& name)
{
    const QString modules = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    const QRegularExpression argument(QStringLiteral("sink_name=") + QRegularExpression::escape(name) + QStringLiteral("(\\s|$)"));
    for (const QString& line : modules.split(u'\n'))
        if (line.contains(argument)) {
            int status = 0;
            pactl({QStringLiteral("unload-module"), line.section(u'\t', 0, 0)}, &status);
            if (status != 0)
                run.fail(QStringLiteral("%1 could not be unloaded").arg(name));
            return;
        }
    run.fail(QStringLiteral("no %1 to unload (run under scripts/with-session)").arg(name));
}

// A take of the cue scene whose device (the null sink of that name) leaves after `before` seconds;
// the take goes on for `after` seconds more. justBefore runs just before it leaves.
Row deviceLeaves(const char* name, const QString& sink, double before, double after, std::function<void(Run&)> justBefore = {})
{
    Row r = row(name, Shape::Plain, taketable::Fault::NoFault);
    r.cues = true;
    r.presets = taketable::recordTheCueScene;
    r.during = [sink, before, after, justBefore](Run& run) {
        run.scene->play(before);
        run.faultFrom = run.movieTimeNow();
        if (justBefore)
            justBefore(run);
        unloadSink(run, sink);
        run.faultTo = run.movieTimeNow();
        run.scene->play(after);
    };
    return r;
}

// The session's real output (glimtra_null, whose monitor was the default microphone before the
// cue microphone): the play-through of both pipes. Loaded again, as with-session has it, once the
// row is done.
Row realOutputLeaves()
{
    Row r = deviceLeaves("RealOutputLeavesWhileRecording", QStringLiteral("glimtra_null"), 3, 5);
    r.after = [](Run&) {
        if (hasSink(QStringLiteral("glimtra_null")))
            return;
        pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=glimtra_null"),
               QStringLiteral("sink_properties=device.description=Glimtra_Null")});
        pactl({QStringLiteral("set-default-sink"), QStringLiteral("glimtra_null")});
    };
    return r;
}

// Mutes the cue scene's tone: the sound server moves a stream whose sink goes to the default
// sink (the computer-sound device while a take runs), and the tone would sound there instead.
void muteTheTone(Run& run)
{
    int input = -1;
    for (const QString& line : pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}).split(u'\n')) {
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1String("Sink Input #")))
            input = t.mid(12).toInt();
        else if (t.startsWith(QLatin1String("media.name = ")) && t.contains(QLatin1String("bench fidelity tone")) && input >= 0) {
            pactl({QStringLiteral("set-sink-input-mute"), QString::number(input), QStringLiteral("1")});
            return;
        }
    }
    run.fail(QStringLiteral("the cue scene plays no tone into the microphone"));
}

// The cue microphone leaves: the microphone's track goes on as silence and the user is told;
// the computer's sound, and with it every beep, is not touched.
Row microphoneLeaves()
{
    Row r = deviceLeaves("MicrophoneLeavesWhileRecording", QStringLiteral("cue_microphone"), 5, 3, muteTheTone);
    r.alertExpected = true;
    return r;
}

// The computer-sound device leaves: its track goes on as silence (the beeps after it go to the
// user's output, which comes back) and the user is told. Loaded again for the take that follows.
Row computerSoundDeviceLeaves()
{
    Row r = deviceLeaves("ComputerSoundDeviceLeavesWhileRecording", taketable::kComputerSoundSink, 5, 3);
    r.alertExpected = true;
    const auto during = r.during;
    r.during = [during](Run& run) {
        during(run);
        run.faultTo = 1e9; // no beep after the device left is the computer's sound's
    };
    r.after = [](Run&) {
        if (!hasSink(taketable::kComputerSoundSink))
            taketable::ComputerSoundDevice::load();
    };
    return r;
}

QString defaultSink() { return pactl({QStringLiteral("get-default-sink")}).trimmed(); }

// The user makes another output the default in mid-take (a new null sink, as a headset that
// comes in and is chosen in the sound settings): the computer's sound goes on being recorded,
// and every beep after the change has its flash; the user is told; and the take's end leaves
// the user's choice the default, as the program idle leaves it (the computer-sound device is
// the default only while a take records it).
Row defaultOutputChanged()
{
    static const QString kChosen = QStringLiteral("chosen_output");
    Row r = row("DefaultOutputChangedWhileRecording", Shape::Plain, taketable::Fault::NoFault);
    r.cues = true;
    r.presets = taketable::recordTheCueScene;
    r.alertExpected = true;
    r.during = [](Run& run) {
        run.scene->play(3);
        run.faultFrom = run.movieTimeNow();
        int status = 0;
        pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + kChosen,
               QStringLiteral("channels=2"), QStringLiteral("sink_properties=device.description=Chosen_Output")},
              &status);
        if (status == 0)
            pactl({QStringLiteral("set-default-sink"), kChosen}, &status);
        if (status != 0)
            run.fail(QStringLiteral("no output of the user's to choose"));
        run.faultTo = run.movieTimeNow();
        run.scene->play(5);
    };
    r.after = [](Run& run) {
        QString now;
        if (!killedrecordings::waitFor([&] { return (now = defaultSink()) == kChosen; }, 20000))
            run.fail(QStringLiteral("the program idle after the take leaves %1 the default output, not the user's choice %2")
                         .arg(now, kChosen));
        // The session's sinks as with-session has them, for the take that follows.
        pactl({QStringLiteral("set-default-sink"), QStringLiteral("glimtra_null")});
        unloadSink(run, kChosen);
    };
    return r;
}

INSTANTIATE_TEST_SUITE_P(DevicesLeave, TakesAndFaults,
                         ::testing::Values(realOutputLeaves(), microphoneLeaves(), computerSoundDeviceLeaves(), defaultOutputChanged()),
                         taketable::rowName);

} // namespace takedevices
