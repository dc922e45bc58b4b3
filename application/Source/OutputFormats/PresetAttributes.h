#pragma once
// What the output-format catalogue needs of a preset: its name, and its attributes read and set
// by key (the keys of an item's state). A preset entity implements this; DictionaryPreset is a
// preset made of a plain dictionary, for tools and for presets that live nowhere else.
//
// One thread uses a preset at a time (presets change on the main thread).

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The two words by which video settings are told apart when a format item is matched: those of
// the compressor and its quality, as a video settings object describes them.
struct VideoSettingsIdentity {
    QString compressorName;
    QString qualityDescription;
    bool operator==(const VideoSettingsIdentity&) const = default;
};

class PresetAttributes {
public:
    virtual ~PresetAttributes() = default;

    virtual QString presetName() const = 0;
    virtual QVariant valueForKey(const QString& key) const = 0;
    virtual void setValueForKey(const QString& key, const QVariant& value) = 0;
    // All keys of the dictionary, as one change.
    virtual void setValuesForKeys(const QVariantMap& values)
    {
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            setValueForKey(it.key(), it.value());
    }
    // The identity of the preset's current video settings. By default read from the settings
    // record under "videoFormatSettings"; none without one.
    virtual std::optional<VideoSettingsIdentity> videoSettingsIdentity() const;

    // The identity of a stored video settings record (a CodingPtr to SavedSettings in the
    // variant); none for anything else.
    static std::optional<VideoSettingsIdentity> identityOfSettings(const QVariant& settings);
};

class DictionaryPreset : public PresetAttributes {
public:
    explicit DictionaryPreset(QString name = {}, QVariantMap values = {})
        : name_(std::move(name)), values_(std::move(values))
    {
    }

    QString presetName() const override { return name_; }
    QVariant valueForKey(const QString& key) const override { return values_.value(key); }
    void setValueForKey(const QString& key, const QVariant& value) override { values_.insert(key, value); }
    const QVariantMap& values() const { return values_; }

private:
    QString name_;
    QVariantMap values_;
};
