/*
 * Compiles the float and double versions of Vector2 once, here.
 */
#include "Vector2.h"

template class Vector2<float>;
template class Vector2<double>;
