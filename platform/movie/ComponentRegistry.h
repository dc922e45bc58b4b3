#pragma once
// The media layer's components, found and opened the way QuickTime's Component Manager finds
// them: by a description of type, subtype and manufacturer (four-character codes, 0 = any) and
// flags under a mask.
//
// Built in, answered from what this machine's libavcodec and libavformat offer:
//   'imco' / codec / 'appl'   video compressors of the codec registry ('avc1', 'rle ', ...)
//   'imdc' / codec / 'appl'   video decompressors
//   'aenc' / 'aac ' / 'appl'  audio encoder;  'adec' / 'aac ' / 'appl' audio decoder
//   'spit' / subtype / 'appl' movie exporters: 'MooV' (our QuickTime movie writer) and the MPEG-4
//                             forms 'mpg4', 'M4V ', 'M4VP', 'M4VH' (libavformat's mp4 and ipod
//                             muxers; listed only when the muxer is there)
// Higher layers add their own components with registerComponent (the settings components).
//
// Versions are 16.16 (major in the high half): codecs carry libavcodec's version, MPEG-4
// exporters libavformat's, our own writer 1.0.
//
// Thread-safe. An instance is used by one thread at a time and is closed by destroying it.

#include "AtomContainer.h"
#include "MovieTypes.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

using ComponentRef = uint32_t; // a registered component; 0 is none

struct ComponentDescription {
    FourCC componentType = 0;         // 0 = any
    FourCC componentSubType = 0;      // 0 = any
    FourCC componentManufacturer = 0; // 0 = any
    uint32_t componentFlags = 0;
    uint32_t componentFlagsMask = 0;

    // Whether a registered component's description satisfies this one as a search.
    bool matches(const ComponentDescription& registered) const;
};

namespace ComponentErr {
constexpr int noErr = 0;
constexpr int paramErr = -50;
constexpr int badComponentType = -2005; // no component of that type and subtype
constexpr int invalidComponentID = -3000;
constexpr int couldNotOpenComponent = -3001;
} // namespace ComponentErr

// Flags of movie exporters.
namespace ExportFlag {
constexpr uint32_t canMovieExportFiles = 1u << 4;
constexpr uint32_t hasMovieExportUserInterface = 1u << 5;
} // namespace ExportFlag

namespace ComponentType {
constexpr FourCC imageCompressor = fourCC("imco");
constexpr FourCC imageDecompressor = fourCC("imdc");
constexpr FourCC audioEncoder = fourCC("aenc");
constexpr FourCC audioDecoder = fourCC("adec");
constexpr FourCC movieExporter = fourCC("spit");
constexpr FourCC apple = fourCC("appl");
} // namespace ComponentType

// An open component. Destroying it closes it.
class ComponentInstance {
public:
    virtual ~ComponentInstance();
    ComponentRef component() const { return component_; }
    // The registered version (CallComponentVersion).
    uint32_t version() const { return version_; }

private:
    friend class ComponentRegistry;
    ComponentRef component_ = 0;
    uint32_t version_ = 0;
};

// An open movie exporter: its settings as an atom container, and what it writes.
// 'MooV': 'envi' and 'enso' (1 byte each: video and audio are written).
// MPEG-4 forms: 'ftyp' (file type), 'envi' (video format), 'enso' (audio format), 'conf' (preset),
// 'wdth'/'hegt' (16.16 frame size), 'arat' (audio bits per second), 'chan' (audio channels),
// 'asrt' (16.16 audio rate), 'hint' (1 no streaming hints).
class MovieExporter : public ComponentInstance {
public:
    MovieExporter(FourCC subType, const QString& muxer, const QString& extension);

    FourCC subType() const { return subType_; }
    QString muxer() const { return muxer_; }         // libavformat muxer name; "mov" for 'MooV'
    QString fileExtension() const { return extension_; }

    // MovieExportGetSettingsAsAtomContainer: a copy of the settings.
    int getSettingsAsAtomContainer(AtomContainer* out) const;
    // MovieExportSetSettingsFromAtomContainer: replaces the settings. paramErr (settings kept)
    // when a known atom has the wrong size.
    int setSettingsFromAtomContainer(const AtomContainer& settings);
    // MovieExportDoUserDialog: exporters of this layer have no dialog of their own; the settings
    // stay as they are and the answer is 0.
    int doUserDialog();

private:
    FourCC subType_;
    QString muxer_;
    QString extension_;
    AtomContainer settings_;
};

class ComponentRegistry {
public:
    using Factory = std::function<std::unique_ptr<ComponentInstance>()>;

    // FindNextComponent: the first registered component after `after` (0: from the start) that
    // matches, in registration order; 0 when none does.
    static ComponentRef findNext(const ComponentDescription& looking, ComponentRef after = 0);
    static QList<ComponentRef> findAll(const ComponentDescription& looking);
    static int countComponents(const ComponentDescription& looking);

    // GetComponentInfo: invalidComponentID for an unknown reference. Any pointer may be null.
    static int getInfo(ComponentRef component, ComponentDescription* description, QString* name, QString* info);
    // The registered version without opening an instance; invalidComponentID when unknown.
    static int getVersion(ComponentRef component, uint32_t* version);

    // OpenAComponent: invalidComponentID for an unknown reference, couldNotOpenComponent when its
    // factory fails.
    static int open(ComponentRef component, std::unique_ptr<ComponentInstance>* instance);
    // OpenADefaultComponent: the first component of the type and subtype (any manufacturer);
    // badComponentType when there is none.
    static int openDefault(FourCC type, FourCC subType, std::unique_ptr<ComponentInstance>* instance);

    // RegisterComponent: a new component, found after the ones registered before it.
    static ComponentRef registerComponent(const ComponentDescription& description, const QString& name,
                                          const QString& info, uint32_t version, Factory factory);
    // UnregisterComponent: invalidComponentID when unknown. Open instances stay usable.
    static int unregisterComponent(ComponentRef component);
};
