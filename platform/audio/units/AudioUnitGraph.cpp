/*
 * Keeps a set of units as numbered nodes with connections between them and takes them through
 * their states together. Nodes and connections are mere records at first; open() creates the
 * units, initialize() passes the connections to them and prepares them, and start() runs the
 * output unit, which pulls the rest. The calls have to come in that order, and the way back is
 * stop(), uninitialize() and close(). Steps already done answer success without doing anything.
 */
#include "AudioUnitGraph.h"

#include "AudioComponent.h"

AudioUnitGraph::AudioUnitGraph(std::shared_ptr<AudioBackend> backend) : backend_(std::move(backend)) {}

AudioUnitGraph::~AudioUnitGraph()
{
    stop();
    uninitialize();
    close();
}

const AudioUnitGraph::Node* AudioUnitGraph::find(AUNode id) const
{
    for (const Node& n : nodes_)
        if (n.id == id)
            return &n;
    return nullptr;
}

// Checking the description here means that units can be made from it later without a failed
// lookup. A refused node uses up no number.
AudioStatus AudioUnitGraph::addNode(const AudioComponentDescription& description, AUNode* node)
{
    if (!AudioComponent::find(description))
        return kAUGraphErr_InvalidAudioUnit;
    if (initialized_)
        return kAudioUnitErr_CannotDoInCurrentContext;
    Node n{nextNode_++, description, nullptr};
    // In a graph that is already open the unit is made at once, which keeps the rule initialize()
    // depends on: while the graph is open, each node has its unit.
    if (open_)
        n.unit = AudioComponent::instantiate(description, backend_);
    nodes_.push_back(std::move(n));
    if (node)
        *node = nodes_.back().id;
    return kAudioNoError;
}

AudioStatus AudioUnitGraph::isOpen(bool* open) const
{
    if (!open)
        return kAudioUnitErr_InvalidPropertyValue;
    *open = open_;
    return kAudioNoError;
}

AudioStatus AudioUnitGraph::open()
{
    if (open_)
        return kAudioNoError;
    for (Node& n : nodes_)
        if (!n.unit)
            n.unit = AudioComponent::instantiate(n.description, backend_);
    open_ = true;
    return kAudioNoError;
}

// Before open() the unit comes back as null. The graph keeps ownership, so the pointer must not be
// used after close(). Either output may be null if the caller does not want it.
AudioStatus AudioUnitGraph::nodeInfo(AUNode node, AudioComponentDescription* description, AudioUnit** unit) const
{
    const Node* n = find(node);
    if (!n)
        return kAUGraphErr_NodeNotFound;
    if (description)
        *description = n->description;
    if (unit)
        *unit = n->unit.get();
    return kAudioNoError;
}

// Only records the connection. The units may not exist yet, so the element numbers are not checked
// until initialize() passes them on. An input takes one source, while an output may be named in
// several connections.
AudioStatus AudioUnitGraph::connectNodeInput(AUNode source, uint32_t sourceOutput, AUNode destination,
                                             uint32_t destinationInput)
{
    if (!find(source) || !find(destination))
        return kAUGraphErr_NodeNotFound;
    if (source == destination)
        return kAUGraphErr_InvalidConnection;
    if (initialized_)
        return kAudioUnitErr_CannotDoInCurrentContext;
    for (const Connection& c : connections_)
        if (c.destination == destination && c.destinationInput == destinationInput)
            return kAUGraphErr_InvalidConnection; // one source per input
    connections_.push_back({source, sourceOutput, destination, destinationInput});
    return kAudioNoError;
}

AudioStatus AudioUnitGraph::initialize()
{
    if (initialized_)
        return kAudioNoError;
    if (!open_)
        return kAudioUnitErr_CannotDoInCurrentContext;
    // Connections go in before any unit is initialized, so a unit can already see its sources
    // then. They are passed on at every initialize(), because units made by a new open() know
    // nothing of earlier ones.
    for (const Connection& c : connections_) {
        AudioUnitConnection record{find(c.source)->unit.get(), c.sourceOutput, c.destinationInput};
        if (const AudioStatus s = find(c.destination)->unit->setProperty(kAudioUnitProperty_MakeConnection,
                                                                          kAudioUnitScope_Input, c.destinationInput,
                                                                          &record, sizeof record))
            return s;
    }
    for (Node& n : nodes_) {
        if (const AudioStatus s = n.unit->initialize()) {
            // One failure undoes the whole step. Units not yet initialized ignore the call, so the
            // loop need not know how far it got.
            for (Node& m : nodes_)
                m.unit->uninitialize();
            return s;
        }
    }
    initialized_ = true;
    return kAudioNoError;
}

AudioStatus AudioUnitGraph::uninitialize()
{
    if (!initialized_)
        return kAudioNoError;
    // The output unit must stop pulling before the units behind it give up their buffers.
    stop();
    for (Node& n : nodes_)
        n.unit->uninitialize();
    initialized_ = false;
    return kAudioNoError;
}

AudioStatus AudioUnitGraph::start()
{
    if (!initialized_)
        return kAudioUnitErr_Uninitialized;
    if (running_)
        return kAudioNoError;
    // The unit that drives the graph is looked up at each start, since nodes may have changed.
    // With several output nodes the last one added is used; with none there is nothing to pull the
    // chain, and the start fails.
    head_ = nullptr;
    for (Node& n : nodes_)
        if (n.description.componentType == kAudioUnitType_Output)
            head_ = n.unit.get();
    if (!head_)
        return kAUGraphErr_OutputNodeErr;
    // The flags are set before the output starts, because rendering may begin during that call.
    // The output unit is left out, as it reports the state of its own stream.
    for (Node& n : nodes_)
        if (n.unit.get() != head_)
            n.unit->setRunningInGraph(true);
    if (const AudioStatus s = head_->start()) {
        for (Node& n : nodes_)
            n.unit->setRunningInGraph(false);
        return s;
    }
    running_ = true;
    return kAudioNoError;
}

AudioStatus AudioUnitGraph::stop()
{
    if (!running_)
        return kAudioNoError;
    // The reverse of start(): the output goes first, so the others are still marked as running
    // while they can be pulled. head_ is set whenever running_ is true.
    head_->stop();
    for (Node& n : nodes_)
        n.unit->setRunningInGraph(false);
    running_ = false;
    return kAudioNoError;
}

AudioStatus AudioUnitGraph::isRunning(bool* running) const
{
    if (!running)
        return kAudioUnitErr_InvalidPropertyValue;
    *running = running_;
    return kAudioNoError;
}

AudioStatus AudioUnitGraph::close()
{
    if (!open_)
        return kAudioNoError;
    // Also stops a running graph, so no render is under way when the units are destroyed. Nodes,
    // their numbers and the connections stay, and a later open() builds fresh units for them,
    // without the properties set on the old ones.
    uninitialize();
    for (Node& n : nodes_)
        n.unit.reset();
    open_ = false;
    return kAudioNoError;
}
