#pragma once
// The matrix mixer of a pipe: the recording mixer maps the recording device's channels onto the
// recorded layout with the user's per-channel volumes and switches; the channel-converter mixer
// maps the recorded layout onto the playback device, its master volume being the monitoring
// switch. Property and bus failures raise "VMRAudio"; a refused crosspoint or input volume is only
// logged, so that one channel does not stop a pipe.
//
// Threads: the thread that builds the pipe, or the main thread (channel settings, monitoring);
// setMasterVolume may run while the graph renders (one parameter write).

#include "VMRAUClass.h"

#include <memory>

class AudioDevice;

class VMRMatrixMixer : public VMRAUClass {
public:
    static constexpr AudioComponentDescription kDescription{kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer,
                                                            kAudioUnitManufacturer_Apple, 0, 0};

    explicit VMRMatrixMixer(std::shared_ptr<VMRAUGraph> graph); // in-graph
    VMRMatrixMixer();                                          // stand-alone

    uint32_t numberOfInputChannels();
    uint32_t numberOfOutputChannels();
    void setInputBusCount(uint32_t count);
    void setOutputBusCount(uint32_t count);
    uint32_t inputBusCount();
    uint32_t outputBusCount();
    void setMeteringEnabled(bool enabled);
    bool meteringEnabled();
    float masterVolume();
    void setMasterVolume(float volume);

    // Clamped to 0..1 (a non-number is 0); nothing for channels outside the matrix.
    void setupCrosspoint(uint32_t input, uint32_t output, float volume);
    void setInputVolume(uint32_t input, float volume);
    void setVolumesAndEnabledFrom(AudioDevice* device);
    // Identity at unity gain over the matrix, buses on, master 1.
    void defaultInitialization();
    // Maps the input layout onto the output layout (identity when no map can be made).
    void setAudioLayout(AudioDevice* device, const AudioChannelLayout* inputLayout, const AudioChannelLayout* outputLayout,
                        bool handleMono);

    QString describeMixerVolumes();
    QString describeBuses(AudioUnitScope scope);
    void dumpConfiguration();

private:
    void dimensions(uint32_t dims[2], const char* failure);
};

double ampdb(double amplitude);
double dbamp(double decibels);
