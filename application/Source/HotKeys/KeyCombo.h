#pragma once
// A keyboard shortcut as the stored shortcuts have it: modifier flags (HotKeyFlags) and the
// virtual key code of the key's place on a US keyboard.

#include <cstdint>

struct KeyCombo {
    uint32_t flags = 0;
    int32_t code = -1; // -1: no key
    bool isEmpty() const { return code < 0; }
    bool operator==(const KeyCombo&) const = default;
};
