/*
 * Saves and restores a block's kind and length as two keyed integers; both directions must use the
 * same keys.
 */
#include "DirtyRectMetadata.h"

DirtyRectMetadata::DirtyRectMetadata(KeyedUnarchiver& coder)
    : compressionType_(coder.decodeInt32(QStringLiteral("type"))), length_(coder.decodeInt32(QStringLiteral("length")))
{
}

void DirtyRectMetadata::encodeWithCoder(KeyedArchiver& coder) const
{
    coder.encodeInt32(compressionType_, QStringLiteral("type"));
    coder.encodeInt32(length_, QStringLiteral("length"));
}
