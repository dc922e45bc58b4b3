#pragma once
// A QVariant written out with the type of every value, nested ones included, so that tests can
// compare values that must keep their types (an int that became a double, a bool that became an
// int) and print them readably.
#include <QString>
#include <QVariant>

namespace testsupport {
QString typedDescription(const QVariant& value);
}
