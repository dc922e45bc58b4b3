#pragma once
// Where one changed rectangle of a spooled frame lies in the bulk file: how it was stored and how
// many bytes its block has (0: no block).

#include "KeyedArchiver.h"

#include <cstdint>

class DirtyRectMetadata : public Coding {
public:
    // Kinds of block: the rectangle image as it is (content that LZF could not shrink), or LZF.
    static constexpr int32_t kRaw = 0;
    static constexpr int32_t kLZF = 1;

    DirtyRectMetadata() = default;
    DirtyRectMetadata(int32_t type, int32_t length) : compressionType_(type), length_(length) {}
    explicit DirtyRectMetadata(KeyedUnarchiver& coder);
    static DirtyRectMetadata metadataWithType(int32_t type, int32_t length) { return {type, length}; }

    int32_t compressionType() const { return compressionType_; }
    void setCompressionType(int32_t type) { compressionType_ = type; }
    int32_t length() const { return length_; }
    void setLength(int32_t length) { length_ = length; }

    QString className() const override { return QStringLiteral("DirtyRectMetadata"); }
    void encodeWithCoder(KeyedArchiver& coder) const override;

private:
    int32_t compressionType_ = kLZF;
    int32_t length_ = 0;
};
