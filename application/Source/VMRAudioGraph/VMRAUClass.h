#pragma once
// The audio engine's handle on one audio unit, either a node of a VMRAUGraph (the graph opens and
// owns the unit; instantiateAudioUnit() binds it) or stand-alone (the wrapper opens the
// component itself). Every failing unit call becomes the named exception "VMRAudio" with a
// readable message; operations that need the unit raise "The audio unit for %@ hasn't been
// initialized" before it exists and after uninitialize().
//
// States: described (in-graph, no unit yet) -> opened (formats, properties, callbacks) ->
// initialised -> running -> released (uninitialize, also from the destructor).
//
// Threads: made, configured, started and stopped by the thread that builds or tears down a pipe;
// no lock. The procedures registered through it run on the audio I/O threads.

#include "AudioComponent.h"
#include "AudioUnit.h"
#include "VMRAudioUtils.h"

#include <QString>

#include <memory>

class VMRAUGraph;

class VMRAUClass : public VMRAudioUtils {
public:
    // In-graph: adds a node for the description; raises for a null graph.
    VMRAUClass(std::shared_ptr<VMRAUGraph> graph, const AudioComponentDescription& description);
    // Stand-alone: opens the component now.
    explicit VMRAUClass(const AudioComponentDescription& description);
    ~VMRAUClass() override;
    VMRAUClass(const VMRAUClass&) = delete;
    VMRAUClass& operator=(const VMRAUClass&) = delete;

    virtual void instantiateAudioUnit();
    // Lets go of the unit (stand-alone: uninitialises it; in-graph: lets go of the graph). Never
    // raises; a second call does nothing.
    void uninitialize();
    bool requiresUninit() const;

    // Formats (each after mustBeInitialized).
    virtual void setOutputAudioFormat(const AudioStreamBasicDescription& format);
    void setOutputAudioFormat(const AudioStreamBasicDescription& format, uint32_t bus);
    virtual void setInputAudioFormat(const AudioStreamBasicDescription& format);
    void setInputAudioFormat(const AudioStreamBasicDescription& format, uint32_t element);
    AudioStreamBasicDescription outputAudioFormat();
    AudioStreamBasicDescription inputAudioFormat();
    // outputFormat reads output element 0 whatever the argument; inputFormat the given element.
    AudioStreamBasicDescription outputFormat(uint32_t element);
    AudioStreamBasicDescription inputFormat(uint32_t element);

    // Connections.
    virtual uint32_t sourceOutputNumber() const { return 0; }
    virtual uint32_t destinationInputNumber() const { return 0; }
    void connectTo(VMRAUClass* destination);
    void connectTo(VMRAUClass* destination, uint32_t element);

    // Callbacks (each after mustBeInitialized). A null procedure removes the callback.
    void setRenderCallback(AURenderCallback proc, void* refCon);
    void removeRenderCallback(AURenderCallback proc, void* refCon);
    void setInputCallback(AURenderCallback proc, void* refCon);
    void setInputRenderProc(AURenderCallback proc, void* refCon);

    // Running.
    void audioUnitInitialize();
    void audioUnitStart();
    void audioUnitStop();
    void audioUnitUnInitialize();
    bool isAudioUnitRunning() const; // never raises
    void mustBeInitialized() const;

    // The raw unit, for render calls made directly (null until the unit exists).
    AudioUnit* audioUnit() const { return audioUnit_; }
    bool isValid() const { return audioUnit_ != nullptr; }
    AUNode node() const { return node_; }
    std::shared_ptr<VMRAUGraph> graph() const { return graph_; }
    void setGraph(std::shared_ptr<VMRAUGraph> graph) { graph_ = std::move(graph); }
    // "[<name>:<audio-unit name>]", each part only when known.
    QString name() const;
    void setName(const QString& name) { name_ = name; }
    QString givenName() const { return name_; }
    QString description() const { return name(); }
    // The component's audio-unit name, else its component name; empty without a component.
    QString audioUnitName() const;

    static QString describeFormat(const AudioStreamBasicDescription* format);
    static QString describeCAFormat(const AudioStreamBasicDescription& format);

protected:
    // Property calls on the unit, status only.
    AudioStatus setUnitProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                const void* data, uint32_t size) const;
    AudioStatus getUnitProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                                uint32_t size) const;

private:
    bool initFromGraph_ = false;
    AUNode node_ = 0;
    std::shared_ptr<VMRAUGraph> graph_;
    const AudioComponent* component_ = nullptr;
    std::unique_ptr<AudioUnit> ownedUnit_; // stand-alone units
    AudioUnit* audioUnit_ = nullptr;
    QString name_;
};
