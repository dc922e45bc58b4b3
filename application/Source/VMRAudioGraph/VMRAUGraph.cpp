/*
 * Forwards node, connection and lifecycle calls to one owned AudioUnitGraph and passes their
 * statuses to checkError(), so callers deal with exceptions instead of codes. Wrappers add their
 * nodes and are connected first; open() makes their units available to audioUnitForNode(), and
 * initialize() and start() then act on the whole graph. Teardown runs the other way: stop(),
 * close(), then release of the graph object.
 */
#include "VMRAUGraph.h"

#include "Log.h"
#include "VMRAUClass.h"
#include "VMRException.h"

VMRAUGraph::VMRAUGraph()
{
    playbackGraph_ = std::make_unique<AudioUnitGraph>();
    checkError(playbackGraph_ ? kAudioNoError : kAudioUnspecifiedError, "Unable to create the AU Graph");
}

VMRAUGraph::~VMRAUGraph()
{
    // stop() and close() can throw, and an exception that leaves a destructor ends the process, so
    // it is logged here instead.
    try {
        stop();
        close();
        playbackGraph_.reset();
    } catch (const std::exception& e) {
        vmr_consoleMessage(stringWithFormat("Error disposing of AU graph, %@", QString::fromUtf8(e.what())));
    }
    // A throw above skips the reset inside the try block; this one releases the graph in that case
    // and does nothing otherwise.
    playbackGraph_.reset();
}

AUNode VMRAUGraph::addNode(const AudioComponentDescription& description)
{
    AUNode node = 0;
    checkError(playbackGraph_->addNode(description, &node), "Unable to add the node to the graph");
    return node;
}

bool VMRAUGraph::isOpen() const
{
    bool open = false;
    checkError(playbackGraph_->isOpen(&open), "Unable to determine open state of AUGraph");
    return open;
}

AudioUnit* VMRAUGraph::audioUnitForNode(AUNode node) const
{
    AudioUnit* unit = nullptr;
    checkError(playbackGraph_->nodeInfo(node, nullptr, &unit), "Unable to get the AudioUnit info");
    return unit;
}

void VMRAUGraph::connect(AUNode source, VMRAUClass* destination, uint32_t element)
{
    // Node 0 means that a unit was not added to the graph.
    if (source == 0)
        throw VMRException(QStringLiteral("VMRAudio"), stringWithFormat("From unit (%@) has no audio node", this));
    if (!destination || destination->node() == 0)
        throw VMRException(QStringLiteral("VMRAudio"), stringWithFormat("To unit (%@) has no audio node", this));
    checkError(playbackGraph_->connectNodeInput(source, 0, destination->node(), element), "Unable to connect %@ to %@",
               this, destination);
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Connected: %@ -> %@", this, destination);
}

void VMRAUGraph::open()
{
    checkError(playbackGraph_->open(), "Unable to open the playback AUGraph");
}

void VMRAUGraph::initialize()
{
    checkError(playbackGraph_->initialize(), "Cannot init playback graph");
}

void VMRAUGraph::start()
{
    checkError(playbackGraph_->start(), "Cannot start the playback graph");
}

void VMRAUGraph::stop()
{
    if (!playbackGraph_)
        return;
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Stopping graph");
    bool running = false;
    // running starts as false, so a query that leaves it untouched skips the stop.
    playbackGraph_->isRunning(&running);
    if (running)
        checkError(playbackGraph_->stop(), "Cannot stop the playback graph");
}

void VMRAUGraph::close()
{
    if (playbackGraph_)
        checkError(playbackGraph_->close(), "Unable to close the AU graph");
}
