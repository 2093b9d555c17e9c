/*
 * Turns a status number into a fixed text by subtracting it from the first code of its range and
 * using the result as an index into one of two constant tables. Zero and values outside both
 * ranges are answered without a table. The returned pointers refer to string literals, so a caller
 * may keep them and must not free them.
 */
#include "status_text.h"

namespace cxp::producer {
namespace {

// Position decides the code: entry i belongs to -1001 - i, so a text inserted or removed in the
// middle shifts those after it. In the timeout text the hex escape ends before the s because s is
// no hex digit; a letter from a to f there would become part of the escape.
constexpr const char* kGenTLTexts[] = {
    "Unspecified runtime error",                                   // -1001
    "Module or resource not initialized",                          // -1002
    "Requested operation not implemented",                         // -1003
    "Requested resource is already in use",                        // -1004
    "Requested operation is not allowed",                          // -1005
    "Given handle does not support the operation",                 // -1006
    "ID could not be connected to a resource",                     // -1007
    "The function has no data to work on",                         // -1008
    "One of the parameter given was not valid or out of range",    // -1009
    "Communication error has occurred",                            // -1010
    // The apostrophe is the GBK right single quotation mark (A1 AF), as consumers expect it.
    "An operation\xA1\xAFs timeout time expired before it could be completed",  // -1011
    "An operation has been aborted before it could be completed",  // -1012
    "The GenTL Consumer has not announced enough buffers",         // -1013
    "Resource or information is not available at a given time in a current state",  // -1014
    "A given address is out of range or invalid for internal reasons",               // -1015
    "A provided buffer is too small",                                                // -1016
    "A provided index referencing a Producer internal object is out of bounds",      // -1017
    "An error occurred parsing a buffer containing chunk data",                      // -1018
    "A register write function was trying to write an invalid value",                // -1019
    "A requested resource is exhausted",                                             // -1020
    "The system and/or other hardware in the system (frame grabber) ran out of memory",  // -1021
    "The required operation is busy",                                                // -1022
    "The required operation cannot be executed unambiguously in given context",      // -1023
};

// Entry i belongs to -10001 - i; for example -10012 finds entry 11, "feature has no access".
constexpr const char* kFeatureTexts[] = {
    "feature is not command",         // -10001
    "feature is not integer",         // -10002
    "feature is not boolean",         // -10003
    "feature is not enum",            // -10004
    "feature is not float",           // -10005
    "feature is not string",          // -10006
    "feature can not read",           // -10007
    "feature can not write",          // -10008
    "can not find or open this file", // -10009
    "feature can not find by genapi", // -10010
    "feature can not find",           // -10011
    "feature has no access",          // -10012
    "feature has exception",          // -10013
    "this is not card's file",        // -10014
};

}  // namespace

const char* status_text(int32_t status) {
    if (status == 0) return "No error";
    // The bounds keep the index within 0 to 22: -1016 gives 15, "A provided buffer is too small".
    // A text added at the end of a table is reached only when the lower bound here moves with it.
    if (status <= -1001 && status >= -1023) return kGenTLTexts[-1001 - status];
    if (status <= -10001 && status >= -10014) return kFeatureTexts[-10001 - status];
    return "Unknown status code";
}

}  // namespace cxp::producer
