#pragma once
// Display names of the special keys (function keys, arrows, return, escape and the like) by the
// virtual key codes that stored shortcuts use. Any thread.

#include <QString>

#include <cstdint>

namespace SRKeyCodeTransformerVMRAdditions {

// "F1", "Space", "⌫", "↩" ...; a null string when the code is no special key.
QString specialStringForCode(uint16_t code);

} // namespace SRKeyCodeTransformerVMRAdditions
