#pragma once

#include <QAccessible>
#include <QHash>

// The children of an accessible container that stand for parts of one widget (its segments, its
// tiles): made on first request, one per index, registered with Qt's accessibility so that
// assistive tools keep one object per part, and dropped with the container.
class IndexedAccessibleChildren {
public:
    IndexedAccessibleChildren() = default;
    IndexedAccessibleChildren(const IndexedAccessibleChildren&) = delete;
    IndexedAccessibleChildren& operator=(const IndexedAccessibleChildren&) = delete;
    ~IndexedAccessibleChildren()
    {
        for (const QAccessible::Id id : std::as_const(ids_))
            QAccessible::deleteAccessibleInterface(id);
    }

    // The child at index (of count), made by make(index) the first time it is asked for.
    template <typename Make>
    QAccessibleInterface* child(int index, int count, Make make)
    {
        if (index < 0 || index >= count)
            return nullptr;
        if (const auto id = ids_.value(index))
            return QAccessible::accessibleInterface(id);
        QAccessibleInterface* made = make(index);
        ids_.insert(index, QAccessible::registerAccessibleInterface(made));
        return made;
    }
    int indexOf(const QAccessibleInterface* child) const
    {
        for (auto it = ids_.begin(); it != ids_.end(); ++it)
            if (QAccessible::accessibleInterface(it.value()) == child)
                return it.key();
        return -1;
    }

private:
    QHash<int, QAccessible::Id> ids_;
};
