/*
 * Keeps one process-wide copy of the browser's NPNetscapeFuncs table and wraps the calls the kit
 * makes; each wrapper fetches the table through browserFuncs() and, when the table or its entry is
 * missing, falls back to a neutral result: null, an empty string, the argument unchanged, or no
 * call at all.
 */
#include "npapi/NpapiBrowser.h"

#include <algorithm>
#include <cstring>

namespace FB {
namespace Npapi {

namespace {
NPNetscapeFuncs g_funcs;
bool g_have = false;
} // namespace

void setBrowserFuncs(const NPNetscapeFuncs *funcs) {
  // Zeroed first so entries past a shorter browser table stay null; copying at most
  // sizeof(g_funcs) ignores the extra entries of a longer one.
  std::memset(&g_funcs, 0, sizeof(g_funcs));
  std::memcpy(&g_funcs, funcs, std::min<size_t>(funcs->size, sizeof(g_funcs)));
  g_have = true;
}

void clearBrowserFuncs() {
  g_have = false;
  std::memset(&g_funcs, 0, sizeof(g_funcs));
}

const NPNetscapeFuncs *browserFuncs() { return g_have ? &g_funcs : nullptr; }

NPIdentifier getStringIdentifier(const std::string &name) {
  const NPNetscapeFuncs *b = browserFuncs();
  return b && b->getstringidentifier ? b->getstringidentifier(name.c_str()) : nullptr;
}

std::string identifierName(NPIdentifier id, bool *isString) {
  const NPNetscapeFuncs *b = browserFuncs();
  *isString = false;
  if (!b || !id || !b->identifierisstring)
    return std::string();
  if (!b->identifierisstring(id)) {
    // An integer identifier comes back as decimal text, e.g. 3 gives "3".
    return b->intfromidentifier ? std::to_string(b->intfromidentifier(id)) : std::string();
  }
  *isString = true;
  std::string name;
  // The browser allocates this text; it is copied, then freed through memFree.
  if (NPUTF8 *utf8 = b->utf8fromidentifier ? b->utf8fromidentifier(id) : nullptr) {
    name = utf8;
    memFree(utf8);
  }
  return name;
}

NPObject *retainObject(NPObject *obj) {
  const NPNetscapeFuncs *b = browserFuncs();
  if (obj && b && b->retainobject)
    b->retainobject(obj);
  return obj;
}

void releaseObject(NPObject *obj) {
  const NPNetscapeFuncs *b = browserFuncs();
  if (obj && b && b->releaseobject)
    b->releaseobject(obj);
}

void releaseVariantValue(NPVariant *v) {
  const NPNetscapeFuncs *b = browserFuncs();
  if (b && b->releasevariantvalue)
    b->releasevariantvalue(v);
  // Marked void even when no release call exists.
  v->type = NPVariantType_Void;
}

void setException(NPObject *obj, const std::string &message) {
  const NPNetscapeFuncs *b = browserFuncs();
  if (b && b->setexception)
    b->setexception(obj, message.c_str());
}

void *memAlloc(uint32_t size) {
  const NPNetscapeFuncs *b = browserFuncs();
  return b && b->memalloc ? b->memalloc(size) : nullptr;
}

void memFree(void *ptr) {
  const NPNetscapeFuncs *b = browserFuncs();
  if (ptr && b && b->memfree)
    b->memfree(ptr);
}

} // namespace Npapi
} // namespace FB
