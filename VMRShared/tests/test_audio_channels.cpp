// Channel labels and audio channels: label identity and archiving, channel defaults, the
// announce-once level notice, mono labels, hardware controls per channel element, undo of the
// software volume and the momento dictionary.
#include "test_audio_support.h"

#include "ApplicationServices.h"
#include "AudioChannel.h"
#include "AudioDevice.h"
#include "HostTime.h"
#include "KeyedArchiver.h"
#include "NotificationCenter.h"
#include "UndoManager.h"

#include "TestSupport.h"

TEST(ChannelLabel, NamesNumbersEqualityAndArchive)
{
    // The number is unsigned, but the description prints the same 32 bits as signed, hence -1 in
    // the next check.
    EXPECT_EQ(ChannelLabel::unknown()->label(), 0xFFFFFFFFu);
    EXPECT_EQ(ChannelLabel::unknown()->fullDescription(), QStringLiteral("Unknown (-1)"));
    EXPECT_EQ(ChannelLabel::mono()->fullDescription(), QStringLiteral("Mono (42)"));
    EXPECT_EQ(ChannelLabel::unused()->fullDescription(), QStringLiteral("Unused (0)"));
    const auto left = ChannelLabel::initWithNameAndTag("Left", 1);
    // Another name with the same number: equality goes by the number alone.
    const auto alsoOne = ChannelLabel::initWithNameAndTag("Front", 1);
    EXPECT_TRUE(left->isEqual(alsoOne.get()));
    EXPECT_FALSE(left->isEqual(nullptr));
    EXPECT_FALSE(left->isEqual(ChannelLabel::mono().get()));

    const QByteArray data = KeyedArchiver::archivedDataWithRootObject(left);
    const auto back = KeyedUnarchiver::unarchivedObjectOfClass<ChannelLabel>(data, {"ChannelLabel"});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), QStringLiteral("Left"));
    EXPECT_EQ(back->label(), 1u);
}

TEST(AudioChannel, DefaultsAndPeakHoldClock)
{
    AudioChannel ch;
    EXPECT_EQ(ch.volume(), 1.0f);
    EXPECT_EQ(ch.level(), 0.0f);
    EXPECT_EQ(ch.peak(), 0.0f);
    EXPECT_TRUE(ch.enabled());
    EXPECT_FALSE(ch.selectedLabel());
    // The peak time stays invalid until the first reset, and without it a peak may not drop off,
    // however late it is asked.
    EXPECT_FALSE(ch.lastPeakTime().isValid());
    EXPECT_EQ(ch.name(), QStringLiteral("Ch 1"));
    const uint64_t t0 = vmr_useconds();
    const uint64_t second = uint64_t(VMR_USECONDS_TIMESCALE);
    EXPECT_FALSE(ch.peakCanDropoffAt(t0 + 5 * second)); // never peaked
    ch.resetPeakTimeAt(t0);
    // The hold lasts one second and its end is exclusive: at exactly t0 + second the peak still
    // holds, one tick later it may drop.
    EXPECT_FALSE(ch.peakCanDropoffAt(t0 + second));
    EXPECT_TRUE(ch.peakCanDropoffAt(t0 + second + 1));
    ch.resetPeakTime();
    EXPECT_FALSE(ch.peakCanDropoff());
    // resetPeakTime() takes the current time itself, so the check allows a second of difference
    // rather than asking for an exact value.
    EXPECT_LE(qAbs(ch.lastPeakTime().msecsTo(QDateTime::currentDateTime())), 1000);
}

TEST(AudioChannel, LevelIsAnnouncedOncePerBatchOfWrites)
{
    AudioChannel ch;
    int told = 0;
    QVariant last;
    ch.addObserver("level", [&](const Observable::Change& c) {
        ++told;
        last = c.newValue;
    });
    ch.fireChannelNotification();
    EXPECT_EQ(told, 0);
    // Three marked writes make one announcement, and it carries the level at the time of firing,
    // 30 and not 10. The second call to fire finds the mark cleared and tells nobody.
    ch.setLevelNoNotfy(10);
    ch.setPeakNoNotfy(20);
    ch.setLevelNoNotfy(30);
    ch.fireChannelNotification();
    ch.fireChannelNotification();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(last.toFloat(), 30.0f);
    ch.setLevel(50); // plain setter: no mark
    ch.fireChannelNotification();
    EXPECT_EQ(told, 1);
    ch.setMuted(true); // no device: only the mark
    ch.fireChannelNotification();
    EXPECT_EQ(told, 2);
}

using AudioChannels = VirtualAudioTest;

TEST_F(AudioChannels, MonoDeviceLabelsEveryChannelMono)
{
    // The second argument of spec() lists the playback streams and the third the recording
    // streams, each by its channel count. This device therefore has two record channels and no
    // playback channel.
    const auto d = AudioDevice::deviceForCoreAudioID(backend->addDevice(spec("dev", {}, {2})));
    const auto ch = d->recordChannels()[1];
    ch->setSelectedLabel(ChannelLabel::initWithNameAndTag("Right", 2));
    EXPECT_EQ(ch->selectedLabel()->label(), 2u);
    // Mono hides the chosen label without replacing it: the channel answers 42 while it is on and
    // gives the Right label back once it is off.
    d->setMono(true);
    EXPECT_EQ(ch->selectedLabel()->label(), 42u);
    d->setMono(false);
    EXPECT_EQ(ch->selectedLabel()->label(), 2u);
}

TEST_F(AudioChannels, LabelChangeIsPostedOnlyForAnotherObject)
{
    const auto d = AudioDevice::deviceForCoreAudioID(backend->addDevice(spec("dev", {}, {2})));
    const auto ch = d->recordChannels()[0];
    int posts = 0;
    QVariant object;
    const auto token = NotificationCenter::defaultCenter().addObserver(kAudioChannelLabelChanged, nullptr, [&](const Notification& n) {
        ++posts;
        object = n.object;
    });
    const auto left = ChannelLabel::initWithNameAndTag("Left", 1);
    ch->setSelectedLabel(left);
    // Setting the very same object again is no change, so the count stays at 1.
    ch->setSelectedLabel(left);
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(object.value<AudioChannel::Ptr>(), ch);
    ch->setSelectedLabel(ChannelLabel::initWithNameAndTag("Left", 1)); // equal, but another object
    EXPECT_EQ(posts, 2);
    NotificationCenter::defaultCenter().removeObserver(token);
}

// Element 0 is the master and the channel at index i uses element i + 1, so recordChannels()[1]
// works on element 2. The checks read the scripted backend as well as the channel, to show which
// hardware control was really moved.
TEST_F(AudioChannels, ChannelControlsAreTheElementAfterTheMaster)
{
    auto s = spec("dev", {2}, {2});
    s.channelMuteControls = true;
    const AudioDeviceID id = backend->addDevice(s);
    const auto d = AudioDevice::deviceForCoreAudioID(id);
    const auto first = d->recordChannels()[0];
    const auto last = d->recordChannels()[1];

    EXPECT_TRUE(last->canMute());
    last->setMuted(true);
    EXPECT_TRUE(backend->mute(id, AudioSection::Input, 2));
    EXPECT_FALSE(backend->mute(id, AudioSection::Input, 0)); // the master stays as it was
    EXPECT_TRUE(last->muted());
    // Muting one channel must show neither on its neighbour nor on the master.
    EXPECT_FALSE(first->muted());
    first->setMuted(true);
    EXPECT_TRUE(backend->mute(id, AudioSection::Input, 1));
    EXPECT_FALSE(backend->mute(id, AudioSection::Input, 0));
    // A playback channel mutes its own section.
    d->playbackChannels()[1]->setMuted(true);
    EXPECT_TRUE(backend->mute(id, AudioSection::Output, 2));
    EXPECT_TRUE(last->canSetInputVolume());
    EXPECT_TRUE(last->canSetOutputVolume());

    auto plain = spec("plain", {}, {2});
    plain.volumeControls = false;
    plain.channelMuteControls = false;
    plain.masterMuteControl = false; // no mute at all: a channel falls back to its section's mute
    const auto p = AudioDevice::deviceForCoreAudioID(backend->addDevice(plain))->recordChannels()[1];
    EXPECT_FALSE(p->canMute());
    EXPECT_FALSE(p->muted());
    EXPECT_FALSE(p->canSetInputVolume());
    p->setMuted(true); // no control: only the change mark
    EXPECT_TRUE(p->levelChanged());
}

namespace {
// Hands out one undo manager whatever the window, so the test can undo and redo on the same object
// that the channel registered its change with.
struct UndoingApp : ApplicationServices {
    UndoManager* windowWillReturnUndoManager(QWidget*) override { return &undo; }
    UndoManager undo;
};
} // namespace

TEST_F(AudioChannels, SoftwareVolumeChangesAreUndoableThroughTheApplication)
{
    const auto ch = AudioDevice::deviceForCoreAudioID(backend->addDevice(spec("dev", {}, {1})))->recordChannels()[0];
    ch->setVolume(0.5f); // no application services: nothing registered, no failure
    UndoingApp app;
    ApplicationServices::setShared(&app);
    // With the services set, this change from 0.5 to 0.25 is the first one registered, so a single
    // undo leads back to 0.5.
    ch->setVolume(0.25f);
    ASSERT_TRUE(app.undo.canUndo());
    app.undo.undo();
    EXPECT_FLOAT_EQ(ch->volume(), 0.5f);
    app.undo.redo();
    EXPECT_FLOAT_EQ(ch->volume(), 0.25f);
    // The shared pointer refers to a local object and must be cleared before app goes out of
    // scope.
    ApplicationServices::setShared(nullptr);
}

TEST_F(AudioChannels, MomentoSurvivesAnArchiveAndRestoresAFreshDevice)
{
    const AudioDeviceID id = backend->addDevice(spec("dev", {2}, {2}));
    auto d = AudioDevice::deviceForCoreAudioID(id);
    // Only rec-1 and play-0 are changed. The other two channels keep their defaults and show that
    // a restore does not spill over onto them.
    d->recordChannels()[1]->setVolume(0.5f);
    d->recordChannels()[1]->setEnabled(false);
    d->recordChannels()[1]->setSelectedLabel(ChannelLabel::initWithNameAndTag("Right", 2));
    d->playbackChannels()[0]->setVolume(0.75f);
    const QVariantMap momento = d->momentoDictionary();
    // QMap keeps its keys sorted, so the play keys come before the rec keys.
    EXPECT_EQ(momento.keys(), (QStringList{"play-0", "play-1", "rec-0", "rec-1"}));
    EXPECT_FALSE(momento["rec-0"].toMap()["selectedLabel"].isValid()); // the null marker
    const QByteArray stored = KeyedArchiver::archivedDataWithRootValue(momento);

    // A fresh device of the same kind (the old one is gone).
    backend->removeDevice(id);
    // The removal has to be handled before the new device is added, and the test gives up its own
    // reference too, so that the restore works on a new object.
    backend->flushNotifications();
    d.reset();
    const auto fresh = AudioDevice::deviceForCoreAudioID(backend->addDevice(spec("dev", {2}, {2})));
    // A momento reaches only channel objects that exist already and is not kept for later. The
    // channel lists are therefore fetched below before it is set a second time.
    fresh->setMomentoDictionary(KeyedUnarchiver::unarchiveValueWithData(stored, {"ChannelLabel"}).toMap());
    EXPECT_FLOAT_EQ(fresh->recordChannels()[0]->volume(), 1.0f); // not created yet: nothing restored
    int posts = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(kAudioChannelLabelChanged, nullptr, [&](const Notification&) { ++posts; });
    fresh->recordChannels();
    fresh->playbackChannels();
    fresh->setMomentoDictionary(KeyedUnarchiver::unarchiveValueWithData(stored, {"ChannelLabel"}).toMap());
    const auto ch = fresh->recordChannels()[1];
    EXPECT_FLOAT_EQ(ch->volume(), 0.5f);
    EXPECT_FALSE(ch->enabled());
    ASSERT_TRUE(ch->selectedLabel());
    EXPECT_EQ(ch->selectedLabel()->fullDescription(), QStringLiteral("Right (2)"));
    EXPECT_FALSE(fresh->recordChannels()[0]->selectedLabel());
    EXPECT_FLOAT_EQ(fresh->playbackChannels()[0]->volume(), 0.75f);
    // Only rec-1 brings a label. The channels without one go from none to none, which is no change
    // and posts nothing.
    EXPECT_EQ(posts, 1);
    NotificationCenter::defaultCenter().removeObserver(token);
}
