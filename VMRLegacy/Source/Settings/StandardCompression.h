#pragma once
// The standard compression components of this library: live video ('scdi'/'imag') and audio
// ('scdi'/'audi') compression settings over the codec layer, registered with the component
// registry when the library is loaded and opened through it like any other component. Their
// settings travel as atom containers (getSettingsAsAtomContainer / setSettingsFromAtomContainer),
// which is the form that SavedSettings stores; their dialogs are Qt dialogs.
//
// Not thread-safe: the settings objects that own an instance call the settings transfers under
// the process-wide QuickTime lock.

#include "AtomContainer.h"
#include "ComponentRegistry.h"
#include "MacTypes.h"

#include <memory>

namespace StandardCompressionErr {
constexpr OSStatus noErr = 0;
constexpr OSStatus paramErr = -50;
constexpr OSStatus userCanceledErr = -128;
constexpr OSStatus badComponentInstance = OSStatus(0x80008001);
constexpr OSStatus noCodecErr = -8961;
} // namespace StandardCompressionErr

// Preference flags ('pref').
namespace SCPreference {
constexpr uint32_t listEveryCodec = 1u << 1;
constexpr uint32_t allowZeroFrameRate = 1u << 2;
constexpr uint32_t allowZeroKeyFrameRate = 1u << 3;
constexpr uint32_t showBestDepth = 1u << 4;
constexpr uint32_t useMovableModal = 1u << 5;
constexpr uint32_t disableFrameRateItem = 1u << 6;
constexpr uint32_t showDataRateAsKilobits = 1u << 7;
constexpr uint32_t allowEncodingWithCompressionSession = 1u << 8;
} // namespace SCPreference

inline constexpr OSType kStandardCompressionType = 0x73636469;    // 'scdi'
inline constexpr OSType kStandardCompressionSubTypeImage = 0x696D6167; // 'imag'
inline constexpr OSType kStandardCompressionSubTypeAudio = 0x61756469; // 'audi'

class StandardCompression : public ComponentInstance {
public:
    ~StandardCompression() override;

    // Applies the settings atoms that the container holds; the others keep their values. A known
    // atom of the wrong size (paramErr) or a codec this machine lacks (noCodecErr) changes nothing.
    virtual OSStatus setSettingsFromAtomContainer(const AtomContainer& settings) = 0;
    // All settings as a new container.
    virtual OSStatus getSettingsAsAtomContainer(AtomContainer* settings) const = 0;
    // An independent instance with the same settings and preferences (the private copy that a
    // dialog edits).
    virtual std::unique_ptr<StandardCompression> clone() const = 0;

    // SCSetInfo / SCGetInfo of 'pref'.
    uint32_t preferenceFlags() const { return preferenceFlags_; }
    void setPreferenceFlags(uint32_t flags) { preferenceFlags_ = flags; }

    // Registers both components (once per process; also done at library load).
    static void registerComponents();

    // Opens the default standard-compression component of the subtype as a T: 0, the registry's
    // error, or badComponentInstance when the component is not a T. `out` is set only on success.
    template <typename T>
    static OSStatus openDefault(OSType subType, std::unique_ptr<T>* out)
    {
        std::unique_ptr<ComponentInstance> instance;
        const int err = ComponentRegistry::openDefault(kStandardCompressionType, subType, &instance);
        if (err != 0)
            return OSStatus(err);
        if (!dynamic_cast<T*>(instance.get()))
            return StandardCompressionErr::badComponentInstance;
        out->reset(static_cast<T*>(instance.release()));
        return 0;
    }

protected:
    StandardCompression() = default;
    StandardCompression(const StandardCompression&) = default;

private:
    uint32_t preferenceFlags_ = 0;
};
