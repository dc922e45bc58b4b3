#pragma once
// Value transformers for bindings: a value in, a value out, optionally reversible, registered
// under a name so that views can look them up. The registry is thread-safe.

#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

class ValueTransformer {
public:
    virtual ~ValueTransformer() = default;

    virtual QVariant transformedValue(const QVariant& value) const = 0;
    // Only meaningful when allowsReverseTransformation(); the base answers an invalid QVariant.
    virtual QVariant reverseTransformedValue(const QVariant& value) const;
    virtual bool allowsReverseTransformation() const { return false; }

    // A null transformer removes the name.
    static void setValueTransformer(std::shared_ptr<ValueTransformer> transformer, const QString& name);
    static std::shared_ptr<ValueTransformer> valueTransformerForName(const QString& name);
    static QStringList valueTransformerNames();
};
