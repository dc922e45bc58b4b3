// The QuickTime lock, the compressor list and the audio-device lookups.

#include "Device.h"

#include "MovieTypes.h"
#include "VMRException.h"
#include "VirtualAudioBackend.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

// Checks the lookups of Device: the shared lock, the codec list, the reading of length-prefixed
// strings and the audio device lists. The audio tests install a virtual backend as the
// process-wide one, fill it with devices that differ in direction, name and liveness, and take it
// away again afterwards. Hardware failures are injected into that backend, so no real device is
// needed.
TEST(Device, TheLockIsOneRecursiveProcessWideLock)
{
    QTLock& lock = Device::generalQTLock();
    EXPECT_EQ(&lock, &Device::generalQTLock());
    std::lock_guard outer(lock);
    EXPECT_TRUE(lock.try_lock()) << "recursive";
    // Balances the try_lock only; the outer guard still holds the lock for the check from the
    // other thread.
    lock.unlock();
    // Starts as true so that the expectation fails unless the thread really stores a refusal. A
    // second thread is needed because a recursive lock admits its own holder again.
    bool other = true;
    std::thread([&] { other = Device::generalQTLock().try_lock(); }).join();
    EXPECT_FALSE(other) << "held by this thread";
}

TEST(Device, CompressorsComeFromTheInstalledCodecs)
{
    const QList<Device> list = Device::compressionFormats();
    ASSERT_FALSE(list.isEmpty());
    const std::optional<Device> h264 = Device::defaultCompressor();
    ASSERT_TRUE(h264);
    EXPECT_EQ(h264->name(), "H.264");
    EXPECT_EQ(h264->identifier(), "'avc1'");
    EXPECT_EQ(h264->rawType(), fourCC("avc1"));
    EXPECT_TRUE(h264->isAlive());
    EXPECT_TRUE(h264->hasCompressFlags());
    EXPECT_EQ(h264->description(), QStringLiteral("H.264 ('avc1', ID:%1)").arg(fourCC("avc1")));

    // The trailing space belongs to the type, which has four characters.
    const std::optional<Device> rle = Device::compressorForType(fourCC("rle "));
    ASSERT_TRUE(rle);
    EXPECT_EQ(rle->name(), "Animation");
    EXPECT_EQ(Device::codecTypeForCompressor("Animation"), fourCC("rle "));
    // An unknown name falls back to the default codec, while an unknown type in the next line
    // gives an empty optional.
    EXPECT_EQ(Device::codecTypeForCompressor("No such codec"), fourCC("avc1"));
    EXPECT_FALSE(Device::compressorForType(fourCC("zzzz")));
    EXPECT_EQ(Device::compressionFormats().size(), list.size()) << "cached";
    EXPECT_TRUE(*h264 == *Device::compressorForType(fourCC("avc1")));
    EXPECT_FALSE(h264->isEqualTo(nullptr));
}

TEST(Device, HandleToStringReadsASignedLengthByte)
{
    // The first byte is the length and the text follows. Length 5 takes "Hello" and ignores the
    // rest, 0xC8 is 200 - 256 = -56 and gives an empty text, and 0x7F is the longest length that
    // still counts as positive.
    struct Case {
        QByteArray block;
        QString text;
    } cases[] = {
        {QByteArray("\x05HelloWorld"), "Hello"},
        {QByteArray(1, '\0'), ""},
        {QByteArray("\xC8") + QByteArray(200, 'x'), ""}, // 200 reads as negative
        {QByteArray("\x7F") + QByteArray(127, 'y'), QString(127, 'y')},
    };
    for (Case& c : cases) {
        // The function takes a pointer to the block's pointer, hence the local variable whose
        // address is passed.
        char* block = c.block.data();
        EXPECT_EQ(Device::handleToString(&block), c.text);
    }
    EXPECT_EQ(Device::handleToString(nullptr), "");
}

// Each device stands for one reason to be listed or left out, and the tests expect the lists in
// the order in which the devices are added here.
class DeviceAudioTest : public testing::Test {
protected:
    void SetUp() override
    {
        backend = std::make_shared<VirtualAudioBackend>();
        AudioBackend::setShared(backend);
        mic = backend->addDevice(spec("mic-uid", "Microphone", {}, {1}));
        speakers = backend->addDevice(spec("out-uid", "Speakers", {2}, {}));
        soundflower = backend->addDevice(spec("sf-uid", "Soundflower (2ch)", {2}, {2}));
        monitor = backend->addDevice(spec("mon-uid", "GlimtraLevelMonitor", {}, {2}));
        gone = backend->addDevice(spec("gone-uid", "Gone", {}, {2}));
        // Removed after being added, so that its ID and UID belonged to a real device once and the
        // lookups meet a dead device rather than an unknown number.
        backend->removeDevice(gone);
    }
    // The backend is shared by the whole process, so it would otherwise outlive this test.
    void TearDown() override { AudioBackend::setShared(nullptr); }

    static VirtualAudioBackend::DeviceSpec spec(const QString& uid, const QString& name, QList<uint32_t> out,
                                                QList<uint32_t> in)
    {
        VirtualAudioBackend::DeviceSpec s;
        s.uid = uid;
        s.name = name;
        s.outputStreams = out;
        s.inputStreams = in;
        return s;
    }

    static QStringList names(const QList<Device>& list)
    {
        QStringList n;
        for (const Device& d : list)
            n << d.name();
        return n;
    }

    std::shared_ptr<VirtualAudioBackend> backend;
    AudioDeviceID mic = 0, speakers = 0, soundflower = 0, monitor = 0, gone = 0;
};

TEST_F(DeviceAudioTest, ListsLeaveOutTheMonitorDeadDevicesAndForInputSoundflower)
{
    // Without an argument the list is for input: Speakers has no input streams, and Soundflower is
    // left out although it has some.
    EXPECT_EQ(names(Device::devices()), QStringList{"Microphone"});
    // False does not mean output only, as Microphone is listed without any output streams.
    EXPECT_EQ(names(Device::devices(false)), (QStringList{"Microphone", "Speakers", "Soundflower (2ch)"}));
    const Device first = Device::devices(false).first();
    EXPECT_EQ(first.identifier(), "mic-uid");
    EXPECT_EQ(first.rawType(), mic);
    EXPECT_TRUE(first.isAlive());
    EXPECT_FALSE(first.hasCompressFlags());

    EXPECT_TRUE(Device::isUIDAvailable("sf-uid"));
    EXPECT_FALSE(Device::isUIDAvailable("mon-uid"));
    EXPECT_FALSE(Device::isUIDAvailable("gone-uid"));
    EXPECT_TRUE(Device::isAudioDeviceIDAvailable(speakers));
    EXPECT_FALSE(Device::isAudioDeviceIDAvailable(gone));
}

TEST_F(DeviceAudioTest, FindsDevicesByNameDirectionAndDefault)
{
    ASSERT_TRUE(Device::findSoundflower2ch());
    EXPECT_EQ(Device::findSoundflower2ch()->rawType(), soundflower);
    // Here the flag does select a direction: false looks for output, true for input.
    EXPECT_FALSE(Device::findDevice("Microphone", false)) << "no output streams";
    EXPECT_TRUE(Device::findDevice("Microphone", true));
    EXPECT_FALSE(Device::findDevice("Gone", true));

    // No default has been set yet, so the optional is empty; the two calls below set one for each
    // direction.
    EXPECT_FALSE(Device::defaultSystemOutputDevice());
    backend->setDefaultDevice(AudioDefaultDevice::Output, speakers);
    backend->setDefaultDevice(AudioDefaultDevice::Input, mic);
    ASSERT_TRUE(Device::defaultSystemOutputDevice());
    EXPECT_EQ(Device::defaultSystemOutputDevice()->name(), "Speakers");
    EXPECT_EQ(Device::defaultAudioChannel()->name(), "Microphone");
    EXPECT_FALSE(Device::findFirstAppleOutputDevice());

    // An excluded or dead device gives an empty optional, whereas ID 0 counts as a caller's
    // mistake and raises.
    EXPECT_FALSE(Device::createDeviceFrom(backend.get(), monitor));
    EXPECT_FALSE(Device::createDeviceFrom(backend.get(), gone)) << "a hardware error";
    try {
        Device::createDeviceFrom(backend.get(), 0);
        ADD_FAILURE() << "nothing raised";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "NoDevice");
        EXPECT_EQ(e.reason(), "Cannot create device, no device was provided");
    }
}

TEST_F(DeviceAudioTest, HardwareErrorsLeaveOutOneDeviceOrEndTheList)
{
    // A failing name lookup costs only that device its place in the list.
    backend->failCalls(speakers, "name", kAudioUnspecifiedError);
    EXPECT_EQ(names(Device::devices(false)), (QStringList{"Microphone", "Soundflower (2ch)"}));
    // ID 0 addresses the backend itself. This failure comes second because it empties the whole
    // list and would hide the effect of the first.
    backend->failCalls(0, "deviceList", kAudioUnspecifiedError);
    EXPECT_TRUE(Device::devices(false).isEmpty());
    EXPECT_FALSE(Device::findSoundflower2ch());
}

} // namespace
