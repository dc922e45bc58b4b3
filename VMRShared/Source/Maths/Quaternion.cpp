/*
 * Instantiates the Quaternion template for float and double, so their members are compiled here.
 */
#include "Quaternion.h"

template class Quaternion<float>;
template class Quaternion<double>;
