#pragma once
// The click animations a preset can name: the click compositions shipped as "qtz" files in the
// application's resource folder. The mouse pane offers them; the capture session maps a preset's
// animation names to their files. The list is built once per process and never changed
// afterwards.

#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace ClickAnimations {

// {"name": display name, "path": composition file} for every "qtz" file of the resource
// folder, sorted case-insensitively by path; built on the first call.
QVariantList patches();
// The same list for the "qtz" files of one folder.
QVariantList patchesIn(const QString& folder);
// {"name": the file name without extension, capitalised word by word, "path": path}.
QVariantMap createPatchInfoFor(const QString& path);
// The path of the first patch with exactly that name, else a null string.
QString patchFor(const QString& name);

} // namespace ClickAnimations
