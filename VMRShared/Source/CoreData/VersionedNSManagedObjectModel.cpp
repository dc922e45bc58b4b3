/*
 * Pairs a model loaded from a URL's local file with a version number. The constructor loads at
 * once and leaves the version at 0; modelWithVersion constructs first and then sets the number.
 */
#include "VersionedNSManagedObjectModel.h"

#include "Format.h"

VersionedNSManagedObjectModel::VersionedNSManagedObjectModel(const QUrl& url)
    : url_(url), model_(ObjectModel::fromFile(url.toLocalFile()))
{
}

std::shared_ptr<VersionedNSManagedObjectModel> VersionedNSManagedObjectModel::modelWithVersion(int32_t version,
                                                                                               const QUrl& url)
{
    auto m = std::make_shared<VersionedNSManagedObjectModel>(url);
    m->setVersion(version);
    return m;
}

// A null model adds " (not loaded)" after the path.
QString VersionedNSManagedObjectModel::description() const
{
    return stringWithFormat("<VersionedNSManagedObjectModel version %d %@%@>", version_, url_.toLocalFile(),
                            model_ ? "" : " (not loaded)");
}
