/*
 * Turns status codes, C library errors and caught exceptions into readable text. A constant table
 * maps status numbers to names and comments, and longDescription() draws on it when the error
 * belongs to the OSStatus domain. An ErrorException joins its reason with the text of the error it
 * carries, and builds its what() string once, in the constructor. The printing helpers at the end
 * take any std::exception and find the richest description by testing its dynamic type.
 */
#include "ErrorException.h"

#include <cstdio>
#include <cstring>
#include <errno.h>

namespace {

// A row of the table below. An empty comment means that the status is known but has no further
// text.
struct StatusText {
    OSStatus status;
    const char* name;
    const char* comment;
};

// The statuses the movie and component layers hand back, with the toolbox's own names.
constexpr StatusText kStatusTexts[] = {
    {0, "noErr", ""},
    {-34, "dskFulErr", "disk full"},
    {-36, "ioErr", "I/O error (bummers)"},
    {-43, "fnfErr", "File not found"},
    {-48, "dupFNErr", "duplicate filename (rename)"},
    {-50, "paramErr", "error in user parameter list"},
    {-54, "permErr", "permissions error (on file open)"},
    {-108, "memFullErr", "Not enough room in heap zone"},
    {-128, "userCanceledErr", ""},
    {-2000, "couldNotResolveDataRef", ""},
    {-2001, "badImageDescription", ""},
    {-2002, "badPublicMovieAtom", ""},
    {-2003, "cantFindHandler", ""},
    {-2004, "cantOpenHandler", ""},
    {-2005, "badComponentType", ""},
    {-2006, "noMediaHandler", ""},
    {-2007, "noDataHandler", ""},
    {-2008, "invalidMedia", ""},
    {-2009, "invalidTrack", ""},
    {-2010, "invalidMovie", ""},
    {-2011, "invalidSampleTable", ""},
    {-2012, "invalidDataRef", ""},
    {-2013, "invalidHandler", ""},
    {-2014, "invalidDuration", ""},
    {-2015, "invalidTime", ""},
    {-2016, "cantPutPublicMovieAtom", ""},
    {-2017, "badEditList", ""},
    {-2018, "mediaTypesDontMatch", ""},
    {-2019, "progressProcAborted", ""},
    {-2020, "movieToolboxUninitialized", ""},
    {-2023, "invalidEditState", ""},
    {-2026, "userDataItemNotFound", ""},
    {-2028, "badTrackIndex", ""},
    {-2029, "trackIDNotFound", ""},
    {-2030, "trackNotInMovie", ""},
    {-2031, "timeNotInTrack", ""},
    {-2032, "timeNotInMedia", ""},
    {-2033, "badEditIndex", ""},
    {-2034, "internalQuickTimeError", ""},
    {-2037, "invalidSampleNum", ""},
    {-2039, "invalidSampleDescIndex", ""},
    {-2041, "invalidSampleDescription", ""},
    {-2042, "dataNotOpenForRead", ""},
    {-2043, "dataNotOpenForWrite", ""},
    {-2044, "dataAlreadyOpenForWrite", ""},
    {-2045, "dataAlreadyClosed", ""},
    {-2046, "endOfDataReached", ""},
    {-2048, "noMovieFound", ""},
    {-2053, "featureUnsupported", ""},
    {-8960, "codecErr", ""},
    {-8961, "noCodecErr", ""},
    {-8962, "codecUnimpErr", ""},
    {-8969, "codecBadDataErr", ""},
    {-8972, "codecOpenErr", ""},
};

// Linear search; the result points into the constant table, so it stays valid and must not be
// freed. An unlisted status gives null, which both callers check.
const StatusText* findStatus(OSStatus status)
{
    for (const StatusText& t : kStatusTexts)
        if (t.status == status)
            return &t;
    return nullptr;
}

QString describe(const std::exception& e)
{
    // The derived type has to be tested first, since an ErrorException also matches the
    // VMRException cast below.
    if (const auto* error = dynamic_cast<const ErrorException*>(&e))
        return error->description();
    if (const auto* named = dynamic_cast<const VMRException*>(&e))
        return named->description();
    return QString::fromUtf8(e.what());
}

} // namespace

QString statusErrorName(OSStatus status)
{
    // For example, -50 gives "paramErr", while -1 is not in the table and gives "-1".
    const StatusText* t = findStatus(status);
    return t ? QString::fromLatin1(t->name) : QString::number(status);
}

QString statusErrorComment(OSStatus status)
{
    // An empty result doesn't prove that the status is unknown: -128 is listed without a comment
    // and gives the same as -1.
    const StatusText* t = findStatus(status);
    return t ? QString::fromLatin1(t->comment) : QString();
}

ErrorException::ErrorException(const QString& name, const QString& reason, const VMRError& error,
                               const QVariantMap& userInfo)
    : VMRException(name, reason, userInfo), error_(error)
{
    // what() returns a raw pointer, so the bytes must live in the object. The base and error_ are
    // already initialised here, which description() relies on. Name "WriteFailed", reason
    // "write(3)" and error text "X" give "WriteFailed: write(3): X".
    what_ = stringWithFormat("%@: %@", name, description()).toUtf8();
}

QString ErrorException::description() const
{
    return stringWithFormat("%@: %@", reason(), error_.localizedDescription());
}

QString ErrorException::longDescription() const
{
    // Each optional part brings its own leading line break, so an absent one leaves no blank line.
    QString text = stringWithFormat("%@ - %@", reason(), error_.localizedDescription());
    const QString failureReason = error_.localizedFailureReason();
    if (!failureReason.isEmpty())
        text += stringWithFormat("\n%@", failureReason);
    const QString suggestion = error_.userInfo.value(kErrorRecoverySuggestionKey).toString();
    if (!suggestion.isEmpty())
        text += stringWithFormat("\n%@", suggestion);
    // The table applies to this domain only; the same number in another domain means something
    // else.
    if (error_.domain == kOSStatusErrorDomain) {
        const OSStatus status = OSStatus(error_.code);
        // The inner text is passed as an argument, not as the format, so a percent sign in it is
        // not read as a directive. Status -50 adds "[paramErr] error in user parameter list".
        text += stringWithFormat("\n%@", stringWithFormat("[%s] %s", statusErrorName(status), statusErrorComment(status)));
    }
    return text;
}

VMRError ErrorException::statusError(OSStatus status)
{
    // No text is stored with the error; longDescription() looks the status up when it is needed.
    return VMRError{kOSStatusErrorDomain, status, {}};
}

VMRError ErrorException::posixError(int code)
{
    // The text is copied into a QString at once, because strerror may reuse its buffer on the next
    // call. It depends on the code passed in, not on the current errno.
    return VMRError{kPOSIXErrorDomain,
                    code,
                    {{kErrorDescriptionKey, stringWithFormat("The operation couldn\u2019t be completed. %s",
                                                             std::strerror(code))}}};
}

namespace NSExceptionLongDescription {

QString longDescription(const std::exception& e)
{
    // Only an ErrorException has a longer form; the rest share the short text that output()
    // prints.
    if (const auto* error = dynamic_cast<const ErrorException*>(&e))
        return error->longDescription();
    return describe(e);
}

void output(const std::exception& e)
{
    const QByteArray line = stringWithFormat("%s: %s\n", program_invocation_short_name, describe(e)).toUtf8();
    // fputs writes the line as it is, so percent signs in a description are harmless.
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
}

} // namespace NSExceptionLongDescription
