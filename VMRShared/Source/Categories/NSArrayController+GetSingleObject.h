#pragma once
// The selected object of a list: the selection model of a list whose rows carry their object
// under NSTreeControllerVMR_Additions::kRepresentedObjectRole. Main thread.

#include <QItemSelectionModel>
#include <QVariant>

namespace NSArrayControllerGetSingleObject {

// The first selected object (also when several are selected); invalid when none is.
QVariant selectedObject(const QItemSelectionModel& selection);

} // namespace NSArrayControllerGetSingleObject
