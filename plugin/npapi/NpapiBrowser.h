// The browser's NPN_ table as the plug-in received it in NP_Initialize, and checked wrappers of
// the calls the kit makes. A call the browser's table does not hold answers like a refusal.
#pragma once

#include <string>

#include "npapi/npapi_types.h"

namespace FB {
namespace Npapi {

// Keeps a copy of the browser's table (members past its size stay empty).
void setBrowserFuncs(const NPNetscapeFuncs *funcs);
void clearBrowserFuncs();
// The table, or null outside NP_Initialize ... NP_Shutdown.
const NPNetscapeFuncs *browserFuncs();

NPIdentifier getStringIdentifier(const std::string &name);
// The identifier's text; an integer identifier gives its decimal form and isString = false.
std::string identifierName(NPIdentifier id, bool *isString);

NPObject *retainObject(NPObject *obj);
void releaseObject(NPObject *obj);
void releaseVariantValue(NPVariant *v);
void setException(NPObject *obj, const std::string &message);
void *memAlloc(uint32_t size);
void memFree(void *ptr);

} // namespace Npapi
} // namespace FB
