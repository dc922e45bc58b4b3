#pragma once
// Numbers for people. Pure functions, thread-safe.

#include <QString>

namespace NSNumberVMR_Additions {

// "%lld %@": divided by 1024 while above 1024, at most four times; "b", "kb", "Mb", "Gb", "Tb".
QString convertBytesToReadable(long long bytes);
// Nearest integer, halves away from zero.
long roundedInt(double value);

} // namespace NSNumberVMR_Additions
