#pragma once
// Everything the catalogue loader tells the user about a catalogue file,
// phrased in one place. Each message is one line on the diagnosis stream,
// in the form compilers use:
//
//   <path>:<line>:<column>: <reason>; using the built-in catalogue
//       the file is not used (a file that is not there stays silent);
//   <path>:<line>: <warning>
//       the file is used, but part of it is not read as written.
//
// No state is kept between calls beyond what the caller holds, so every
// load of the same file gives the same lines.
#include <cstdio>

#include "xml/xml_errors.h"

struct CatalogueFieldReading;

// The tail of every line that reports a file as not used.
extern const char kCatalogueFallback[];

// Room for one reason: two names of XML_MAX_NAME bytes, each escaped to at
// most four bytes a byte, and the fixed words around them.
enum : int { CATALOGUE_REASON_SIZE = 2 * 4 * XML_MAX_NAME + 256 };

// The line for a file the reader refused; nothing for an absent file.
void reportRejectedFile(FILE* diag, const char* path, const XMLResults& results);

// The reasons for a file that was read but gave no device type.
enum CatalogueUnused : int {
    UNUSED_TEXT_BEFORE_ROOT = 1,  // text in front of the root element
    UNUSED_NO_DEVICETYPES = 2,    // the root holds no "devicetypes"
    UNUSED_NO_DEVICETYPE = 3,     // the "devicetypes" holds no "devicetype"
};
// `name` is the element the reason speaks of (the root or "devicetypes").
void reportUnusedFile(FILE* diag, const char* path, int why, int line, int column,
                      const char* name);

// Warnings of one load, counted so that a file full of faults gives a
// bounded number of lines.
struct CatalogueWarnings {
    FILE* diag;
    const char* path;
    int shown = 0;
    int hidden = 0;
};
enum : int { CATALOGUE_MAX_WARNINGS = 20 };

// A field whose text the conversion does not take whole, or whose text a
// comment or a child element cuts (`rest` is then the text after the cut).
void warnField(CatalogueWarnings& w, int line, const char* element, const char* text,
               const CatalogueFieldReading& reading, const char* rest);
// An element name that holds bytes beyond ASCII; `meant` is the catalogue
// name it reads as without them, or nullptr.
void warnNonAsciiName(CatalogueWarnings& w, int line, const char* name, const char* meant);
// A "devicetype" that is not a direct child of the "devicetypes" read.
void warnDeviceTypeNotRead(CatalogueWarnings& w, int line, const char* name);
// The ninth "p" of a device type, of `count` in all.
void warnTooManyCoefficients(CatalogueWarnings& w, int line, const char* name, int count);
// A comment that holds "<!--" and so ends sooner than meant.
void warnNestedComment(CatalogueWarnings& w, int line);
// The count of warnings that were not shown, if any.
void finishWarnings(CatalogueWarnings& w);
