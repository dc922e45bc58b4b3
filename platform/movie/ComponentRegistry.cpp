/*
 * Keeps a process-wide, ordered list of components and creates instances of them. The first use
 * fills it with the codecs CodecRegistry reports and the exporters libavformat can write; later
 * registrations go behind these. Searches compare a pattern with each description in list order
 * and give out numeric references, which the other calls resolve again under the registry's mutex.
 * Opening copies the entry's factory, releases the mutex and then runs it. Movie exporters start
 * with default settings in an atom container, and replacements are checked for leaf sizes before
 * they are taken over.
 */
#include "ComponentRegistry.h"

#include "CodecRegistry.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <mutex>
#include <vector>

namespace {

// Packs major into the high and minor into the low 16 bits, so versions compare as plain numbers:
// 61.3 gives 0x003D0003.
constexpr uint32_t version16(unsigned major, unsigned minor)
{
    return (uint32_t(major & 0xFFFF) << 16) | (minor & 0xFFFF);
}

// One registered component. The entry holds a factory and no instance, so the same component can
// be opened many times.
struct Entry {
    ComponentRef ref = 0;
    ComponentDescription description;
    QString name;
    QString info;
    uint32_t version = 0;
    ComponentRegistry::Factory factory;
};

// QuickTime numbers its components from here; the values only have to be distinct and nonzero.
constexpr ComponentRef kFirstRef = 0x00010001;

QByteArray be32(uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(b, 4);
}

void addLeaf(AtomContainer& c, FourCC type, const QByteArray& data)
{
    // ID 1 is fixed and index 0 appends. A second leaf of the same type would be refused as a
    // duplicate, so callers add each type once per container.
    c.insertChild(AtomContainer::kRoot, type, 1, 0, data, nullptr);
}

// One row per export format. width and height are the default frame size in pixels, and muxer is
// the libavformat short name.
struct ExporterKind {
    FourCC subType;
    const char* name;
    const char* info;
    const char* muxer;
    const char* extension;
    FourCC fileType; // 0 for the QuickTime movie
    int width;
    int height;
};

// Rows are registered in this order, which is also the order searches return them in. A new row
// needs a nonzero fileType, or it is treated as the QuickTime movie.
const ExporterKind kExporters[] = {
    {fourCC("MooV"), "QuickTime Movie", "Writes a QuickTime movie", "mov", "mov", 0, 0, 0},
    {fourCC("mpg4"), "MPEG-4", "Writes an MPEG-4 file with H.264 video and AAC audio", "mp4", "mp4", fourCC("mp42"), 640,
     480},
    {fourCC("M4V "), "iPod", "Writes an MPEG-4 file for iPod with H.264 video and AAC audio", "ipod", "m4v",
     fourCC("M4V "), 640, 480},
    {fourCC("M4VP"), "iPod and iPhone", "Writes an MPEG-4 file for iPod and iPhone with H.264 video and AAC audio",
     "ipod", "m4v", fourCC("M4VP"), 640, 480},
    {fourCC("M4VH"), "iPad", "Writes an MPEG-4 file for iPad with H.264 video and AAC audio", "ipod", "m4v",
     fourCC("M4VH"), 1280, 720},
};

// Returns a pointer into the static table, valid for the whole process, or null for an unknown
// subtype.
const ExporterKind* exporterKind(FourCC subType)
{
    for (const ExporterKind& k : kExporters)
        if (k.subType == subType)
            return &k;
    return nullptr;
}

// Builds the settings a new exporter starts with. The leaf sizes must agree with those
// setSettingsFromAtomContainer accepts, or an exporter would refuse its own defaults.
AtomContainer defaultExportSettings(const ExporterKind& kind)
{
    AtomContainer c;
    // For the QuickTime movie, envi and enso are one-byte flags; the other formats store a
    // four-byte codec type under the same names.
    if (kind.fileType == 0) {
        addLeaf(c, fourCC("envi"), QByteArray(1, '\1'));
        addLeaf(c, fourCC("enso"), QByteArray(1, '\1'));
        return c;
    }
    addLeaf(c, fourCC("ftyp"), be32(kind.fileType));
    addLeaf(c, fourCC("envi"), be32(fourCC("avc1")));
    addLeaf(c, fourCC("enso"), be32(fourCC("mp4a")));
    addLeaf(c, fourCC("conf"), be32(fourCC("dflt")));
    // Sizes are stored as 16.16 fixed point: 640 becomes 0x02800000.
    addLeaf(c, fourCC("wdth"), be32(uint32_t(kind.width) << 16));
    addLeaf(c, fourCC("hegt"), be32(uint32_t(kind.height) << 16));
    addLeaf(c, fourCC("arat"), be32(128000));
    addLeaf(c, fourCC("chan"), be32(2));
    // The unsigned literal matters: 44100 shifted by 16 is 2890137600, more than a signed 32-bit
    // integer holds.
    addLeaf(c, fourCC("asrt"), be32(44100u << 16));
    addLeaf(c, fourCC("hint"), be32(1));
    return c;
}

// The list and its lock. add() and find() do not lock by themselves, so callers hold the mutex;
// addBuiltIns() needs none because it runs before the registry is reachable by others.
struct Registry {
    std::mutex mutex;
    std::vector<Entry> entries;
    ComponentRef nextRef = kFirstRef;

    ComponentRef add(const ComponentDescription& d, const QString& name, const QString& info, uint32_t version,
                     ComponentRegistry::Factory factory)
    {
        Entry e;
        // References count upward and are not handed out again after removal, so a stale one
        // cannot come to mean another component.
        e.ref = nextRef++;
        e.description = d;
        e.name = name;
        e.info = info;
        e.version = version;
        e.factory = std::move(factory);
        entries.push_back(std::move(e));
        return entries.back().ref;
    }

    // The pointer refers into the vector and may dangle after an insertion or removal, so use it
    // while still holding the mutex.
    const Entry* find(ComponentRef ref) const
    {
        for (const Entry& e : entries)
            if (e.ref == ref)
                return &e;
        return nullptr;
    }

    // Registration order decides which component a search finds first, so reordering these blocks
    // or the codec list changes what openDefault() picks for a loose pattern.
    void addBuiltIns()
    {
        const uint32_t codecVersion = version16(LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR);
        const uint32_t formatVersion = version16(LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR);
        auto plain = [] { return std::make_unique<ComponentInstance>(); };
        for (const CodecInfo& c : CodecRegistry::videoCodecs()) {
            if (c.canCompress)
                add({ComponentType::imageCompressor, c.type, ComponentType::apple, 0, 0}, c.name,
                    QStringLiteral("%1 compressor (%2)").arg(c.name, c.encoderName), codecVersion, plain);
        }
        for (const CodecInfo& c : CodecRegistry::videoCodecs()) {
            if (c.canDecompress)
                add({ComponentType::imageDecompressor, c.type, ComponentType::apple, 0, 0}, c.name,
                    QStringLiteral("%1 decompressor (%2)").arg(c.name, c.decoderName), codecVersion, plain);
        }
        if (auto aac = CodecRegistry::find(fourCC("aac "))) {
            if (aac->canCompress)
                add({ComponentType::audioEncoder, aac->type, ComponentType::apple, 0, 0}, QStringLiteral("AAC Encoder"),
                    QStringLiteral("AAC encoder (%1)").arg(aac->encoderName), codecVersion, plain);
            if (aac->canDecompress)
                add({ComponentType::audioDecoder, aac->type, ComponentType::apple, 0, 0}, QStringLiteral("AAC Decoder"),
                    QStringLiteral("AAC decoder (%1)").arg(aac->decoderName), codecVersion, plain);
        }
        for (const ExporterKind& k : kExporters) {
            const bool ours = k.fileType == 0;
            // An exporter whose muxer is absent from the linked libavformat is left out, so
            // searches do not offer it. The QuickTime movie is registered regardless and carries
            // version 1.0 instead of the library's.
            if (!ours && !av_guess_format(k.muxer, nullptr, nullptr))
                continue;
            // The factory keeps a copy of the subtype and looks up its table row when it runs.
            // That row exists, since the subtype came from the same table.
            const FourCC subType = k.subType;
            add({ComponentType::movieExporter, k.subType, ComponentType::apple, ExportFlag::canMovieExportFiles, 0},
                QString::fromUtf8(k.name), QString::fromUtf8(k.info), ours ? version16(1, 0) : formatVersion,
                [subType]() -> std::unique_ptr<ComponentInstance> {
                    const ExporterKind* kind = exporterKind(subType);
                    return std::make_unique<MovieExporter>(subType, QString::fromUtf8(kind->muxer),
                                                           QString::fromUtf8(kind->extension));
                });
        }
    }
};

// The static's initialiser runs once even when several threads arrive together, so the built-ins
// are complete before a caller sees the registry.
Registry& registry()
{
    static Registry* r = [] {
        auto* reg = new Registry; // lives to process end: components may be opened from exit paths
        reg->addBuiltIns();
        return reg;
    }();
    return *r;
}

} // namespace

// Called on the search pattern, with the registered description as argument. Zero in type, subtype
// or manufacturer matches anything. Flags are compared just in the bits of the pattern's own mask:
// with mask 0 they do not matter, and with mask 4 and flags 4 the component must have that bit
// set.
bool ComponentDescription::matches(const ComponentDescription& registered) const
{
    if (componentType && componentType != registered.componentType)
        return false;
    if (componentSubType && componentSubType != registered.componentSubType)
        return false;
    if (componentManufacturer && componentManufacturer != registered.componentManufacturer)
        return false;
    return (registered.componentFlags & componentFlagsMask) == (componentFlags & componentFlagsMask);
}

ComponentInstance::~ComponentInstance() = default;

MovieExporter::MovieExporter(FourCC subType, const QString& muxer, const QString& extension)
    : subType_(subType), muxer_(muxer), extension_(extension)
{
    // A subtype outside the table leaves settings_ as it was constructed.
    if (const ExporterKind* kind = exporterKind(subType))
        settings_ = defaultExportSettings(*kind);
}

// Hands out a copy, so changes to it take effect after passing it back through
// setSettingsFromAtomContainer().
int MovieExporter::getSettingsAsAtomContainer(AtomContainer* out) const
{
    if (!out)
        return ComponentErr::paramErr;
    *out = settings_;
    return ComponentErr::noErr;
}

// Checks the root's children first and assigns at the end, so a refused container leaves the
// current settings untouched. An accepted one replaces them entirely: leaves it lacks are not
// filled in from the old settings. Types without a size rule pass unchecked.
int MovieExporter::setSettingsFromAtomContainer(const AtomContainer& settings)
{
    static const struct {
        FourCC type;
        int size;
    } kSizes[] = {{fourCC("ftyp"), 4}, {fourCC("conf"), 4}, {fourCC("wdth"), 4}, {fourCC("hegt"), 4},
                  {fourCC("arat"), 4}, {fourCC("chan"), 4}, {fourCC("asrt"), 4}, {fourCC("hint"), 4}};
    const bool movie = subType_ == fourCC("MooV");
    // Starting from 0 asks for the first child, and 0 comes back after the last one.
    for (AtomContainer::Ref child = 0;;) {
        if (settings.nextChildAnyType(AtomContainer::kRoot, child, &child) != 0 || child == 0)
            break;
        FourCC type = 0;
        settings.typeAndID(child, &type, nullptr);
        // No rule allows -1, so a child of a checked type is refused if its size cannot be
        // obtained.
        int size = -1;
        settings.atomDataSize(child, &size);
        if (type == fourCC("envi") || type == fourCC("enso")) {
            if (size != (movie ? 1 : 4))
                return ComponentErr::paramErr;
            continue;
        }
        for (const auto& k : kSizes)
            if (k.type == type && size != k.size)
                return ComponentErr::paramErr;
    }
    settings_ = settings;
    return ComponentErr::noErr;
}

int MovieExporter::doUserDialog()
{
    return ComponentErr::noErr;
}

// Continues behind the given reference, or starts at the front for 0; passing each result back in
// walks through the matches. If after is no longer registered, the scan never gets past it and the
// answer is 0, as at the end of the list.
ComponentRef ComponentRegistry::findNext(const ComponentDescription& looking, ComponentRef after)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    bool passed = after == 0;
    for (const Entry& e : r.entries) {
        if (!passed) {
            passed = e.ref == after;
            continue;
        }
        if (looking.matches(e.description))
            return e.ref;
    }
    return 0;
}

// The result is a snapshot: a component in it may be unregistered before it is used, and getInfo()
// or open() then answers invalidComponentID.
QList<ComponentRef> ComponentRegistry::findAll(const ComponentDescription& looking)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    QList<ComponentRef> found;
    for (const Entry& e : r.entries)
        if (looking.matches(e.description))
            found.append(e.ref);
    return found;
}

int ComponentRegistry::countComponents(const ComponentDescription& looking)
{
    return int(findAll(looking).size());
}

// Null output pointers are skipped, so a call with three nulls just tests whether the reference is
// registered.
int ComponentRegistry::getInfo(ComponentRef component, ComponentDescription* description, QString* name, QString* info)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const Entry* e = r.find(component);
    if (!e)
        return ComponentErr::invalidComponentID;
    if (description)
        *description = e->description;
    if (name)
        *name = e->name;
    if (info)
        *info = e->info;
    return ComponentErr::noErr;
}

int ComponentRegistry::getVersion(ComponentRef component, uint32_t* version)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const Entry* e = r.find(component);
    if (!e)
        return ComponentErr::invalidComponentID;
    if (version)
        *version = e->version;
    return ComponentErr::noErr;
}

// Creates an instance owned by the caller. The old instance is destroyed before the lookup, so on
// failure *instance is empty and does not keep the previous component.
int ComponentRegistry::open(ComponentRef component, std::unique_ptr<ComponentInstance>* instance)
{
    if (!instance)
        return ComponentErr::paramErr;
    instance->reset();
    Factory factory;
    uint32_t version = 0;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        const Entry* e = r.find(component);
        if (!e)
            return ComponentErr::invalidComponentID;
        // Copied out so that the factory stays usable if another thread unregisters the component
        // once the lock is released.
        factory = e->factory;
        version = e->version;
    }
    // The factory runs without the registry lock: it may look components up itself.
    std::unique_ptr<ComponentInstance> made = factory ? factory() : nullptr;
    if (!made)
        return ComponentErr::couldNotOpenComponent;
    // Set after the factory returns, so the instance's constructor cannot rely on its reference or
    // version.
    made->component_ = component;
    made->version_ = version;
    *instance = std::move(made);
    return ComponentErr::noErr;
}

// Opens the first registered match; zero for type or subtype accepts any. The search and open()
// lock separately, so a component removed in between yields invalidComponentID instead of
// badComponentType.
int ComponentRegistry::openDefault(FourCC type, FourCC subType, std::unique_ptr<ComponentInstance>* instance)
{
    // Cleared here as well because the early return below does not reach open().
    if (instance)
        instance->reset();
    const ComponentRef ref = findNext({type, subType, 0, 0, 0});
    if (!ref)
        return ComponentErr::badComponentType;
    return open(ref, instance);
}

// The new entry goes to the end, so an earlier one matching the same pattern still wins in
// openDefault(). An empty factory is accepted here, but open() then answers couldNotOpenComponent.
ComponentRef ComponentRegistry::registerComponent(const ComponentDescription& description, const QString& name,
                                                  const QString& info, uint32_t version, Factory factory)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.add(description, name, info, version, std::move(factory));
}

// Erasing keeps the order of the others. Instances already open stay alive, as their callers own
// them and the registry holds no link to them.
int ComponentRegistry::unregisterComponent(ComponentRef component)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
        if (it->ref == component) {
            r.entries.erase(it);
            return ComponentErr::noErr;
        }
    }
    return ComponentErr::invalidComponentID;
}
