#pragma once
// Numbers and records of the audio-unit layer. Property, parameter, scope and status numbers are
// the ones the audio engine was written against, so its messages and tables keep their meaning.

#include "AudioStreamFormat.h"
#include "AudioTypes.h"

#include <cstdint>

using AudioUnitPropertyID = uint32_t;
using AudioUnitParameterID = uint32_t;
using AudioUnitScope = uint32_t;
using AudioUnitElement = uint32_t;
using AudioUnitParameterValue = float;
using AudioUnitRenderActionFlags = uint32_t;
using AUNode = int32_t; // 0 = none

inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;

// Properties.
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MakeConnection = 1;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_ElementCount = 11;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MaximumFramesPerSlice = 14;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_IsRunning = 2001;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MatrixLevels = 3006;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MeteringMode = 3007;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MatrixDimensions = 3009;
inline constexpr AudioUnitPropertyID kAudioDevicePropertyBufferFrameSize = audioFourCC("fsiz");

// Render action flags.
inline constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_PreRender = 1u << 2;
inline constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_PostRender = 1u << 3;
inline constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_OutputIsSilence = 1u << 4;

// Status codes of units and graphs.
inline constexpr AudioStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr AudioStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr AudioStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr AudioStatus kAudioUnitErr_NoConnection = -10876;
inline constexpr AudioStatus kAudioUnitErr_FailedInitialization = -10875;
inline constexpr AudioStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
inline constexpr AudioStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr AudioStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr AudioStatus kAudioUnitErr_InvalidScope = -10866;
inline constexpr AudioStatus kAudioUnitErr_PropertyNotWritable = -10865;
inline constexpr AudioStatus kAUGraphErr_InvalidAudioUnit = -10864;
inline constexpr AudioStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
inline constexpr AudioStatus kAUGraphErr_OutputNodeErr = -10862;
inline constexpr AudioStatus kAUGraphErr_InvalidConnection = -10861;
inline constexpr AudioStatus kAUGraphErr_NodeNotFound = -10860;
inline constexpr AudioStatus kAudioUnitErr_InvalidPropertyValue = -10851;
inline constexpr AudioStatus kAudioUnitErr_Initialized = -10849;
inline constexpr AudioStatus kAudioFormatUnsupportedPropertyError = AudioStatus(audioFourCC("prop"));
inline constexpr AudioStatus kAudioUnitErr_DeviceStream = AudioStatus(audioFourCC("strm")); // the sound server refused a stream

// A render callback or render notification: called with the unit's I/O context; must not block
// or allocate.
using AURenderCallback = AudioStatus (*)(void* refCon, AudioUnitRenderActionFlags* ioActionFlags,
                                         const AudioTimeStamp* timeStamp, uint32_t busNumber, uint32_t frames,
                                         AudioBufferList* ioData);
struct AURenderCallbackStruct {
    AURenderCallback inputProc = nullptr;
    void* inputProcRefCon = nullptr;
};

class AudioUnit;
// The make-connection record: the source unit's output element feeds the destination's input.
struct AudioUnitConnection {
    AudioUnit* sourceAudioUnit = nullptr;
    uint32_t sourceOutputNumber = 0;
    uint32_t destInputNumber = 0;
};

struct AudioComponentDescription {
    uint32_t componentType = 0;
    uint32_t componentSubType = 0;
    uint32_t componentManufacturer = 0;
    uint32_t componentFlags = 0;
    uint32_t componentFlagsMask = 0;
    bool operator==(const AudioComponentDescription&) const = default;
};

inline constexpr uint32_t kAudioUnitType_Output = audioFourCC("auou");
inline constexpr uint32_t kAudioUnitType_Mixer = audioFourCC("aumx");
inline constexpr uint32_t kAudioUnitType_FormatConverter = audioFourCC("aufc");
inline constexpr uint32_t kAudioUnitSubType_HALOutput = audioFourCC("ahal");
inline constexpr uint32_t kAudioUnitSubType_DefaultOutput = audioFourCC("def ");
inline constexpr uint32_t kAudioUnitSubType_Varispeed = audioFourCC("vari");
inline constexpr uint32_t kAudioUnitSubType_TimePitch = audioFourCC("tmpt");
inline constexpr uint32_t kAudioUnitSubType_Splitter = audioFourCC("splt");
inline constexpr uint32_t kAudioUnitSubType_MatrixMixer = audioFourCC("mxmx");
inline constexpr uint32_t kAudioUnitManufacturer_Apple = audioFourCC("appl");

// Parameters.
inline constexpr AudioUnitParameterID kVarispeedParam_PlaybackRate = 0;
// Read only: input frames the varispeed has pulled and not yet turned into output, so that the
// input time of its next output frame is the end of what it pulled less this.
inline constexpr AudioUnitParameterID kVarispeedParam_BufferedInputFrames = 100;
inline constexpr AudioUnitParameterID kTimePitchParam_Rate = 0;
inline constexpr AudioUnitParameterID kTimePitchParam_Pitch = 1;
inline constexpr AudioUnitParameterID kMatrixMixerParam_Volume = 0;
inline constexpr AudioUnitParameterID kMatrixMixerParam_Enable = 1;
inline constexpr AudioUnitElement kMatrixMixerMasterElement = 0xFFFFFFFF;
