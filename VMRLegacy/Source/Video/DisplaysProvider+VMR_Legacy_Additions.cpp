/*
 * Chooses the renderer for the screen grabber and remembers it in the user defaults under
 * kDPActiveGrabberRenderer. A stored ID is kept as long as the provider reports active displays on
 * it; otherwise the first card takes its place and is written back. The display lookup builds on
 * that choice, so asking for a display can change the stored value. The check for displays on
 * several cards works from the display metadata and leaves the defaults alone.
 */
#include "DisplaysProvider+VMR_Legacy_Additions.h"

#include "Log.h"
#include "ScreenDisplays.h"
#include "UserDefaults.h"

namespace DisplaysProviderVMRLegacyAdditions {

uint32_t defaultRenderer(DisplaysProvider& provider) { return provider.firstGraphicsCardRendererID(); }

uint32_t verifyRenderer(DisplaysProvider& provider, uint32_t rendererID)
{
    if (!rendererID)
        return 0;
    // Being listed as a card is not enough: a renderer that drives no display at the moment is
    // replaced too.
    if (!provider.activeDisplaysOnRenderer(rendererID).isEmpty())
        return rendererID;
    VMR_LOG_INFO(Legacy, "Renderer %@ no longer active - resetting to default", qint64(rendererID));
    const uint32_t fallback = defaultRenderer(provider);
    // With no card left the key is removed, so no stale ID stays behind for the next reading.
    if (fallback)
        UserDefaults::standard().setObject(kDPActiveGrabberRenderer, qint64(fallback));
    else
        UserDefaults::standard().removeObjectForKey(kDPActiveGrabberRenderer);
    return fallback;
}

uint32_t activeGrabberRenderer(DisplaysProvider& provider)
{
    // A missing entry converts to 0, which verifyRenderer hands back as 0 without logging or
    // storing anything.
    const uint32_t stored = uint32_t(UserDefaults::standard().objectForKey(kDPActiveGrabberRenderer).toLongLong());
    const uint32_t verified = verifyRenderer(provider, stored);
    if (verified)
        return verified;
    const QList<QVariantMap> cards = provider.graphicsCardsByRenderID();
    if (cards.isEmpty())
        return 0;
    const uint32_t first = uint32_t(cards.first().value(kDPRendererID).toLongLong());
    VMR_LOG_VERBOSE(Legacy, "Choosing %@ as default renderer", cards.first().value(QStringLiteral("name")).toString());
    UserDefaults::standard().setObject(kDPActiveGrabberRenderer, qint64(first));
    return first;
}

uint32_t defaultRendererDisplayID(DisplaysProvider& provider)
{
    const QList<QVariantMap> displays = provider.activeDisplaysOnRenderer(activeGrabberRenderer(provider));
    if (!displays.isEmpty())
        return DisplaysProvider::displayIDForMetadata(displays.first());
    VMR_LOG_VERBOSE(Legacy, "No displays on the active renderer. Defaulting to using CGMainDisplayID()");
    return ScreenDisplays::mainDisplayID();
}

bool activeDisplaysSplitAcrossMultipleCards(DisplaysProvider& provider)
{
    const QList<QVariantMap> displays = provider.metadataForAllConnectedDisplays();
    if (displays.isEmpty())
        return false;
    const QString firstCard = displays.first().value(kDPCardName).toString();
    const uint32_t firstRenderer = DisplaysProvider::renderIDForActiveDisplay(displays.first());
    // Comparing with the first display is enough: if every other one equals it, they all equal
    // each other.
    for (qsizetype i = 1; i < displays.size(); ++i) {
        const QString card = displays[i].value(kDPCardName).toString();
        const uint32_t renderer = DisplaysProvider::renderIDForActiveDisplay(displays[i]);
        // The name is compared first, so differing cards are reported as split without the
        // warning; the warning is for equal names with unequal renderers.
        if (card != firstCard)
            return true;
        if (renderer != firstRenderer) {
            VMR_LOG_WARN(Legacy, "Same graphics card (%@:%@) - different render ID %@", firstCard, qint64(firstRenderer),
                         qint64(renderer));
            return true;
        }
    }
    return false;
}

} // namespace DisplaysProviderVMRLegacyAdditions
