/*
 * Reads column 0 of the top row in the first valid selection range, whichever columns are
 * selected, so the order of the ranges decides.
 */
#include "NSArrayController+GetSingleObject.h"

#include "NSTreeController+VMR_Additions.h"

namespace NSArrayControllerGetSingleObject {

QVariant selectedObject(const QItemSelectionModel& selection)
{
    for (const QItemSelectionRange& range : selection.selection())
        if (range.isValid())
            return range.model()->index(range.top(), 0, range.parent())
                .data(NSTreeControllerVMR_Additions::kRepresentedObjectRole);
    return {};
}

} // namespace NSArrayControllerGetSingleObject
