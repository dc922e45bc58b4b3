#pragma once
// The audio engine's graph of units (one per pipe): nodes are added before open(), their units
// exist from open() on, and the graph is initialised and started as a whole. Every failure raises
// "VMRAudio". In-graph wrappers (VMRAUClass) share the graph until their own uninitialize(), so
// the graph is disposed of only after its last wrapper has let go.
//
// Threads: the thread that builds or tears down the pipe.

#include "AudioUnitGraph.h"
#include "VMRAudioUtils.h"

#include <QString>

#include <memory>

class VMRAUClass;

class VMRAUGraph : public VMRAudioUtils {
public:
    VMRAUGraph();
    ~VMRAUGraph() override; // stop, close, dispose; never raises

    AUNode addNode(const AudioComponentDescription& description);
    bool isOpen() const;
    AudioUnit* audioUnitForNode(AUNode node) const;
    // Output 0 of the source node to the destination's input element.
    void connect(AUNode source, VMRAUClass* destination, uint32_t element);
    void open();
    void initialize();
    void start();
    // Harmless on a graph that is not running.
    void stop();
    void close();
    AudioUnitGraph* graphID() const { return playbackGraph_.get(); }
    QString description() const { return QStringLiteral("AUGraph"); }

private:
    std::unique_ptr<AudioUnitGraph> playbackGraph_;
};
