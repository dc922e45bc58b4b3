#include "VMRException.h"

VMRException::VMRException(QString name, QString reason, QVariantMap userInfo)
    : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo))
{
    what_ = description().toUtf8();
}

QString VMRException::description() const
{
    return stringWithFormat("%@: %@", name_, reason_);
}

QString VMRError::localizedDescription() const
{
    const QString d = userInfo.value(kErrorDescriptionKey).toString();
    if (!d.isEmpty())
        return d;
    return stringWithFormat("The operation couldn\u2019t be completed. (%@ error %ld.)", domain, code);
}

QString VMRError::description() const
{
    return stringWithFormat("Error Domain=%@ Code=%ld \"%@\"", domain, code, localizedDescription());
}
