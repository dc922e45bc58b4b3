/*
 * Holds a fixed table of unit descriptions with their display names and turns a description into a
 * new unit object. Both entry points go through the same table search, so a description that finds
 * no row never reaches the construction switch. A new kind of unit needs a row in the table and a
 * case in the switch.
 */
#include "AudioComponent.h"

#include "HALOutputUnit.h"
#include "MatrixMixerUnit.h"
#include "SplitterUnit.h"
#include "VarispeedUnit.h"

namespace {
const AudioComponent kComponents[] = {
    {{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0}, QStringLiteral("Apple"), QStringLiteral("AUHAL"), QStringLiteral("Apple: AUHAL")},
    {{kAudioUnitType_Output, kAudioUnitSubType_DefaultOutput, kAudioUnitManufacturer_Apple, 0, 0}, QStringLiteral("Apple"), QStringLiteral("DefaultOutputUnit"), QStringLiteral("Apple: DefaultOutputUnit")},
    {{kAudioUnitType_FormatConverter, kAudioUnitSubType_Varispeed, kAudioUnitManufacturer_Apple, 0, 0}, QStringLiteral("Apple"), QStringLiteral("AUVarispeed"), QStringLiteral("Apple: AUVarispeed")},
    {{kAudioUnitType_FormatConverter, kAudioUnitSubType_TimePitch, kAudioUnitManufacturer_Apple, 0, 0}, QStringLiteral("Apple"), QStringLiteral("AUTimePitch"), QStringLiteral("Apple: AUTimePitch")},
    {{kAudioUnitType_FormatConverter, kAudioUnitSubType_Splitter, kAudioUnitManufacturer_Apple, 0, 0}, QStringLiteral("Apple"), QStringLiteral("AUSplitter"), QStringLiteral("Apple: AUSplitter")},
    {{kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer, kAudioUnitManufacturer_Apple, 0, 0}, QStringLiteral("Apple"), QStringLiteral("AUMatrixMixer"), QStringLiteral("Apple: AUMatrixMixer")},
};
} // namespace

// Linear search over the table; the first row whose three codes all match wins. The result points
// into the table itself, so callers neither own nor free it, and it stays valid for as long as the
// program runs.
const AudioComponent* AudioComponent::find(const AudioComponentDescription& d)
{
    for (const AudioComponent& c : kComponents)
        if (c.description.componentType == d.componentType && c.description.componentSubType == d.componentSubType
            && c.description.componentManufacturer == d.componentManufacturer)
            return &c;
    return nullptr;
}

std::unique_ptr<AudioUnit> AudioComponent::instantiate(const AudioComponentDescription& d,
                                                       std::shared_ptr<AudioBackend> backend)
{
    const AudioComponent* c = find(d);
    if (!c)
        return nullptr;
    // The subtype alone is enough here, because find() has already matched type and manufacturer
    // and the rows have different subtypes. Only the two device units take the backend; for the
    // others the argument is simply dropped.
    switch (c->description.componentSubType) {
    case kAudioUnitSubType_HALOutput: return std::make_unique<HALOutputUnit>(false, std::move(backend));
    // The same class serves both device subtypes; the flag is true for the default output and
    // false for the general device unit.
    case kAudioUnitSubType_DefaultOutput: return std::make_unique<HALOutputUnit>(true, std::move(backend));
    case kAudioUnitSubType_Varispeed: return std::make_unique<VarispeedUnit>();
    case kAudioUnitSubType_TimePitch: return std::make_unique<TimePitchUnit>();
    case kAudioUnitSubType_Splitter: return std::make_unique<SplitterUnit>();
    case kAudioUnitSubType_MatrixMixer: return std::make_unique<MatrixMixerUnit>();
    // Reached only by a row that has no case above; callers then get the same null as for an
    // unknown description.
    default: return nullptr;
    }
}
