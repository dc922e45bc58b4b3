#pragma once
// The computer going to sleep and waking up, as logind announces it (PrepareForSleep of
// org.freedesktop.login1.Manager on the system bus). Where the bus or logind does not answer,
// the watch hears nothing and says so through listening().
//
// Thread: an object lives on the thread that made it; the handler runs there, through that
// thread's event loop. Not thread-safe.

#include <QObject>

#include <functional>

class SleepWatch : public QObject {
    Q_OBJECT
public:
    // Session: the same signal on the session bus (tests send it there).
    enum class Bus { System, Session };
    // goingToSleep true: the computer is about to sleep; false: it has woken up.
    using Handler = std::function<void(bool goingToSleep)>;

    explicit SleepWatch(Handler handler, Bus bus = Bus::System, QObject* parent = nullptr);
    ~SleepWatch() override;

    // The bus took the subscription.
    bool listening() const { return listening_; }

private Q_SLOTS:
    void prepareForSleep(bool start);

private:
    Handler handler_;
    bool listening_ = false;
};
