#pragma once
// The stream format record lives with the audio units of the platform layer.
#include "AudioStreamFormat.h"
