/*
 * Gives one interface to an audio unit whether it belongs to a graph node or was opened directly
 * from its component. The graph form starts with just a node and gets its unit when
 * instantiateAudioUnit() runs on an open graph, while the stand-alone form has its unit once the
 * constructor returns. From then on both work through the same raw pointer, which is null before
 * the unit exists and after release. Property calls return a status, which the public setters and
 * getters turn into exceptions with a readable message. The end of the code turns stream formats
 * into text for logs and messages.
 */
#include "VMRAUClass.h"

#include "Log.h"
#include "VMRAUGraph.h"
#include "VMRException.h"

namespace {
const QString kVMRAudio = QStringLiteral("VMRAudio");
}

VMRAUClass::VMRAUClass(std::shared_ptr<VMRAUGraph> graph, const AudioComponentDescription& description)
{
    if (!graph)
        throw VMRException(kVMRAudio, QStringLiteral("Cannot setup an AU against null graph"));
    // Fixed for the object's life: uninitialize() and requiresUninit() choose their path by this
    // flag, not by whether graph_ is set at the time.
    initFromGraph_ = true;
    graph_ = std::move(graph);
    node_ = graph_->addNode(description);
}

VMRAUClass::VMRAUClass(const AudioComponentDescription& description)
{
    component_ = AudioComponent::find(description);
    // A component that isn't found and one that fails to open both leave this null, so the next
    // line reports them with the same error.
    ownedUnit_ = component_ ? AudioComponent::instantiate(description) : nullptr;
    checkError(ownedUnit_ ? kAudioNoError : kAUGraphErr_InvalidAudioUnit, "Cannot open specified audio component");
    // ownedUnit_ holds the ownership, while the other methods use this plain pointer, so they
    // needn't know which form they serve.
    audioUnit_ = ownedUnit_.get();
    if (!audioUnit_)
        throw VMRException(kVMRAudio, QStringLiteral("Audio unit invalid for some reason"));
}

VMRAUClass::~VMRAUClass()
{
    if (name_.isEmpty())
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Deallocate Unknown AU");
    else
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Deallocate %@", name_);
    uninitialize();
}

void VMRAUClass::instantiateAudioUnit()
{
    // A stand-alone unit was opened by its constructor, so calling this on one is harmless and
    // just logs.
    if (!graph_) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "No instantiation performed on %@ - no graph has been supplied",
                          audioUnitName());
        return;
    }
    if (!graph_->isOpen())
        throw VMRException(kVMRAudio, QStringLiteral("The AUGraph is not open - can't use the VMRAU yet"));
    audioUnit_ = graph_->audioUnitForNode(node_);
    if (!audioUnit_)
        throw VMRException(kVMRAudio, stringWithFormat("Unable to setup component %@, it's not valid", this));
    // Looked up from the unit's own description. Until this has run, audioUnitName() is empty for
    // a unit in a graph.
    component_ = AudioComponent::find(audioUnit_->componentDescription());
}

bool VMRAUClass::requiresUninit() const
{
    // Both tests turn false once uninitialize() has cleared the members, which is what makes a
    // second call, such as the one from the destructor, return at once.
    if (initFromGraph_)
        return graph_ && node_ != 0;
    return component_ != nullptr;
}

void VMRAUClass::uninitialize()
{
    if (!requiresUninit())
        return;
    if (name_.isEmpty())
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Uninitialize Unknown AU");
    else
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Uninitialize %@", name_);
    try {
        if (!initFromGraph_) {
            // The order matters: audioUnitUnInitialize() raises if audioUnit_ is null and uses
            // component_ for the name in its error message, so both are cleared afterwards.
            if (audioUnit_)
                audioUnitUnInitialize();
            component_ = nullptr;
        } else {
            // The graph uninitialises and disposes of its own units.
            graph_.reset();
            node_ = 0;
            component_ = nullptr;
        }
    } catch (const std::exception& e) {
        // A failure is logged and the same members are cleared as on the normal path, so the
        // release still completes and isn't tried again.
        VMR_LOG_ERROR(Application, "%@ during shutdown", QString::fromUtf8(e.what()));
        component_ = nullptr;
        graph_.reset();
        node_ = 0;
    }
    // Cleared before the owned unit is destroyed, so audioUnit_ never points at a dead unit.
    audioUnit_ = nullptr;
    ownedUnit_.reset();
}

QString VMRAUClass::audioUnitName() const
{
    if (!component_)
        return {};
    return component_->audioUnitName.isEmpty() ? component_->componentName : component_->audioUnitName;
}

QString VMRAUClass::name() const
{
    QString s = QStringLiteral("[");
    if (!name_.isEmpty())
        s += name_;
    // The colon belongs to this part, so a unit without a given name reads "[:Unit]", and with
    // neither part known the result is "[]".
    if (audioUnit_)
        s += stringWithFormat(":%@", audioUnitName());
    return s + QStringLiteral("]");
}

void VMRAUClass::mustBeInitialized() const
{
    if (!audioUnit_)
        throw VMRException(kVMRAudio, stringWithFormat("The audio unit for %@ hasn't been initialized", name()));
}

AudioStatus VMRAUClass::setUnitProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                        const void* data, uint32_t size) const
{
    // Returns a status even without a unit, which lets connectTo() build its own message for a
    // destination that has no unit yet.
    return audioUnit_ ? audioUnit_->setProperty(id, scope, element, data, size) : kAudioUnitErr_Uninitialized;
}

AudioStatus VMRAUClass::getUnitProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                        void* data, uint32_t size) const
{
    if (!audioUnit_)
        return kAudioUnitErr_Uninitialized;
    // The unit gets a pointer to the size and may change it, so a local copy is passed; the size
    // it reports back is dropped.
    uint32_t n = size;
    return audioUnit_->getProperty(id, scope, element, data, &n);
}

// --- formats

void VMRAUClass::setOutputAudioFormat(const AudioStreamBasicDescription& format)
{
    // This one-argument form is the virtual one. The form with a bus doesn't call it, so an
    // override here isn't run by callers that name a bus.
    setOutputAudioFormat(format, 0);
}

void VMRAUClass::setOutputAudioFormat(const AudioStreamBasicDescription& format, uint32_t bus)
{
    mustBeInitialized();
    checkError(setUnitProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, bus, &format, sizeof format),
               "Unable to set output format");
    // Reached only when the unit has accepted the format, so the log shows formats that are really
    // set.
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Set output format of %@ (bus %ld) to %ldch, %2f", audioUnitName(),
                      long(bus), long(format.mChannelsPerFrame), format.mSampleRate);
}

void VMRAUClass::setInputAudioFormat(const AudioStreamBasicDescription& format)
{
    setInputAudioFormat(format, 0);
}

void VMRAUClass::setInputAudioFormat(const AudioStreamBasicDescription& format, uint32_t element)
{
    mustBeInitialized();
    checkError(setUnitProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, element, &format, sizeof format),
               "Unable to set input format on element %ld", long(element));
}

AudioStreamBasicDescription VMRAUClass::outputAudioFormat()
{
    mustBeInitialized();
    // Zeroed first, so fields the unit doesn't fill read as 0.
    AudioStreamBasicDescription f{};
    checkError(getUnitProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, sizeof f),
               "Unable to get output format");
    return f;
}

AudioStreamBasicDescription VMRAUClass::inputAudioFormat()
{
    mustBeInitialized();
    AudioStreamBasicDescription f{};
    checkError(getUnitProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof f),
               "Unable to get input format");
    return f;
}

AudioStreamBasicDescription VMRAUClass::outputFormat(uint32_t)
{
    return outputAudioFormat();
}

AudioStreamBasicDescription VMRAUClass::inputFormat(uint32_t element)
{
    mustBeInitialized();
    AudioStreamBasicDescription f{};
    checkError(getUnitProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, element, &f, sizeof f),
               "Unable to get input format");
    return f;
}

// --- connections

void VMRAUClass::connectTo(VMRAUClass* destination)
{
    // The destination picks its own input. A null one is passed on with input 0, so the other
    // overload deals with it.
    connectTo(destination, destination ? destination->destinationInputNumber() : 0);
}

void VMRAUClass::connectTo(VMRAUClass* destination, uint32_t element)
{
    if (graph_) {
        graph_->connect(node_, destination, element);
        return;
    }
    // The connection names the source unit, its output and the destination's input, and is set on
    // the destination, which pulls its audio from the source. A null destination gets an error
    // status here, so it ends in the same exception as a refused connection.
    AudioUnitConnection c{audioUnit_, sourceOutputNumber(), element};
    const AudioStatus s = destination ? destination->setUnitProperty(kAudioUnitProperty_MakeConnection,
                                                                     kAudioUnitScope_Input, 0, &c, sizeof c)
                                      : kAudioUnitErr_InvalidPropertyValue;
    if (s != kAudioNoError)
        throw VMRException(kVMRAudio, stringWithFormat("Unable to connect %@ to %@, element %ld, error %ld", this,
                                                       destination, long(element), long(s)));
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Connected: %@:%ld -> %@:%ld", this, long(sourceOutputNumber()),
                      destination, long(element));
}

// --- callbacks

void VMRAUClass::setRenderCallback(AURenderCallback proc, void* refCon)
{
    mustBeInitialized();
    // A render notify is called around the unit's rendering and isn't the source of its input;
    // setInputRenderProc() sets that. Removing it takes the same procedure and refCon pair.
    checkError(audioUnit_->addRenderNotify(proc, refCon), "Unable to setup the render callback");
}

void VMRAUClass::removeRenderCallback(AURenderCallback proc, void* refCon)
{
    mustBeInitialized();
    checkError(audioUnit_->removeRenderNotify(proc, refCon), "Unable to remove the render callback");
}

void VMRAUClass::setInputCallback(AURenderCallback proc, void* refCon)
{
    mustBeInitialized();
    const AURenderCallbackStruct cb{proc, refCon};
    // Set on the global scope of an output unit: the procedure is told that the device has input
    // ready and has to fetch the samples itself with a render call.
    checkError(setUnitProperty(kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &cb, sizeof cb),
               "Cannot set input render proc");
}

void VMRAUClass::setInputRenderProc(AURenderCallback proc, void* refCon)
{
    mustBeInitialized();
    const AURenderCallbackStruct cb{proc, refCon};
    // Makes the procedure the source for input element 0: the unit calls it whenever it needs
    // samples to render.
    checkError(setUnitProperty(kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof cb),
               "Cannot set render proc on input");
}

// --- running

void VMRAUClass::audioUnitInitialize()
{
    mustBeInitialized();
    checkError(audioUnit_->initialize(), "Couldn't initialize audio unit for %@", audioUnitName());
}

void VMRAUClass::audioUnitStart()
{
    mustBeInitialized();
    checkError(audioUnit_->start(), "Couldn't start audio unit for %@", audioUnitName());
}

void VMRAUClass::audioUnitStop()
{
    mustBeInitialized();
    checkError(audioUnit_->stop(), "Couldn't stop audio unit for %@", audioUnitName());
}

void VMRAUClass::audioUnitUnInitialize()
{
    mustBeInitialized();
    // When called from uninitialize(), an exception raised here is caught there and doesn't stop
    // the release.
    checkError(audioUnit_->uninitialize(), "Couldn't unintialize audio unit for %@", audioUnitName());
}

bool VMRAUClass::isAudioUnitRunning() const
{
    if (!audioUnit_)
        return false;
    uint32_t running = 0;
    // A nonzero status is a failure, for example from a unit that lacks this property, and counts
    // as not running.
    if (getUnitProperty(kAudioOutputUnitProperty_IsRunning, kAudioUnitScope_Global, 0, &running, sizeof running))
        return false;
    return running != 0;
}

// --- descriptions

QString VMRAUClass::describeFormat(const AudioStreamBasicDescription* format)
{
    return format ? describeCAFormat(*format) : QStringLiteral("(null)");
}

QString VMRAUClass::describeCAFormat(const AudioStreamBasicDescription& f)
{
    // Takes the four-character code apart from the top byte down, so 0x6C70636D reads 'lpcm'. The
    // closing 0 ends the string for the format call.
    const char id[5] = {char(f.mFormatID >> 24), char(f.mFormatID >> 16), char(f.mFormatID >> 8), char(f.mFormatID), 0};
    QString s = stringWithFormat("%2d ch, %6.0f Hz, '%-4.4s' (0x%08X) ", int(f.mChannelsPerFrame), f.mSampleRate,
                                 id, f.mFormatFlags);
    if (f.mFormatID == kAudioFormatLinearPCM) {
        const bool nonInterleaved = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
        const bool isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
        // Bytes per frame cover all channels when interleaved but a single channel when not.
        // Stereo 16-bit interleaved has 4 / 2 = 2 bytes per sample; deinterleaved 32-bit float has
        // 4 / 1 = 4. A channel count of 0 divides by 1.
        const uint32_t perFrameDivisor = nonInterleaved ? 1 : (f.mChannelsPerFrame ? f.mChannelsPerFrame : 1);
        const uint32_t sampleBytes = f.mBytesPerFrame / perFrameDivisor;
        const char* endian = "";
        // Byte order means nothing for one-byte samples, so it is left out for them.
        if (sampleBytes >= 2)
            endian = (f.mFormatFlags & kAudioFormatFlagIsBigEndian) ? " big-endian" : " little-endian";
        const char* sign = "";
        if (!isFloat)
            sign = (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) ? " signed" : " unsigned";
        QString packing;
        // Mentioned only when the bits don't fill the sample: 24 bits in 4 bytes differs from 32
        // and is reported, while 16 bits in 2 bytes is not.
        if (f.mBitsPerChannel != sampleBytes * 8)
            packing = stringWithFormat((f.mFormatFlags & kAudioFormatFlagIsPacked) ? "packed in %d bytes" : "unpacked in %d bytes",
                                       int(sampleBytes));
        QString align;
        if (f.mBitsPerChannel != sampleBytes * 8 || (f.mBitsPerChannel % 8) != 0)
            align = (f.mFormatFlags & kAudioFormatFlagIsAlignedHigh) ? QStringLiteral(" high-aligned") : QStringLiteral(" low-aligned");
        const QString comma = (!packing.isEmpty() || !align.isEmpty()) ? QStringLiteral(", ") : QString();
        // Packed 16-bit stereo gives "16-bit little-endian signed integer, interleaved". The
        // optional parts bring their own leading spaces, so leaving one out leaves no gap.
        s += stringWithFormat("%d-bit%s%s %s%s%s%s%s", int(f.mBitsPerChannel), endian, sign, isFloat ? "float" : "integer",
                              comma, packing, align, nonInterleaved ? ", deinterleaved" : ", interleaved");
    } else if (f.mFormatID == kAudioFormatAppleLossless) {
        int bits = 0;
        // For Apple Lossless the flags hold a code for the source bit depth instead of separate
        // bits, so the whole value is compared. Other values leave bits at 0 and print as unknown.
        switch (f.mFormatFlags) {
        case 1: bits = 16; break;
        case 2: bits = 20; break;
        case 3: bits = 24; break;
        case 4: bits = 32; break;
        default: break;
        }
        s += bits ? stringWithFormat("from %d-bit source, ", bits) : QStringLiteral("from UNKNOWN source bit depth, ");
        s += stringWithFormat("%d frames/packet", int(f.mFramesPerPacket));
    } else {
        // Other formats are printed as raw numbers. A 0 is normal for compressed audio, where
        // sizes such as bytes per packet can vary.
        s += stringWithFormat("%d bits/channel, %d bytes/packet, %d frames/packet, %d bytes/frame", int(f.mBitsPerChannel),
                              int(f.mBytesPerPacket), int(f.mFramesPerPacket), int(f.mBytesPerFrame));
    }
    return s;
}
