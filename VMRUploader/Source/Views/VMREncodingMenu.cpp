/*
 * Offers the encoding choices and converts between a media item's three encode flags and one bit
 * mask. The entries carry the masks as tags; checking an entry compares its tag with the item's
 * mask, and choosing one writes the tag's bits back to the item. No state is kept here.
 */
#include "VMREncodingMenu.h"

#include "Log.h"
#include "VMRMedia.h"

#include <QCoreApplication>

namespace {

QString tr(const char* text)
{
    // Translations are looked up under this fixed context, so they have to be filed under it to be
    // found.
    return QCoreApplication::translate("VMRCollectionViewItem", text);
}

} // namespace

QList<VMREncodingMenu::Entry> VMREncodingMenu::entries()
{
    return {
        {tr("iPod / iPhone"), 1, tr("Up to 640x480, 1.5Mbps max.")},
        {tr("iPad / AppleTV"), 2,
         tr("Up to 1280x720, 5Mbps max.\n\nWarning: This format on its own won't show on an iPhone. If you want that, choose the 'All "
            "iDevices' option.")},
        {tr("High Quality H264"), 4, tr("Creates a high quality 1:1 H264 encoding suitable for web browsers.")},
        {QString(), 0, QString()},
        {tr("All iDevices"), 3, tr("Encode for all iDevices. Includes support for AppleTV, iPod, iPhone and iPad. Does not create a 1:1 H264.")},
        {tr("Everything"), 7, tr("Encode for all iDevices, as well as high quality 1:1 H264 for the web.")},
    };
}

int VMREncodingMenu::maskFor(const VMRMedia& media)
{
    // iPhone and iPad on with H264 off gives 1 + 2 + 0 = 3, the "All iDevices" tag.
    return (media.encodeOriginalToiPhone() ? 1 : 0) + (media.encodeOriginalToiPad() ? 2 : 0) + (media.encodeOriginalToH264() ? 4 : 0);
}

int VMREncodingMenu::checkedTagFor(const VMRMedia& media)
{
    const int mask = maskFor(media);
    // The test for a positive tag keeps a mask of 0 from matching the separator. Masks 5 and 6
    // belong to no entry and also end in 0.
    for (const Entry& e : entries())
        if (e.tag > 0 && e.tag == mask) {
            VMR_LOG_VERBOSE(Uploader, "%@ is on", e.title);
            return e.tag;
        }
    return 0;
}

void VMREncodingMenu::setEncodingUsingMask(VMRMedia& media, int tag)
{
    if (tag <= 0)
        return;
    VMR_LOG_INFO(Uploader, "Set media encoding state via mask: %ld", long(tag));
    // All three flags are written, so a choice replaces the earlier one: tag 2 turns iPad on and
    // the other two off.
    media.setEncodeOriginalToiPhone(tag & 1);
    media.setEncodeOriginalToiPad(tag & 2);
    media.setEncodeOriginalToH264(tag & 4);
}
