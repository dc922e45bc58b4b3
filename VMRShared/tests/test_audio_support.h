#pragma once
// Fixture of the audio unit tests: a fresh scripted sound system per test, made the process's
// backend, and alerts answered as scripted.
#include "AlertPresenter.h"
#include "AudioBackend.h"
#include "VirtualAudioBackend.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

// Answers every alert with the queued responses (then with button 0) and keeps the requests.
class ScriptedAlerts : public AlertPresenter {
public:
    AlertResponse runModal(const AlertRequest& request) override
    {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        if (responses.empty())
            return {};
        AlertResponse r = responses.front();
        responses.erase(responses.begin());
        return r;
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return requests.size();
    }
    std::mutex mutex;
    std::vector<AlertRequest> requests;
    std::vector<AlertResponse> responses;
};

class VirtualAudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend = std::make_shared<VirtualAudioBackend>();
        AudioBackend::setShared(backend);
        AlertPresenter::setCurrent(&alerts);
    }
    void TearDown() override
    {
        backend->flushNotifications();
        AlertPresenter::setCurrent(nullptr);
    }
    static VirtualAudioBackend::DeviceSpec spec(const QString& uid, QList<uint32_t> out, QList<uint32_t> in)
    {
        VirtualAudioBackend::DeviceSpec s;
        s.uid = uid;
        s.name = uid + QStringLiteral(" device");
        s.outputStreams = std::move(out);
        s.inputStreams = std::move(in);
        return s;
    }

    std::shared_ptr<VirtualAudioBackend> backend;
    ScriptedAlerts alerts;
};
