/*
 * Compiles the float and double versions of Vector3 once, here.
 */
#include "Vector3.h"

template class Vector3<float>;
template class Vector3<double>;
