#pragma once
// The media library's additions to the displays provider: the renderer the screen grabber
// uses, remembered in the user default "activeGrabberRenderer", and whether the active
// displays are spread over more than one card. Any thread (as the provider).

#include "DisplaysProvider.h"

namespace DisplaysProviderVMRLegacyAdditions {

// The first card's renderer; 0 when there is none.
uint32_t defaultRenderer(DisplaysProvider& provider);
// The renderer when it still drives a display; otherwise the default one, stored as the
// user's choice. 0 for 0.
uint32_t verifyRenderer(DisplaysProvider& provider, uint32_t rendererID);
// The stored renderer (verified), else the first card's, which is then stored; 0 without cards.
uint32_t activeGrabberRenderer(DisplaysProvider& provider);
// The first display on the active renderer, else the main display.
uint32_t defaultRendererDisplayID(DisplaysProvider& provider);
bool activeDisplaysSplitAcrossMultipleCards(DisplaysProvider& provider);

} // namespace DisplaysProviderVMRLegacyAdditions
