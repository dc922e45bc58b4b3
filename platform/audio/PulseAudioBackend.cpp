#include "PulseAudioBackend.h"

#include "AudioNotifier.h"
#include "PulseAudioStream.h"
#include "SystemAudioDriver.h"

#include <QHash>
#include <QStandardPaths>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// How long one request may take before the server counts as hung.
constexpr int kRequestTimeoutMs = 5000;
// How long a query waits for the server to answer a probe once a request has timed out.
constexpr int kProbeWaitMs = 200;
// Waits between connection attempts while no server answers (doubling up to the maximum).
constexpr int kRetryFirstMs = 1000;
constexpr int kRetryMaxMs = 8000;

const char* const kUidProperty = "glimtra.device.uid";

uint64_t monotonicNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

QString prop(const pa_proplist* p, const char* key)
{
    const char* v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? QString::fromUtf8(v) : QString();
}

struct Port {
    std::string name;
    QString description;
    bool operator==(const Port&) const = default;
};

// A sink or a source as the server described it.
struct Node {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    QString description;
    uint32_t card = PA_INVALID_INDEX;
    uint32_t ownerModule = PA_INVALID_INDEX;
    uint32_t monitorSource = PA_INVALID_INDEX; // sinks
    uint32_t monitorOfSink = PA_INVALID_INDEX; // sources
    pa_sample_spec spec{};
    pa_channel_map map{};
    pa_cvolume volume{};
    bool muted = false;
    pa_usec_t latency = 0;
    QString uidProperty;
    QString bus;
    QString deviceClass;
    std::vector<Port> ports;
    std::string activePort;
};

struct Card {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    QString description;
    QString bus;
    QString uidProperty;
};

struct Snapshot {
    std::vector<Node> sinks;
    std::vector<Node> sources;
    std::vector<Card> cards;
    std::string defaultSink;
    std::string defaultSource;
    bool ok = true;
};

// Sinks and sources carry the same fields under the same names.
template <typename Info>
Node nodeFromInfo(const Info* i)
{
    Node n;
    n.index = i->index;
    n.name = i->name ? i->name : "";
    n.description = QString::fromUtf8(i->description ? i->description : n.name.c_str());
    n.card = i->card;
    n.ownerModule = i->owner_module;
    n.spec = i->sample_spec;
    n.map = i->channel_map;
    n.volume = i->volume;
    n.muted = i->mute;
    n.latency = i->latency;
    n.uidProperty = prop(i->proplist, kUidProperty);
    n.bus = prop(i->proplist, PA_PROP_DEVICE_BUS);
    n.deviceClass = prop(i->proplist, PA_PROP_DEVICE_CLASS);
    for (uint32_t p = 0; p < i->n_ports; ++p)
        n.ports.push_back({i->ports[p]->name, QString::fromUtf8(i->ports[p]->description)});
    if (i->active_port)
        n.activePort = i->active_port->name;
    return n;
}

Node nodeFromSink(const pa_sink_info* i)
{
    Node n = nodeFromInfo(i);
    n.monitorSource = i->monitor_source;
    return n;
}

Node nodeFromSource(const pa_source_info* i)
{
    Node n = nodeFromInfo(i);
    n.monitorOfSink = i->monitor_of_sink;
    return n;
}

float toScalar(pa_volume_t v)
{
    return std::min(1.0f, float(double(v) / double(PA_VOLUME_NORM)));
}

pa_volume_t fromScalar(float s)
{
    return pa_volume_t(std::lround(double(std::clamp(s, 0.0f, 1.0f)) * double(PA_VOLUME_NORM)));
}

uint32_t labelForPosition(pa_channel_position_t p)
{
    switch (p) {
    case PA_CHANNEL_POSITION_MONO: return kAudioChannelLabelMono;
    case PA_CHANNEL_POSITION_FRONT_LEFT: return 1;
    case PA_CHANNEL_POSITION_FRONT_RIGHT: return 2;
    case PA_CHANNEL_POSITION_FRONT_CENTER: return 3;
    case PA_CHANNEL_POSITION_LFE: return 4;
    case PA_CHANNEL_POSITION_REAR_LEFT: return 5;
    case PA_CHANNEL_POSITION_REAR_RIGHT: return 6;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return 7;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return 8;
    case PA_CHANNEL_POSITION_REAR_CENTER: return 9;
    case PA_CHANNEL_POSITION_SIDE_LEFT: return 10;
    case PA_CHANNEL_POSITION_SIDE_RIGHT: return 11;
    case PA_CHANNEL_POSITION_TOP_CENTER: return 12;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return 13;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return 14;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return 15;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return 16;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return 17;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return 18;
    default:
        if (p >= PA_CHANNEL_POSITION_AUX0 && p <= PA_CHANNEL_POSITION_AUX31)
            return kAudioChannelLabelDiscrete0 + uint32_t(p - PA_CHANNEL_POSITION_AUX0);
        return kAudioChannelLabelUnknown;
    }
}

uint32_t transportFor(const QString& bus, const QString& deviceClass, bool hasCard)
{
    if (bus == QLatin1String("usb"))
        return kAudioTransportUSB;
    if (bus == QLatin1String("bluetooth"))
        return kAudioTransportBluetooth;
    if (bus == QLatin1String("pci") || bus == QLatin1String("isa") || bus == QLatin1String("platform"))
        return kAudioTransportBuiltIn;
    if (!hasCard || deviceClass == QLatin1String("abstract"))
        return kAudioTransportVirtual;
    return kAudioTransportUnknown;
}

// One device as derived from a snapshot.
struct DeviceState {
    QString key;
    QString uid;
    QString name;
    uint32_t transport = kAudioTransportUnknown;
    std::optional<Node> sink;
    std::optional<Node> source; // a real source, or the sink's monitor
    std::string monitorName;    // the sink's monitor source
};

std::vector<DeviceState> devicesFrom(const Snapshot& s)
{
    std::vector<DeviceState> out;
    std::set<uint32_t> usedSinks, usedSources;
    auto sourceByIndex = [&](uint32_t idx) -> const Node* {
        for (const auto& n : s.sources)
            if (n.index == idx)
                return &n;
        return nullptr;
    };
    for (const Card& c : s.cards) {
        const Node* sink = nullptr;
        const Node* source = nullptr;
        for (const auto& n : s.sinks)
            if (n.card == c.index && (!sink || n.index < sink->index))
                sink = &n;
        for (const auto& n : s.sources)
            if (n.card == c.index && n.monitorOfSink == PA_INVALID_INDEX && (!source || n.index < source->index))
                source = &n;
        if (!sink && !source)
            continue;
        DeviceState d;
        d.key = QStringLiteral("card:") + QString::fromStdString(c.name);
        d.uid = !c.uidProperty.isEmpty() ? c.uidProperty : QString::fromStdString(c.name);
        d.name = !c.description.isEmpty() ? c.description : QString::fromStdString(c.name);
        d.transport = transportFor(c.bus, {}, true);
        if (sink) {
            d.sink = *sink;
            usedSinks.insert(sink->index);
            if (const Node* mon = sourceByIndex(sink->monitorSource))
                d.monitorName = mon->name;
        }
        if (source) {
            d.source = *source;
            usedSources.insert(source->index);
        } else if (sink) {
            if (const Node* mon = sourceByIndex(sink->monitorSource))
                d.source = *mon;
        }
        out.push_back(std::move(d));
    }
    for (const auto& n : s.sinks) {
        if (usedSinks.count(n.index))
            continue;
        DeviceState d;
        d.key = QStringLiteral("sink:") + QString::fromStdString(n.name);
        d.uid = !n.uidProperty.isEmpty() ? n.uidProperty : QString::fromStdString(n.name);
        d.name = n.description;
        d.transport = transportFor(n.bus, n.deviceClass, n.card != PA_INVALID_INDEX);
        d.sink = n;
        if (const Node* mon = sourceByIndex(n.monitorSource)) {
            d.source = *mon;
            d.monitorName = mon->name;
        }
        out.push_back(std::move(d));
    }
    for (const auto& n : s.sources) {
        if (usedSources.count(n.index) || n.monitorOfSink != PA_INVALID_INDEX)
            continue;
        DeviceState d;
        d.key = QStringLiteral("source:") + QString::fromStdString(n.name);
        d.uid = !n.uidProperty.isEmpty() ? n.uidProperty : QString::fromStdString(n.name);
        d.name = n.description;
        d.transport = transportFor(n.bus, n.deviceClass, n.card != PA_INVALID_INDEX);
        d.source = n;
        out.push_back(std::move(d));
    }
    return out;
}

AudioStatus statusFor(pa_context* c)
{
    const int err = c ? pa_context_errno(c) : PA_ERR_CONNECTIONREFUSED;
    switch (err) {
    case PA_ERR_NOENTITY: return kAudioBadDeviceError;
    case PA_ERR_ACCESS:
    case PA_ERR_INVALID:
    case PA_ERR_NOTSUPPORTED: return kAudioIllegalOperationError;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED:
    case PA_ERR_TIMEOUT: return kAudioNotRunningError;
    default: return kAudioUnspecifiedError;
    }
}

} // namespace

struct PulseAudioBackend::Impl {
    struct Record {
        AudioDeviceID id = 0;
        bool alive = true;
        DeviceState state;
        uint64_t bornAt = 0;
    };

    // Declared first so that it outlives the main loop that posts to it.
    AudioNotifier notifier;

    // The open streams per device, newest last; shared with the streams, which may outlive us.
    struct OpenStreams {
        std::mutex mutex;
        std::multimap<std::pair<AudioDeviceID, bool>, AudioStream*> streams; // (device, input)
    };
    std::shared_ptr<OpenStreams> openStreams = std::make_shared<OpenStreams>();

    // The newest open stream of the device (input first when asked for either); throws when none.
    template <typename Fn>
    auto withStream(AudioDeviceID device, std::optional<bool> input, Fn fn)
    {
        std::lock_guard lock(openStreams->mutex);
        AudioStream* found = nullptr;
        for (bool in : {true, false}) {
            if (input && *input != in)
                continue;
            auto range = openStreams->streams.equal_range({device, in});
            for (auto it = range.first; it != range.second; ++it)
                found = it->second;
            if (found)
                break;
        }
        if (!found)
            throw AudioHardwareError(kAudioNotRunningError, QStringLiteral("No stream is open on sound device %1").arg(device));
        return fn(*found);
    }

    pa_threaded_mainloop* loop = nullptr;
    pa_mainloop_api* api = nullptr;
    pa_context* ctx = nullptr;
    pa_defer_event* refreshEvent = nullptr;
    pa_time_event* retryEvent = nullptr;
    int retryMs = kRetryFirstMs;
    bool shuttingDown = false;
    // A request timed out on a connection that is still up: the server is stopped or hung.
    // Until it answers again (a probe, an event) every query fails at once instead of waiting
    // for its time-out, so that a stop, say, is not held up by each of its queries in turn.
    bool unanswered = false;
    bool probing = false;

    // The model; touched only with the main-loop lock held.
    std::map<AudioDeviceID, Record> records;
    QHash<QString, AudioDeviceID> liveKeys;
    std::vector<AudioDeviceID> order;
    std::string defaultSink;
    std::string defaultSource;
    AudioDeviceID nextID = 1;
    bool pictured = false; // the first picture of the devices is not a change

    struct Fetch {
        Impl* impl = nullptr;
        Snapshot snap;
        int pending = 0;
        bool async = false;
    };

    // --- locking
    struct Lock {
        explicit Lock(Impl* i) : impl(i)
        {
            if (pa_threaded_mainloop_in_thread(impl->loop))
                throw AudioHardwareError(kAudioIllegalOperationError, QStringLiteral("Sound server call on its own thread"));
            pa_threaded_mainloop_lock(impl->loop);
        }
        ~Lock() { pa_threaded_mainloop_unlock(impl->loop); }
        Impl* impl;
    };

    bool connected() const { return ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY; }

    // --- connection (main-loop thread or with the lock held)
    void connect()
    {
        if (shuttingDown)
            return;
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Glimtra HD");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.velmarook.glimtra");
        ctx = pa_context_new_with_proplist(api, "Glimtra HD", props);
        pa_proplist_free(props);
        if (!ctx) {
            scheduleRetry();
            return;
        }
        pa_context_set_state_callback(ctx, &Impl::onState, this);
        pa_context_set_subscribe_callback(ctx, &Impl::onEvent, this);
        if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            dropContext();
    }

    void dropContext()
    {
        if (!ctx)
            return;
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
        ctx = nullptr;
        apply(Snapshot{}); // every device is gone with the server
        pa_threaded_mainloop_signal(loop, 0);
        scheduleRetry();
    }

    void scheduleRetry()
    {
        if (shuttingDown || retryEvent)
            return;
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, pa_usec_t(retryMs) * PA_USEC_PER_MSEC);
        retryMs = std::min(retryMs * 2, kRetryMaxMs);
        retryEvent = api->time_new(api, &tv, &Impl::onRetry, this);
    }

    static void onRetry(pa_mainloop_api* a, pa_time_event* e, const timeval*, void* ud)
    {
        auto* self = static_cast<Impl*>(ud);
        a->time_free(e);
        self->retryEvent = nullptr;
        if (!self->ctx)
            self->connect();
    }

    static void onState(pa_context* c, void* ud)
    {
        auto* self = static_cast<Impl*>(ud);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            self->retryMs = kRetryFirstMs;
            const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE
                                                     | PA_SUBSCRIPTION_MASK_CARD | PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr))
                pa_operation_unref(op);
            self->startFetch(true);
            pa_threaded_mainloop_signal(self->loop, 0);
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->dropContext();
            break;
        default:
            break;
        }
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* ud)
    {
        auto* self = static_cast<Impl*>(ud);
        self->unanswered = false;
        // Deferred, so that a burst of events (a module brings a sink and its monitor) is read in
        // one go.
        self->api->defer_enable(self->refreshEvent, 1);
    }

    static void onRefresh(pa_mainloop_api* a, pa_defer_event* e, void* ud)
    {
        a->defer_enable(e, 0);
        auto* self = static_cast<Impl*>(ud);
        if (self->connected())
            self->startFetch(true);
    }

    // --- reading the server's state
    static void fetchDone(Fetch* f)
    {
        if (--f->pending > 0)
            return;
        Impl* self = f->impl;
        if (f->async) {
            if (f->snap.ok)
                self->unanswered = false;
            if (f->snap.ok && self->connected())
                self->apply(f->snap);
            delete f;
        } else {
            pa_threaded_mainloop_signal(self->loop, 0);
        }
    }

    static void onServer(pa_context*, const pa_server_info* i, void* ud)
    {
        auto* f = static_cast<Fetch*>(ud);
        if (i) {
            f->snap.defaultSink = i->default_sink_name ? i->default_sink_name : "";
            f->snap.defaultSource = i->default_source_name ? i->default_source_name : "";
        } else {
            f->snap.ok = false;
        }
        fetchDone(f);
    }

    static void onCard(pa_context*, const pa_card_info* i, int eol, void* ud)
    {
        auto* f = static_cast<Fetch*>(ud);
        if (eol < 0)
            f->snap.ok = false;
        if (eol) {
            fetchDone(f);
            return;
        }
        Card c;
        c.index = i->index;
        c.name = i->name ? i->name : "";
        c.description = prop(i->proplist, PA_PROP_DEVICE_DESCRIPTION);
        c.bus = prop(i->proplist, PA_PROP_DEVICE_BUS);
        c.uidProperty = prop(i->proplist, kUidProperty);
        f->snap.cards.push_back(std::move(c));
    }

    static void onSink(pa_context*, const pa_sink_info* i, int eol, void* ud)
    {
        auto* f = static_cast<Fetch*>(ud);
        if (eol < 0)
            f->snap.ok = false;
        if (eol) {
            fetchDone(f);
            return;
        }
        f->snap.sinks.push_back(nodeFromSink(i));
    }

    static void onSource(pa_context*, const pa_source_info* i, int eol, void* ud)
    {
        auto* f = static_cast<Fetch*>(ud);
        if (eol < 0)
            f->snap.ok = false;
        if (eol) {
            fetchDone(f);
            return;
        }
        f->snap.sources.push_back(nodeFromSource(i));
    }

    // Issues the four requests; answers the operations (null where a request could not be sent).
    std::vector<pa_operation*> issueFetch(Fetch* f)
    {
        f->impl = this;
        f->pending = 4;
        std::vector<pa_operation*> ops = {
            pa_context_get_server_info(ctx, &Impl::onServer, f),
            pa_context_get_card_info_list(ctx, &Impl::onCard, f),
            pa_context_get_sink_info_list(ctx, &Impl::onSink, f),
            pa_context_get_source_info_list(ctx, &Impl::onSource, f),
        };
        for (auto* op : ops)
            if (!op) {
                f->snap.ok = false;
                --f->pending;
            }
        return ops;
    }

    void startFetch(bool async)
    {
        auto* f = new Fetch;
        f->async = async;
        auto ops = issueFetch(f);
        for (auto* op : ops)
            if (op)
                pa_operation_unref(op);
        if (f->pending == 0)
            delete f;
    }

    // Waits, with the lock held, until cond() or the time-out; false on time-out or a lost server.
    template <typename Cond>
    bool waitFor(Cond cond, bool needConnection = true, int timeoutMs = kRequestTimeoutMs)
    {
        bool timedOut = false;
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, pa_usec_t(timeoutMs) * PA_USEC_PER_MSEC);
        struct Flag {
            bool* timedOut;
            pa_threaded_mainloop* loop;
        } flag{&timedOut, loop};
        pa_time_event* ev = api->time_new(
            api, &tv,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
                auto* fl = static_cast<Flag*>(ud);
                *fl->timedOut = true;
                pa_threaded_mainloop_signal(fl->loop, 0);
            },
            &flag);
        while (!cond() && !timedOut && (!needConnection || connected()))
            pa_threaded_mainloop_wait(loop);
        api->time_free(ev);
        const bool met = cond();
        if (!met && timedOut && connected())
            unanswered = true;
        return met;
    }

    // With the lock held: throws at once while the server does not answer, and asks it whether
    // it is back (the answer ends the wait for the queries that follow).
    void failWhileUnanswered(const QString& what)
    {
        if (!unanswered || !connected())
            return;
        if (!probing) {
            pa_server_info_cb_t cb = [](pa_context*, const pa_server_info* i, void* ud) {
                auto* self = static_cast<Impl*>(ud);
                self->probing = false;
                if (i) {
                    self->unanswered = false;
                    pa_threaded_mainloop_signal(self->loop, 0);
                }
            };
            if (pa_operation* op = pa_context_get_server_info(ctx, cb, this)) {
                probing = true;
                pa_operation_unref(op);
            }
        }
        // A server that is back (or one that was only slow, or our own process that was held
        // up) answers the probe at once.
        if (waitFor([this] { return !unanswered; }, true, kProbeWaitMs))
            return;
        throw AudioHardwareError(kAudioNotRunningError, what + QStringLiteral(": the sound server does not answer"));
    }

    // Reads the whole state now and applies it (lock held). Without a server, nothing changes.
    void refresh()
    {
        if (!connected())
            return;
        failWhileUnanswered(QStringLiteral("Reading the sound devices"));
        Fetch f;
        auto ops = issueFetch(&f);
        const bool done = waitFor([&] { return f.pending == 0; });
        for (auto* op : ops) {
            if (!op)
                continue;
            if (!done)
                pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        if (!done) {
            // Our callbacks may still refer to f: the cancelled operations never call them again.
            throw AudioHardwareError(kAudioNotRunningError, QStringLiteral("The sound server did not answer"));
        }
        if (f.snap.ok)
            apply(f.snap);
    }

    // Runs one request that reports success (lock held).
    template <typename Issue>
    void request(Issue issue, const QString& what)
    {
        if (!connected())
            throw AudioHardwareError(kAudioNotRunningError, what + QStringLiteral(": no sound server"));
        failWhileUnanswered(what);
        struct Result {
            bool done = false;
            int success = 0;
            pa_threaded_mainloop* loop;
        } r{false, 0, loop};
        pa_context_success_cb_t cb = [](pa_context*, int success, void* ud) {
            auto* res = static_cast<Result*>(ud);
            res->done = true;
            res->success = success;
            pa_threaded_mainloop_signal(res->loop, 0);
        };
        pa_operation* op = issue(cb, &r);
        if (!op)
            throw AudioHardwareError(statusFor(ctx), what);
        const bool done = waitFor([&] { return r.done; });
        if (!done)
            pa_operation_cancel(op);
        pa_operation_unref(op);
        if (!done)
            throw AudioHardwareError(kAudioNotRunningError, what + QStringLiteral(": the sound server did not answer"));
        if (!r.success)
            throw AudioHardwareError(statusFor(ctx), what + QStringLiteral(": ") + QString::fromUtf8(pa_strerror(pa_context_errno(ctx))));
        refresh();
    }

    // --- the model
    void apply(const Snapshot& s)
    {
        const std::vector<DeviceState> now = devicesFrom(s);
        std::vector<AudioDeviceID> newOrder;
        std::vector<AudioDeviceID> removed;
        bool added = false;
        QHash<QString, AudioDeviceID> keys;
        for (const DeviceState& st : now) {
            if (keys.contains(st.key))
                continue; // two sinks of the same name cannot exist; guard anyway
            auto it = liveKeys.find(st.key);
            if (it == liveKeys.end()) {
                Record r;
                r.id = nextID++;
                r.state = st;
                r.bornAt = monotonicNanoseconds();
                keys.insert(st.key, r.id);
                newOrder.push_back(r.id);
                records.emplace(r.id, std::move(r));
                added = true;
            } else {
                Record& r = records[it.value()];
                announceChanges(r.id, r.state, st);
                r.state = st;
                keys.insert(st.key, r.id);
                newOrder.push_back(r.id);
            }
        }
        for (auto it = liveKeys.begin(); it != liveKeys.end(); ++it) {
            if (keys.contains(it.key()))
                continue;
            Record& r = records[it.value()];
            r.alive = false;
            removed.push_back(r.id);
        }
        liveKeys = keys;
        order = newOrder;
        if (!pictured) {
            pictured = true;
            defaultSink = s.defaultSink;
            defaultSource = s.defaultSource;
            return;
        }
        for (AudioDeviceID id : removed)
            notifier.postDevice(id, kAudioMasterElement, false, kAudioPropertyDeviceIsAlive);
        if (added || !removed.empty())
            notifier.postSystem(kAudioPropertyDevices);
        if (s.defaultSink != defaultSink) {
            defaultSink = s.defaultSink;
            notifier.postSystem(kAudioPropertyDefaultOutputDevice);
            notifier.postSystem(kAudioPropertyDefaultSystemOutputDevice);
        }
        if (s.defaultSource != defaultSource) {
            defaultSource = s.defaultSource;
            notifier.postSystem(kAudioPropertyDefaultInputDevice);
        }
    }

    void announceSection(AudioDeviceID id, const std::optional<Node>& before, const std::optional<Node>& after, bool input)
    {
        if (before.has_value() != after.has_value()) {
            notifier.postDevice(id, kAudioMasterElement, input, kAudioPropertyStreamConfiguration);
            return;
        }
        if (!after)
            return;
        const Node& a = *before;
        const Node& b = *after;
        if (a.spec.channels != b.spec.channels || a.index != b.index)
            notifier.postDevice(id, kAudioMasterElement, input, kAudioPropertyStreamConfiguration);
        if (a.spec.rate != b.spec.rate)
            notifier.postDevice(id, kAudioMasterElement, input, kAudioPropertyNominalSampleRate);
        if (toScalar(pa_cvolume_max(&a.volume)) != toScalar(pa_cvolume_max(&b.volume)))
            notifier.postDevice(id, kAudioMasterElement, input, kAudioPropertyVolumeScalar);
        const uint8_t n = std::min(a.volume.channels, b.volume.channels);
        for (uint8_t c = 0; c < n; ++c)
            if (a.volume.values[c] != b.volume.values[c])
                notifier.postDevice(id, c + 1u, input, kAudioPropertyVolumeScalar);
        if (a.muted != b.muted)
            notifier.postDevice(id, kAudioMasterElement, input, kAudioPropertyMute);
        if (a.activePort != b.activePort)
            notifier.postDevice(id, kAudioMasterElement, input, kAudioPropertyDataSource);
    }

    void announceChanges(AudioDeviceID id, const DeviceState& before, const DeviceState& after)
    {
        if (before.name != after.name)
            notifier.postDevice(id, kAudioMasterElement, false, kAudioPropertyName);
        announceSection(id, before.sink, after.sink, false);
        announceSection(id, before.source, after.source, true);
    }

    // The record of a live device (lock held, after a refresh); throws for gone or unknown IDs.
    Record& live(AudioDeviceID id)
    {
        auto it = records.find(id);
        if (it == records.end() || !it->second.alive)
            throw AudioHardwareError(kAudioBadDeviceError, QStringLiteral("No sound device %1").arg(id));
        return it->second;
    }

    const Node& node(AudioDeviceID id, AudioSection section)
    {
        Record& r = live(id);
        const auto& n = section == AudioSection::Input ? r.state.source : r.state.sink;
        if (!n)
            throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("Device %1 has no %2 section").arg(id).arg(section == AudioSection::Input ? "input" : "output"));
        return *n;
    }

    const Node* maybeNode(AudioDeviceID id, AudioSection section)
    {
        Record& r = live(id);
        const auto& n = section == AudioSection::Input ? r.state.source : r.state.sink;
        return n ? &*n : nullptr;
    }
};

PulseAudioBackend::PulseAudioBackend() : d(std::make_unique<Impl>())
{
    d->loop = pa_threaded_mainloop_new();
    d->api = pa_threaded_mainloop_get_api(d->loop);
    pa_threaded_mainloop_set_name(d->loop, "Audio server");
    pa_threaded_mainloop_lock(d->loop);
    d->refreshEvent = d->api->defer_new(d->api, &Impl::onRefresh, d.get());
    d->api->defer_enable(d->refreshEvent, 0);
    d->connect();
    pa_threaded_mainloop_unlock(d->loop);
    pa_threaded_mainloop_start(d->loop);

    // Wait for the first connection and the first picture of the devices, so that the first
    // query sees them.
    Impl::Lock lock(d.get());
    d->waitFor([this] {
        if (!d->ctx)
            return true;
        const auto st = pa_context_get_state(d->ctx);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    }, false);
    try {
        d->refresh();
    } catch (const AudioHardwareError&) {
    }
}

PulseAudioBackend::~PulseAudioBackend()
{
    pa_threaded_mainloop_lock(d->loop);
    d->shuttingDown = true;
    if (d->ctx) {
        pa_context_set_state_callback(d->ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(d->ctx, nullptr, nullptr);
        pa_context_disconnect(d->ctx);
        pa_context_unref(d->ctx);
        d->ctx = nullptr;
    }
    if (d->retryEvent)
        d->api->time_free(d->retryEvent);
    d->api->defer_free(d->refreshEvent);
    pa_threaded_mainloop_unlock(d->loop);
    pa_threaded_mainloop_stop(d->loop);
    pa_threaded_mainloop_free(d->loop);
}

bool PulseAudioBackend::isConnected()
{
    Impl::Lock lock(d.get());
    return d->connected();
}

QString PulseAudioBackend::serverName(AudioDeviceID device, AudioSection section)
{
    Impl::Lock lock(d.get());
    d->refresh();
    auto it = d->records.find(device);
    if (it == d->records.end() || !it->second.alive)
        return {};
    const auto& n = section == AudioSection::Input ? it->second.state.source : it->second.state.sink;
    return n ? QString::fromStdString(n->name) : QString();
}

QList<AudioDeviceID> PulseAudioBackend::deviceList()
{
    Impl::Lock lock(d.get());
    d->refresh();
    return QList<AudioDeviceID>(d->order.begin(), d->order.end());
}

AudioDeviceID PulseAudioBackend::deviceForUID(const QString& uid)
{
    Impl::Lock lock(d.get());
    d->refresh();
    for (AudioDeviceID id : d->order)
        if (d->records[id].state.uid == uid)
            return id;
    return 0;
}

AudioDeviceID PulseAudioBackend::defaultDevice(AudioDefaultDevice which)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const bool input = which == AudioDefaultDevice::Input;
    const std::string& wanted = input ? d->defaultSource : d->defaultSink;
    if (wanted.empty())
        return 0;
    for (AudioDeviceID id : d->order) {
        const DeviceState& st = d->records[id].state;
        const auto& n = input ? st.source : st.sink;
        if (n && n->name == wanted)
            return id;
    }
    if (input) {
        // The default source may be the monitor of a card's sink, which is not that card's input;
        // the monitor still belongs to the sink's device.
        for (AudioDeviceID id : d->order)
            if (d->records[id].state.monitorName == wanted)
                return id;
    }
    return 0;
}

void PulseAudioBackend::setDefaultDevice(AudioDefaultDevice which, AudioDeviceID device)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const bool input = which == AudioDefaultDevice::Input;
    const Impl::Record& r = d->live(device);
    const auto& n = input ? r.state.source : r.state.sink;
    if (!n)
        throw AudioHardwareError(kAudioIllegalOperationError, QStringLiteral("Device %1 has no %2").arg(device).arg(input ? "input" : "output"));
    const std::string name = n->name;
    pa_context* c = d->ctx;
    d->request(
        [&](pa_context_success_cb_t cb, void* ud) {
            return input ? pa_context_set_default_source(c, name.c_str(), cb, ud)
                         : pa_context_set_default_sink(c, name.c_str(), cb, ud);
        },
        QStringLiteral("Setting the default device"));
}

bool PulseAudioBackend::isAlive(AudioDeviceID device)
{
    Impl::Lock lock(d.get());
    d->refresh();
    auto it = d->records.find(device);
    if (it == d->records.end())
        throw AudioHardwareError(kAudioBadDeviceError, QStringLiteral("No sound device %1").arg(device));
    return it->second.alive;
}

QString PulseAudioBackend::name(AudioDeviceID device)
{
    Impl::Lock lock(d.get());
    d->refresh();
    return d->live(device).state.name;
}

QString PulseAudioBackend::uid(AudioDeviceID device)
{
    Impl::Lock lock(d.get());
    d->refresh();
    return d->live(device).state.uid;
}

uint32_t PulseAudioBackend::transportType(AudioDeviceID device)
{
    Impl::Lock lock(d.get());
    d->refresh();
    return d->live(device).state.transport;
}

QList<uint32_t> PulseAudioBackend::streamChannels(AudioDeviceID device, AudioSection section)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node* n = d->maybeNode(device, section);
    if (!n)
        return {};
    return {uint32_t(n->spec.channels)};
}

double PulseAudioBackend::nominalSampleRate(AudioDeviceID device)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Impl::Record& r = d->live(device);
    const auto& n = r.state.sink ? r.state.sink : r.state.source;
    return n ? double(n->spec.rate) : 0.0;
}

uint32_t PulseAudioBackend::bufferFrameSize(AudioDeviceID device)
{
    {
        Impl::Lock lock(d.get());
        d->refresh();
        d->live(device);
    }
    return d->withStream(device, std::nullopt, [](AudioStream& s) { return s.figures().bufferFrames; });
}

uint32_t PulseAudioBackend::maxVariableBufferFrameSize(AudioDeviceID device)
{
    {
        Impl::Lock lock(d.get());
        d->refresh();
        d->live(device);
    }
    return d->withStream(device, std::nullopt, [](AudioStream& s) { return s.figures().maxBufferFrames; });
}

uint32_t PulseAudioBackend::safetyOffset(AudioDeviceID device, AudioSection section)
{
    Impl::Lock lock(d.get());
    d->refresh();
    d->node(device, section);
    return 0; // the server keeps its own margins inside the latency it reports
}

uint32_t PulseAudioBackend::latency(AudioDeviceID device, AudioSection section)
{
    uint32_t rate = 0;
    pa_usec_t serverLatency = 0;
    {
        Impl::Lock lock(d.get());
        d->refresh();
        const Node& n = d->node(device, section);
        rate = n.spec.rate;
        serverLatency = n.latency;
    }
    try {
        return d->withStream(device, section == AudioSection::Input, [](AudioStream& s) { return s.figures().latencyFrames; });
    } catch (const AudioHardwareError&) {
        // Without a stream of ours, the latency the server reports for the sink or source.
        return uint32_t(double(serverLatency) * double(rate) / 1e6);
    }
}

AudioTimeStamp PulseAudioBackend::currentTime(AudioDeviceID device)
{
    {
        Impl::Lock lock(d.get());
        d->refresh();
        d->live(device);
    }
    // The device has a clock for us only through a running stream; never the host clock scaled,
    // which would hide every drift.
    return d->withStream(device, std::nullopt, [](AudioStream& s) { return s.currentTime(); });
}

std::unique_ptr<AudioStream> PulseAudioBackend::openStream(AudioDeviceID device, AudioSection section, double sampleRate,
                                                           uint32_t channels, uint32_t bufferFrames, AudioStreamClient* client)
{
    PulseAudioStream::Spec spec;
    {
        Impl::Lock lock(d.get());
        d->refresh();
        const Impl::Record& r = d->live(device);
        const bool input = section == AudioSection::Input;
        const auto& n = input ? r.state.source : r.state.sink;
        if (!n)
            throw AudioHardwareError(kAudioIllegalOperationError, QStringLiteral("Device %1 has no %2").arg(device).arg(input ? "input" : "output"));
        spec.serverName = n->name;
        for (uint8_t c = 0; c < n->map.channels; ++c)
            spec.channelLabels.append(labelForPosition(n->map.map[c]));
        spec.record = input;
    }
    spec.sampleRate = sampleRate;
    spec.channels = channels;
    spec.bufferFrames = bufferFrames ? bufferFrames : 512;
    const auto key = std::make_pair(device, section == AudioSection::Input);
    std::weak_ptr<Impl::OpenStreams> registry = d->openStreams;
    auto holder = std::make_shared<AudioStream*>(nullptr);
    auto stream = std::make_unique<PulseAudioStream>(spec, client, [registry, key, holder] {
        if (auto r = registry.lock()) {
            std::lock_guard lock(r->mutex);
            auto range = r->streams.equal_range(key);
            for (auto it = range.first; it != range.second; ++it)
                if (it->second == *holder) {
                    r->streams.erase(it);
                    break;
                }
        }
    });
    *holder = stream.get();
    {
        std::lock_guard lock(d->openStreams->mutex);
        d->openStreams->streams.emplace(key, stream.get());
    }
    return stream;
}

QList<uint32_t> PulseAudioBackend::preferredChannelLabels(AudioDeviceID device, AudioSection section)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node& n = d->node(device, section);
    QList<uint32_t> labels;
    for (uint8_t c = 0; c < n.map.channels; ++c)
        labels.append(labelForPosition(n.map.map[c]));
    if (labels.isEmpty())
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No channel map"));
    return labels;
}

bool PulseAudioBackend::hasVolumeControl(AudioDeviceID device, AudioSection section, uint32_t element)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node* n = d->maybeNode(device, section);
    return n && element <= n->volume.channels;
}

bool PulseAudioBackend::isVolumeSettable(AudioDeviceID device, AudioSection section, uint32_t element)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node& n = d->node(device, section);
    if (element > n.volume.channels)
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No volume control on element %1").arg(element));
    return true; // the server scales in software where the hardware cannot
}

float PulseAudioBackend::volume(AudioDeviceID device, AudioSection section, uint32_t element)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node& n = d->node(device, section);
    if (element > n.volume.channels)
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No volume control on element %1").arg(element));
    return element == 0 ? toScalar(pa_cvolume_max(&n.volume)) : toScalar(n.volume.values[element - 1]);
}

void PulseAudioBackend::setVolume(AudioDeviceID device, AudioSection section, uint32_t element, float scalar)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node& n = d->node(device, section);
    if (element > n.volume.channels)
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No volume control on element %1").arg(element));
    pa_cvolume cv = n.volume;
    const pa_volume_t v = fromScalar(scalar);
    if (element == 0) {
        if (pa_cvolume_max(&cv) == PA_VOLUME_MUTED)
            pa_cvolume_set(&cv, cv.channels, v);
        else
            pa_cvolume_scale(&cv, v); // keeps the balance between the channels
    } else {
        cv.values[element - 1] = v;
    }
    const uint32_t index = n.index;
    const bool input = section == AudioSection::Input;
    pa_context* c = d->ctx;
    d->request(
        [&](pa_context_success_cb_t cb, void* ud) {
            return input ? pa_context_set_source_volume_by_index(c, index, &cv, cb, ud)
                         : pa_context_set_sink_volume_by_index(c, index, &cv, cb, ud);
        },
        QStringLiteral("Setting the volume"));
}

bool PulseAudioBackend::hasMuteControl(AudioDeviceID device, AudioSection section, uint32_t element)
{
    Impl::Lock lock(d.get());
    d->refresh();
    return d->maybeNode(device, section) && element == kAudioMasterElement;
}

bool PulseAudioBackend::isMuteSettable(AudioDeviceID device, AudioSection section, uint32_t element)
{
    Impl::Lock lock(d.get());
    d->refresh();
    d->node(device, section);
    if (element != kAudioMasterElement)
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No mute control on element %1").arg(element));
    return true;
}

bool PulseAudioBackend::mute(AudioDeviceID device, AudioSection section, uint32_t element)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node& n = d->node(device, section);
    if (element != kAudioMasterElement)
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No mute control on element %1").arg(element));
    return n.muted;
}

void PulseAudioBackend::setMute(AudioDeviceID device, AudioSection section, uint32_t element, bool muted)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node& n = d->node(device, section);
    if (element != kAudioMasterElement)
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No mute control on element %1").arg(element));
    const uint32_t index = n.index;
    const bool input = section == AudioSection::Input;
    pa_context* c = d->ctx;
    d->request(
        [&](pa_context_success_cb_t cb, void* ud) {
            return input ? pa_context_set_source_mute_by_index(c, index, muted, cb, ud)
                         : pa_context_set_sink_mute_by_index(c, index, muted, cb, ud);
        },
        QStringLiteral("Setting the mute state"));
}

bool PulseAudioBackend::hasDataSourceControl(AudioDeviceID device, AudioSection section)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node* n = d->maybeNode(device, section);
    return n && !n->ports.empty();
}

bool PulseAudioBackend::isDataSourceSettable(AudioDeviceID device, AudioSection section)
{
    Impl::Lock lock(d.get());
    d->refresh();
    if (d->node(device, section).ports.empty())
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No data sources"));
    return true;
}

QList<uint32_t> PulseAudioBackend::dataSources(AudioDeviceID device, AudioSection section)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node& n = d->node(device, section);
    QList<uint32_t> ids;
    for (size_t i = 0; i < n.ports.size(); ++i)
        ids.append(uint32_t(i + 1));
    return ids;
}

uint32_t PulseAudioBackend::currentDataSource(AudioDeviceID device, AudioSection section)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node& n = d->node(device, section);
    for (size_t i = 0; i < n.ports.size(); ++i)
        if (n.ports[i].name == n.activePort)
            return uint32_t(i + 1);
    return 0;
}

void PulseAudioBackend::setCurrentDataSource(AudioDeviceID device, AudioSection section, uint32_t source)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node& n = d->node(device, section);
    if (source == 0 || source > n.ports.size())
        throw AudioHardwareError(kAudioIllegalOperationError, QStringLiteral("No data source %1").arg(source));
    const std::string port = n.ports[source - 1].name;
    const uint32_t index = n.index;
    const bool input = section == AudioSection::Input;
    pa_context* c = d->ctx;
    d->request(
        [&](pa_context_success_cb_t cb, void* ud) {
            return input ? pa_context_set_source_port_by_index(c, index, port.c_str(), cb, ud)
                         : pa_context_set_sink_port_by_index(c, index, port.c_str(), cb, ud);
        },
        QStringLiteral("Setting the data source"));
}

QString PulseAudioBackend::dataSourceName(AudioDeviceID device, AudioSection section, uint32_t source)
{
    Impl::Lock lock(d.get());
    d->refresh();
    const Node& n = d->node(device, section);
    if (source == 0 || source > n.ports.size())
        throw AudioHardwareError(kAudioIllegalOperationError, QStringLiteral("No data source %1").arg(source));
    return n.ports[source - 1].description;
}

AudioBackend::ListenerToken PulseAudioBackend::addSystemListener(SystemListener listener)
{
    return d->notifier.addSystemListener(std::move(listener));
}

AudioBackend::ListenerToken PulseAudioBackend::addDeviceListener(AudioDeviceID device, DeviceListener listener)
{
    {
        Impl::Lock lock(d.get());
        d->live(device);
    }
    return d->notifier.addDeviceListener(device, std::move(listener));
}

void PulseAudioBackend::removeListener(ListenerToken token)
{
    d->notifier.removeListener(token);
}

void PulseAudioBackend::flushNotifications()
{
    d->notifier.flush();
}

AudioDriverCommand PulseAudioBackend::defaultDeviceCommand(AudioDefaultDevice which, AudioDeviceID device)
{
    const QString pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    Impl::Lock lock(d.get());
    d->refresh();
    const auto it = d->records.find(device);
    if (pactl.isEmpty() || it == d->records.end() || !it->second.alive)
        return {};
    const bool input = which == AudioDefaultDevice::Input;
    const auto& node = input ? it->second.state.source : it->second.state.sink;
    if (!node)
        return {};
    return {pactl, {input ? QStringLiteral("set-default-source") : QStringLiteral("set-default-sink"), QString::fromStdString(node->name)}};
}

QList<AudioDriverCommand> PulseAudioBackend::systemAudioDeviceCommands(bool install)
{
    const QString pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    if (pactl.isEmpty())
        return {};
    if (install) {
        return {{pactl,
                 {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                  QStringLiteral("sink_name=") + kSystemAudioSinkName, QStringLiteral("channels=2"),
                  QStringLiteral("channel_map=front-left,front-right"),
                  QStringLiteral("sink_properties=\"device.description='%1' %2=%3\"")
                      .arg(kSystemAudioDeviceName, QLatin1String(kUidProperty), kSystemAudioDeviceUID)}}};
    }
    Impl::Lock lock(d.get());
    d->refresh();
    QList<AudioDriverCommand> out;
    std::set<uint32_t> modules;
    for (AudioDeviceID id : d->order) {
        const DeviceState& st = d->records[id].state;
        if (st.uid == kSystemAudioDeviceUID && st.sink && st.sink->ownerModule != PA_INVALID_INDEX
            && modules.insert(st.sink->ownerModule).second)
            out.append({pactl, {QStringLiteral("unload-module"), QString::number(st.sink->ownerModule)}});
    }
    return out;
}
