#pragma once
// A graph of audio units: nodes are added by component description, their units exist from
// open() to close(), connections (output element to input element) take effect at initialize(),
// and start() runs the graph's output unit, which then pulls the chain on its I/O thread.
// The graph owns its units. Every call answers a status.
//
// Threads: one owner thread at a time; the units render on the output unit's I/O thread.

#include "AudioUnit.h"

#include <memory>
#include <vector>

class AudioBackend;

class AudioUnitGraph {
public:
    explicit AudioUnitGraph(std::shared_ptr<AudioBackend> backend = nullptr);
    ~AudioUnitGraph(); // stops, uninitializes and closes

    AudioStatus addNode(const AudioComponentDescription& description, AUNode* node);
    AudioStatus isOpen(bool* open) const;
    AudioStatus open();
    // The node's unit (null before open()).
    AudioStatus nodeInfo(AUNode node, AudioComponentDescription* description, AudioUnit** unit) const;
    AudioStatus connectNodeInput(AUNode source, uint32_t sourceOutput, AUNode destination, uint32_t destinationInput);
    AudioStatus initialize();
    AudioStatus uninitialize();
    AudioStatus start();
    AudioStatus stop();
    AudioStatus isRunning(bool* running) const;
    AudioStatus close();

private:
    struct Node {
        AUNode id;
        AudioComponentDescription description;
        std::unique_ptr<AudioUnit> unit;
    };
    struct Connection {
        AUNode source;
        uint32_t sourceOutput;
        AUNode destination;
        uint32_t destinationInput;
    };
    const Node* find(AUNode id) const;

    std::shared_ptr<AudioBackend> backend_;
    std::vector<Node> nodes_;
    std::vector<Connection> connections_;
    AUNode nextNode_ = 1;
    bool open_ = false;
    bool initialized_ = false;
    bool running_ = false;
    AudioUnit* head_ = nullptr;
};
