/*
 * Keeps a process-wide map from names to shared transformers behind one mutex, held during every
 * access. A lookup shares ownership, so a transformer that is replaced or removed meanwhile lives
 * on for its holders.
 */
#include "ValueTransformer.h"

#include <QHash>

#include <mutex>

namespace {
std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

QHash<QString, std::shared_ptr<ValueTransformer>>& registry()
{
    // Built on first use, so other static initialisers can register safely.
    static QHash<QString, std::shared_ptr<ValueTransformer>> r;
    return r;
}
} // namespace

QVariant ValueTransformer::reverseTransformedValue(const QVariant&) const
{
    return {};
}

void ValueTransformer::setValueTransformer(std::shared_ptr<ValueTransformer> transformer, const QString& name)
{
    std::lock_guard lock(registryMutex());
    if (transformer)
        registry().insert(name, std::move(transformer));
    else
        registry().remove(name);
}

std::shared_ptr<ValueTransformer> ValueTransformer::valueTransformerForName(const QString& name)
{
    std::lock_guard lock(registryMutex());
    return registry().value(name);
}

QStringList ValueTransformer::valueTransformerNames()
{
    std::lock_guard lock(registryMutex());
    // QHash keeps no stable key order.
    QStringList names = registry().keys();
    names.sort();
    return names;
}
