#pragma once
// A channel label: a display name and a channel label number (0 unused, 42 mono, 0xFFFFFFFF
// unknown, 1 left, 2 right, ...). Labels are shared objects: a channel tells whether its label
// changed by identity, while equality compares the number only. Archived as class
// "ChannelLabel" with "name" and "label". Not thread-safe for writes; reads of an unchanged label
// from any thread.

#include "KeyedArchiver.h"

#include <QString>

#include <cstdint>
#include <memory>

class ChannelLabel : public Coding {
public:
    using Ptr = std::shared_ptr<ChannelLabel>;

    ChannelLabel(const QString& name, uint32_t label);
    static Ptr initWithNameAndTag(const QString& name, uint32_t label) { return std::make_shared<ChannelLabel>(name, label); }
    explicit ChannelLabel(KeyedUnarchiver& coder); // initWithCoder

    // New labels named by the localised "Mono" (42), "Unknown" (0xFFFFFFFF) and "Unused" (0).
    static Ptr mono();
    static Ptr unknown();
    static Ptr unused();

    QString name() const { return name_; }
    void setName(const QString& name) { name_ = name; }
    uint32_t label() const { return label_; }
    void setLabel(uint32_t label) { label_ = label; }

    QString description() const { return name_; }
    // "%@ (%d)": the number as a signed integer, so unknown prints -1.
    QString fullDescription() const;
    // Same number; the name is not compared. A null other is never equal.
    bool isEqual(const ChannelLabel* other) const { return other && other->label_ == label_; }
    bool operator==(const ChannelLabel& other) const { return label_ == other.label_; }

    QString className() const override { return QStringLiteral("ChannelLabel"); }
    void encodeWithCoder(KeyedArchiver& coder) const override;

private:
    QString name_;
    uint32_t label_ = 0;
};
Q_DECLARE_METATYPE(ChannelLabel::Ptr)
