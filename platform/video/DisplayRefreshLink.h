#pragma once
// A thread that ticks once per refresh of a display and calls its registered callbacks with
// the time of the tick and the time at which the frame being prepared will be shown (one
// refresh later). The rate is the display's refresh rate (platform/screen) when a display is
// given or, without one, the main display's; 60 Hz when there is no X server or it does not say.
//
// Threads: the callbacks run on the link's own thread, named "Display link", one after the
// other in the order they were added. Adding and removing may happen from any thread, also
// from inside a callback; once removeOutputCallback() has returned on another thread, that
// callback is not running and is not called again. start() and stop() from any thread but not
// from a callback; the destructor stops and joins the thread.

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

struct VideoTimeStamp {
    int64_t videoTime = 0;          // in videoTimeScale units since the link started
    int32_t videoTimeScale = 0;
    int64_t videoRefreshPeriod = 0; // in videoTimeScale units
    uint64_t hostTime = 0;          // CLOCK_MONOTONIC nanoseconds
    double rateScalar = 1.0;
    uint64_t flags = 0;             // kVideoTimeStamp... valid bits
};

inline constexpr uint64_t kVideoTimeStampVideoTimeValid = 1 << 0;
inline constexpr uint64_t kVideoTimeStampHostTimeValid = 1 << 1;
inline constexpr uint64_t kVideoTimeStampRateScalarValid = 1 << 4;

struct VideoTime {
    int64_t timeValue = 0;
    int32_t timeScale = 0;
    bool indefinite = false; // the display did not say its rate
};

class DisplayRefreshLink {
public:
    // Answers a status (0 = success); the value goes to the caller as it is.
    using OutputCallback = std::function<int(const VideoTimeStamp& now, const VideoTimeStamp& outputTime,
                                             uint64_t flagsIn, uint64_t* flagsOut)>;

    // displayID 0: the main display. Raises VMRException "DisplayLink" for a display that
    // does not exist.
    explicit DisplayRefreshLink(uint32_t displayID = 0);
    // A link at a given rate, without asking any display (for tests and off-screen work).
    static std::unique_ptr<DisplayRefreshLink> withRate(double hz);
    ~DisplayRefreshLink();
    DisplayRefreshLink(const DisplayRefreshLink&) = delete;
    DisplayRefreshLink& operator=(const DisplayRefreshLink&) = delete;

    // An id for removal; never 0.
    int addOutputCallback(OutputCallback callback);
    void removeOutputCallback(int id);

    // 0, or kPixelBufferDisplayLinkAlreadyRunning (the link keeps running).
    int start();
    void stop();
    bool isRunning() const;

    uint32_t displayID() const;
    double nominalRefreshRate() const;
    VideoTime nominalOutputVideoRefreshPeriod() const;
    // Ticks since the link was made.
    uint64_t tickCount() const;

private:
    DisplayRefreshLink(uint32_t displayID, double hz, bool nominal);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
