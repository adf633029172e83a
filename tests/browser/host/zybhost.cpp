// zybhost: a small browser for tests. It loads an NPAPI plug-in like a browser does, embeds its
// instances in a page and runs the page's JavaScript (Duktape) against them.
//
//   zybhost --plugin <path.so> [--embed ID ...] [--param name=value ...] [--no-window]
//           [--href URL] [--type MIME] [--deadline ms] page.js
//
// The page sees `window` (the global object) with `location.href`, `navigator.userAgent`,
// `document.getElementById(ID)` and a global named by each element's id (`plugin` unless --embed
// names others: the element's scripting object, asked of the plug-in on first use),
// `console.log`, `print`, `fail(message)`, `setTimeout`/`setInterval` and their clear functions,
// the assertion helpers of assert.js, and `host` with test controls (see installGlobals below).
//
// It is as strict as the strictest real browser where that shows faults of a plug-in: strings
// handed to the plug-in carry no terminating NUL, page keys that are array indexes reach it as
// integer identifiers, a property write that the page refuses (a frozen object, a throwing
// setter) fails, setters run page code that may call back into the plug-in, several instances
// share one page, and with --no-window no instance ever gets a window (as QtWebKit's Qt 5 port
// does). Every instance is torn down as QtWebKit does it: NPP_SetWindow with an empty window
// structure of type 0, then NPP_Destroy.
//
// Time is virtual: the run loop jumps to the next due timer at once, so a page can check delays
// exactly. After the page, the loop runs until no timer or call is left (or the deadline passes),
// then the `host.atEnd` functions run, the instance is destroyed and the library shut down.
//
// The exit status is 1 when the page or a callback threw, `fail` was called, the plug-in left a
// timer scheduled past NPP_Destroy or still held browser objects at NP_Shutdown; 2 on bad usage
// or when the plug-in cannot be loaded.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <duktape.h>
#ifdef ZYB_SANITIZE
#include <sanitizer/lsan_interface.h>
#endif

#include "npapi/npapi_types.h"
#include "prelude.h"
#include "text.h"

namespace {

// ----------------------------------------------------------------------------- state

// A page object that the plug-in holds: the JavaScript value lives in the heap stash.
struct JsObject : NPObject {
  duk_uarridx_t key = 0;
  NPP npp = nullptr;
  bool alive = false;
};

// An object of the plug-in (made through NPN_CreateObject) and its proxy in the page.
struct PluginObj {
  NPObject *obj = nullptr; // null once deallocated
  NPP npp = nullptr;
  bool invalid = false;       // its instance is gone
  bool hostRef = false;       // the page side holds one reference
  duk_uarridx_t proxyKey = 0; // stash key of the proxy, 0 before the page saw the object
};

struct Timer {
  uint64_t due;
  uint64_t seq;
  bool plugin; // NPN_ScheduleTimer, else setTimeout/setInterval
  NPP npp;
  uint32_t interval;
  bool repeat;
  void (*func)(NPP, uint32_t);
  duk_uarridx_t fnKey;
};

struct AsyncCall {
  NPP npp;
  void (*func)(void *);
  void *data;
};

// One embedded element and its plug-in instance.
struct Instance {
  NPP_t npp{};
  std::string id;
  bool alive = false;
  bool windowless = false;  // the plug-in asked for no window (NPPVpluginWindowBool false)
  bool needsXEmbed = false; // its answer to NPPVpluginNeedsXEmbed
  NPWindow window{};
  NPSetWindowCallbackStruct wsInfo{};
  uint64_t scriptableId = 0;
};

struct Host {
  duk_context *ctx = nullptr;

  void *lib = nullptr;
  NP_GetEntryPointsFunc getEntryPoints = nullptr;
  NP_InitializeFunc initialize = nullptr;
  NP_ShutdownFunc shutdown = nullptr;
  NP_GetMIMEDescriptionFunc getMimeDescription = nullptr;
  NP_GetValueFunc getValue = nullptr;
  NPNetscapeFuncs nf{};
  NPPluginFuncs pf{};
  std::string mimeType, pluginName, pluginDescription, mimeDescription;

  // Instances in page order; an instance keeps its place (and its NPP) after it is destroyed.
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<std::string> embedIds;
  bool noWindow = false;
  // The instance on whose behalf page values are being handed to the plug-in.
  NPP current = nullptr;
  std::vector<std::pair<std::string, std::string>> params;

  std::string href = "http://localhost/test.html";
  std::string userAgent = "Mozilla/5.0 (X11; Linux x86_64) zybhost/1.0";

  uint64_t now = 0;
  uint64_t deadline = 600000;
  uint64_t seq = 0;
  std::map<uint32_t, Timer> timers;
  uint32_t nextTimerId = 1;
  std::mutex asyncMutex;
  std::deque<AsyncCall> asyncCalls;

  std::map<uint64_t, PluginObj> pluginObjs;
  uint64_t nextPluginObj = 1;
  std::map<NPObject *, uint64_t> pluginByPtr;
  std::map<void *, uint64_t> pluginByTarget; // proxy target heap pointer -> entry
  std::map<void *, uint64_t> pluginByProxy;  // proxy heap pointer -> entry
  std::set<JsObject *> jsObjects;
  duk_uarridx_t nextStashKey = 1;
  duk_uarridx_t handlerKey = 0;

  bool hasException = false;
  std::string exception;
  std::string message; // text of the error a native function is about to throw

  int failures = 0;
  std::vector<duk_uarridx_t> atEnd;

  std::unordered_set<std::string> identifiers;
};

Host g;

void report(const std::string &text) {
  ++g.failures;
  std::printf("ERROR: %s\n", text.c_str());
  std::fflush(stdout);
}

Instance *instanceOf(NPP npp) {
  for (auto &i : g.instances)
    if (&i->npp == npp)
      return i.get();
  return nullptr;
}

Instance *liveInstance(NPP npp) {
  Instance *i = instanceOf(npp);
  return i && i->alive ? i : nullptr;
}

// The newest instance of an element id (the first element when `id` is empty).
Instance *instanceById(const std::string &id) {
  if (g.instances.empty())
    return nullptr;
  for (auto it = g.instances.rbegin(); it != g.instances.rend(); ++it)
    if ((*it)->id == (id.empty() ? g.instances.front()->id : id))
      return it->get();
  return nullptr;
}

// Page values handed to the plug-in during a call belong to the instance that is called.
class CurrentInstance {
public:
  explicit CurrentInstance(NPP npp) : m_saved(g.current) {
    if (npp)
      g.current = npp;
  }
  ~CurrentInstance() { g.current = m_saved; }

private:
  NPP m_saved;
};

// ----------------------------------------------------------------------------- stash

void stashObjects(duk_context *ctx) {
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, "objs");
  duk_remove(ctx, -2);
}

// [value] -> [] ; returns the new key
duk_uarridx_t stashPut(duk_context *ctx) {
  duk_uarridx_t key = g.nextStashKey++;
  stashObjects(ctx);
  duk_swap_top(ctx, -2);
  duk_put_prop_index(ctx, -2, key);
  duk_pop(ctx);
  return key;
}

void stashPush(duk_context *ctx, duk_uarridx_t key) {
  stashObjects(ctx);
  duk_get_prop_index(ctx, -1, key);
  duk_remove(ctx, -2);
}

void stashDelete(duk_context *ctx, duk_uarridx_t key) {
  stashObjects(ctx);
  duk_del_prop_index(ctx, -1, key);
  duk_pop(ctx);
}

// Prints an error value (at idx) that escaped from page code, unless fail() reported it already.
void reportJsError(duk_idx_t idx, const char *where) {
  duk_context *ctx = g.ctx;
  idx = duk_normalize_index(ctx, idx);
  bool reported = false;
  if (duk_is_object(ctx, idx)) {
    duk_get_prop_string(ctx, idx, DUK_HIDDEN_SYMBOL("reported"));
    reported = duk_to_boolean(ctx, -1);
    duk_pop(ctx);
  }
  if (reported)
    return;
  const char *trace = duk_safe_to_stacktrace(ctx, idx);
  std::string text = zybhost::duk_to_utf8(trace, std::strlen(trace));
  report(std::string("uncaught exception ") + where + ": " + text);
}

// ----------------------------------------------------------------------------- identifiers

NPIdentifier stringIdentifier(const NPUTF8 *name) {
  if (!name)
    return nullptr;
  auto it = g.identifiers.insert(name).first;
  return const_cast<std::string *>(&*it);
}

bool identifierIsString(NPIdentifier id) {
  return id && (reinterpret_cast<uintptr_t>(id) & 1u) == 0;
}

NPIdentifier intIdentifier(int32_t n) {
  return reinterpret_cast<NPIdentifier>((static_cast<uintptr_t>(static_cast<uint32_t>(n)) << 1) |
                                        1u);
}

int32_t intFromIdentifier(NPIdentifier id) {
  if (identifierIsString(id) || !id)
    return INT32_MIN;
  return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id) >> 1));
}

// The identifier of a key the page uses: an array index ("0", "17", not "007") is an integer
// identifier, as browsers make it; every other key a string identifier.
NPIdentifier pageKeyIdentifier(const std::string &name) {
  bool index = !name.empty() && name.size() <= 10 && (name == "0" || name[0] != '0');
  for (char c : name)
    index = index && c >= '0' && c <= '9';
  if (index) {
    unsigned long long n = std::strtoull(name.c_str(), nullptr, 10);
    if (n <= INT32_MAX)
      return intIdentifier(static_cast<int32_t>(n));
  }
  return stringIdentifier(name.c_str());
}

void pushKey(duk_context *ctx, NPIdentifier id) {
  if (identifierIsString(id)) {
    std::string key = zybhost::utf8_to_duk(*static_cast<std::string *>(id));
    duk_push_lstring(ctx, key.data(), key.size());
  } else {
    duk_push_int(ctx, intFromIdentifier(id));
  }
}

// ----------------------------------------------------------------------------- values

void *memAlloc(uint32_t size) { return std::malloc(size ? size : 1); }
void memFree(void *p) { std::free(p); }

void releaseObject(NPObject *obj);
void pushPluginObject(NPObject *obj, bool adoptReference);
NPObject *createObject(NPP npp, NPClass *cls);
extern NPClass g_jsClass;

// A string for the plug-in: its bytes and length, without a terminating NUL (WebKit gives none).
// The byte after the text is a visible '~', so a plug-in that reads up to a NUL picks up garbage
// at once instead of by chance.
void setString(NPVariant &out, const std::string &utf8) {
  char *copy = static_cast<char *>(memAlloc(static_cast<uint32_t>(utf8.size() + 1)));
  std::memcpy(copy, utf8.data(), utf8.size());
  copy[utf8.size()] = '~';
  out.type = NPVariantType_String;
  out.value.stringValue.UTF8Characters = copy;
  out.value.stringValue.UTF8Length = static_cast<uint32_t>(utf8.size());
}

// A page value as the plug-in receives it (the receiver owns strings and object references).
void toNPVariant(duk_idx_t idx, NPVariant &out) {
  duk_context *ctx = g.ctx;
  idx = duk_normalize_index(ctx, idx);
  out.type = NPVariantType_Void;
  switch (duk_get_type(ctx, idx)) {
  case DUK_TYPE_NULL:
    out.type = NPVariantType_Null;
    break;
  case DUK_TYPE_BOOLEAN:
    out.type = NPVariantType_Bool;
    out.value.boolValue = duk_get_boolean(ctx, idx) != 0;
    break;
  case DUK_TYPE_NUMBER: {
    double d = duk_get_number(ctx, idx);
    if (std::isfinite(d) && std::trunc(d) == d && d >= INT32_MIN && d <= INT32_MAX &&
        !(d == 0 && std::signbit(d))) {
      out.type = NPVariantType_Int32;
      out.value.intValue = static_cast<int32_t>(d);
    } else {
      out.type = NPVariantType_Double;
      out.value.doubleValue = d;
    }
    break;
  }
  case DUK_TYPE_STRING: {
    duk_size_t n = 0;
    const char *s = duk_get_lstring(ctx, idx, &n);
    setString(out, zybhost::duk_to_utf8(s, n));
    break;
  }
  case DUK_TYPE_OBJECT: {
    auto proxy = g.pluginByProxy.find(duk_get_heapptr(ctx, idx));
    if (proxy != g.pluginByProxy.end()) {
      PluginObj &e = g.pluginObjs[proxy->second];
      if (e.obj && !e.invalid) {
        ++e.obj->referenceCount;
        out.type = NPVariantType_Object;
        out.value.objectValue = e.obj;
      } else {
        out.type = NPVariantType_Null;
      }
      break;
    }
    auto *js = static_cast<JsObject *>(createObject(g.current, &g_jsClass));
    duk_dup(ctx, idx);
    js->key = stashPut(ctx);
    js->alive = true;
    out.type = NPVariantType_Object;
    out.value.objectValue = js;
    break;
  }
  default:
    break; // undefined, buffers, pointers
  }
}

// Pushes a value that the plug-in gave (the plug-in keeps ownership).
void pushNPVariant(const NPVariant &v) {
  duk_context *ctx = g.ctx;
  switch (v.type) {
  case NPVariantType_Void:
    duk_push_undefined(ctx);
    break;
  case NPVariantType_Null:
    duk_push_null(ctx);
    break;
  case NPVariantType_Bool:
    duk_push_boolean(ctx, v.value.boolValue);
    break;
  case NPVariantType_Int32:
    duk_push_int(ctx, v.value.intValue);
    break;
  case NPVariantType_Double:
    duk_push_number(ctx, v.value.doubleValue);
    break;
  case NPVariantType_String: {
    std::string s = zybhost::utf8_to_duk(
        std::string(v.value.stringValue.UTF8Characters ? v.value.stringValue.UTF8Characters : "",
                    v.value.stringValue.UTF8Length));
    duk_push_lstring(ctx, s.data(), s.size());
    break;
  }
  case NPVariantType_Object: {
    NPObject *obj = v.value.objectValue;
    if (!obj) {
      duk_push_null(ctx);
    } else if (obj->_class == &g_jsClass) {
      auto *js = static_cast<JsObject *>(obj);
      if (js->alive)
        stashPush(ctx, js->key);
      else
        duk_push_undefined(ctx);
    } else {
      pushPluginObject(obj, false);
    }
    break;
  }
  default:
    duk_push_undefined(ctx);
    break;
  }
}

void releaseVariantValue(NPVariant *v) {
  if (!v)
    return;
  if (v->type == NPVariantType_String)
    memFree(const_cast<NPUTF8 *>(v->value.stringValue.UTF8Characters));
  else if (v->type == NPVariantType_Object)
    releaseObject(v->value.objectValue);
  v->type = NPVariantType_Void;
}

// ----------------------------------------------------------------------------- page objects

// duk_safe_call gives the function no frame of its own: index 0 is the caller's first value, so
// the [obj key (value)] arguments are addressed from the top.
duk_ret_t safeGet(duk_context *ctx, void *) { // [obj key] -> [value]
  duk_get_prop(ctx, -2);
  return 1;
}
duk_ret_t safePut(duk_context *ctx, void *) { // [obj key value]
  duk_put_prop(ctx, -3);
  return 0;
}
duk_ret_t safeHas(duk_context *ctx, void *) { // [obj key] -> [bool]
  duk_push_boolean(ctx, duk_has_prop(ctx, -2));
  return 1;
}
duk_ret_t safeDelete(duk_context *ctx, void *) { // [obj key]
  duk_del_prop(ctx, -2);
  return 0;
}
duk_ret_t safeIsMethod(duk_context *ctx, void *) { // [obj key] -> [bool]
  duk_get_prop(ctx, -2);
  duk_push_boolean(ctx, duk_is_callable(ctx, -1));
  return 1;
}

NPObject *jsAllocate(NPP npp, NPClass *) {
  auto *js = new JsObject();
  js->npp = npp;
  g.jsObjects.insert(js);
  return js;
}

void jsDrop(JsObject *js) {
  if (js->alive && g.ctx)
    stashDelete(g.ctx, js->key);
  js->alive = false;
}

void jsDeallocate(NPObject *obj) {
  auto *js = static_cast<JsObject *>(obj);
  jsDrop(js);
  g.jsObjects.erase(js);
  delete js;
}

void jsInvalidate(NPObject *obj) { jsDrop(static_cast<JsObject *>(obj)); }

// Pushes [obj key] and runs `fn` protected; the result (or error) is left on the stack. A
// refused write (a frozen object, a setter that throws) fails the plug-in's call, as a strict
// browser does, but is not the page's failure: the page checks what the plug-in made of it.
bool jsKeyCall(NPObject *obj, NPIdentifier id, duk_safe_call_function fn, int nargsExtra,
               const NPVariant *value) {
  auto *js = static_cast<JsObject *>(obj);
  if (!js->alive || !g.ctx)
    return false;
  CurrentInstance current(js->npp);
  duk_context *ctx = g.ctx;
  stashPush(ctx, js->key);
  pushKey(ctx, id);
  if (nargsExtra)
    pushNPVariant(*value);
  if (duk_safe_call(ctx, fn, nullptr, 2 + nargsExtra, 1) != DUK_EXEC_SUCCESS) {
    if (fn == safePut)
      std::printf("zybhost: the page refused a property write: %s\n", duk_safe_to_string(ctx, -1));
    else
      reportJsError(-1, "in a page object used by the plug-in");
    duk_pop(ctx);
    return false;
  }
  return true;
}

bool jsHasMethod(NPObject *obj, NPIdentifier id) {
  if (!jsKeyCall(obj, id, safeIsMethod, 0, nullptr))
    return false;
  bool r = duk_get_boolean(g.ctx, -1);
  duk_pop(g.ctx);
  return r;
}

bool jsHasProperty(NPObject *obj, NPIdentifier id) {
  if (!jsKeyCall(obj, id, safeHas, 0, nullptr))
    return false;
  bool r = duk_get_boolean(g.ctx, -1);
  duk_pop(g.ctx);
  return r;
}

bool jsGetProperty(NPObject *obj, NPIdentifier id, NPVariant *result) {
  result->type = NPVariantType_Void;
  if (!jsKeyCall(obj, id, safeGet, 0, nullptr))
    return false;
  toNPVariant(-1, *result);
  duk_pop(g.ctx);
  return true;
}

bool jsSetProperty(NPObject *obj, NPIdentifier id, const NPVariant *value) {
  if (!jsKeyCall(obj, id, safePut, 1, value))
    return false;
  duk_pop(g.ctx);
  return true;
}

bool jsRemoveProperty(NPObject *obj, NPIdentifier id) {
  if (!jsKeyCall(obj, id, safeDelete, 0, nullptr))
    return false;
  duk_pop(g.ctx);
  return true;
}

bool jsInvoke(NPObject *obj, NPIdentifier id, const NPVariant *args, uint32_t argCount,
              NPVariant *result) {
  result->type = NPVariantType_Void;
  auto *js = static_cast<JsObject *>(obj);
  if (!js->alive || !g.ctx)
    return false;
  CurrentInstance current(js->npp);
  duk_context *ctx = g.ctx;
  stashPush(ctx, js->key);
  duk_idx_t objIdx = duk_get_top_index(ctx);
  pushKey(ctx, id);
  for (uint32_t i = 0; i < argCount; ++i)
    pushNPVariant(args[i]);
  bool ok = duk_pcall_prop(ctx, objIdx, static_cast<duk_idx_t>(argCount)) == DUK_EXEC_SUCCESS;
  if (ok)
    toNPVariant(-1, *result);
  else
    reportJsError(-1, "in a page method called by the plug-in");
  duk_pop_2(ctx);
  return ok;
}

bool jsInvokeDefault(NPObject *obj, const NPVariant *args, uint32_t argCount, NPVariant *result) {
  result->type = NPVariantType_Void;
  auto *js = static_cast<JsObject *>(obj);
  if (!js->alive || !g.ctx)
    return false;
  CurrentInstance current(js->npp);
  duk_context *ctx = g.ctx;
  stashPush(ctx, js->key);
  if (!duk_is_callable(ctx, -1)) {
    duk_pop(ctx);
    return false;
  }
  duk_push_undefined(ctx);
  for (uint32_t i = 0; i < argCount; ++i)
    pushNPVariant(args[i]);
  bool ok = duk_pcall_method(ctx, static_cast<duk_idx_t>(argCount)) == DUK_EXEC_SUCCESS;
  if (ok)
    toNPVariant(-1, *result);
  else
    reportJsError(-1, "in a page function called by the plug-in");
  duk_pop(ctx);
  return ok;
}

bool jsEnumerate(NPObject *, NPIdentifier **ids, uint32_t *count) {
  *ids = nullptr;
  *count = 0;
  return false;
}

bool jsConstruct(NPObject *, const NPVariant *, uint32_t, NPVariant *) { return false; }

NPClass g_jsClass = {NP_CLASS_STRUCT_VERSION,
                     jsAllocate,
                     jsDeallocate,
                     jsInvalidate,
                     jsHasMethod,
                     jsInvoke,
                     jsInvokeDefault,
                     jsHasProperty,
                     jsGetProperty,
                     jsSetProperty,
                     jsRemoveProperty,
                     jsEnumerate,
                     jsConstruct};

// ----------------------------------------------------------------------------- NPN_ objects

NPObject *createObject(NPP npp, NPClass *cls) {
  if (!cls)
    return nullptr;
  NPObject *obj = cls->allocate ? cls->allocate(npp, cls)
                                : static_cast<NPObject *>(std::calloc(1, sizeof(NPObject)));
  if (!obj)
    return nullptr;
  obj->_class = cls;
  obj->referenceCount = 1;
  if (cls != &g_jsClass) {
    uint64_t id = g.nextPluginObj++;
    PluginObj e;
    e.obj = obj;
    e.npp = npp;
    g.pluginObjs[id] = e;
    g.pluginByPtr[obj] = id;
  }
  return obj;
}

NPObject *retainObject(NPObject *obj) {
  if (obj)
    ++obj->referenceCount;
  return obj;
}

void releaseObject(NPObject *obj) {
  if (!obj)
    return;
  if (obj->referenceCount == 0) {
    report("an NPObject was released more often than retained");
    return;
  }
  if (--obj->referenceCount != 0)
    return;
  auto it = g.pluginByPtr.find(obj);
  if (it != g.pluginByPtr.end()) {
    g.pluginObjs[it->second].obj = nullptr;
    g.pluginByPtr.erase(it);
  }
  if (obj->_class->deallocate)
    obj->_class->deallocate(obj);
  else
    std::free(obj);
}

bool npInvoke(NPP, NPObject *obj, NPIdentifier id, const NPVariant *args, uint32_t n,
              NPVariant *result) {
  return obj && obj->_class->invoke && obj->_class->invoke(obj, id, args, n, result);
}
bool npInvokeDefault(NPP, NPObject *obj, const NPVariant *args, uint32_t n, NPVariant *result) {
  return obj && obj->_class->invokeDefault && obj->_class->invokeDefault(obj, args, n, result);
}
bool npGetProperty(NPP, NPObject *obj, NPIdentifier id, NPVariant *result) {
  return obj && obj->_class->getProperty && obj->_class->getProperty(obj, id, result);
}
bool npSetProperty(NPP, NPObject *obj, NPIdentifier id, const NPVariant *value) {
  return obj && obj->_class->setProperty && obj->_class->setProperty(obj, id, value);
}
bool npRemoveProperty(NPP, NPObject *obj, NPIdentifier id) {
  return obj && obj->_class->removeProperty && obj->_class->removeProperty(obj, id);
}
bool npHasProperty(NPP, NPObject *obj, NPIdentifier id) {
  return obj && obj->_class->hasProperty && obj->_class->hasProperty(obj, id);
}
bool npHasMethod(NPP, NPObject *obj, NPIdentifier id) {
  return obj && obj->_class->hasMethod && obj->_class->hasMethod(obj, id);
}
bool npEnumerate(NPP, NPObject *obj, NPIdentifier **ids, uint32_t *count) {
  return obj && obj->_class->enumerate && obj->_class->enumerate(obj, ids, count);
}
bool npConstruct(NPP, NPObject *obj, const NPVariant *args, uint32_t n, NPVariant *result) {
  return obj && obj->_class->construct && obj->_class->construct(obj, args, n, result);
}
bool npEvaluate(NPP, NPObject *, NPString *, NPVariant *) { return false; }

void setException(NPObject *, const NPUTF8 *message) {
  g.hasException = true;
  g.exception = message ? message : "";
}

// ----------------------------------------------------------------------------- NPN_ rest

NPError npGetURL(NPP, const char *, const char *) { return NPERR_GENERIC_ERROR; }
NPError npPostURL(NPP, const char *, const char *, uint32_t, const char *, NPBool) {
  return NPERR_GENERIC_ERROR;
}
NPError npRequestRead(NPStream *, NPByteRange *) { return NPERR_GENERIC_ERROR; }
NPError npNewStream(NPP, NPMIMEType, const char *, NPStream **) { return NPERR_GENERIC_ERROR; }
int32_t npWrite(NPP, NPStream *, int32_t, void *) { return -1; }
NPError npDestroyStream(NPP, NPStream *, NPReason) { return NPERR_GENERIC_ERROR; }
void npStatus(NPP, const char *) {}
const char *npUserAgent(NPP) { return g.userAgent.c_str(); }
uint32_t npMemFlush(uint32_t) { return 0; }
void npReloadPlugins(NPBool) {}
void *npGetJavaEnv() { return nullptr; }
void *npGetJavaPeer(NPP) { return nullptr; }
NPError npGetURLNotify(NPP, const char *, const char *, void *) { return NPERR_GENERIC_ERROR; }
NPError npPostURLNotify(NPP, const char *, const char *, uint32_t, const char *, NPBool, void *) {
  return NPERR_GENERIC_ERROR;
}

NPError npGetValue(NPP npp, NPNVariable variable, void *value) {
  if (!value)
    return NPERR_INVALID_PARAM;
  switch (variable) {
  case NPNVWindowNPObject: {
    if (!g.ctx || !liveInstance(npp))
      return NPERR_GENERIC_ERROR;
    auto *js = static_cast<JsObject *>(createObject(npp, &g_jsClass));
    duk_push_global_object(g.ctx);
    js->key = stashPut(g.ctx);
    js->alive = true;
    *static_cast<NPObject **>(value) = js;
    return NPERR_NO_ERROR;
  }
  case NPNVjavascriptEnabledBool:
  case NPNVSupportsWindowless:
    *static_cast<NPBool *>(value) = 1;
    return NPERR_NO_ERROR;
  case NPNVSupportsXEmbedBool:
    *static_cast<NPBool *>(value) = g.noWindow ? 0 : 1;
    return NPERR_NO_ERROR;
  case NPNVprivateModeBool:
  case NPNVisOfflineBool:
    *static_cast<NPBool *>(value) = 0;
    return NPERR_NO_ERROR;
  default:
    return NPERR_GENERIC_ERROR;
  }
}

NPError npSetValue(NPP npp, NPPVariable variable, void *value) {
  Instance *inst = instanceOf(npp);
  if (!inst)
    return NPERR_INVALID_INSTANCE_ERROR;
  if (variable == NPPVpluginWindowBool)
    inst->windowless = (value == nullptr);
  return NPERR_NO_ERROR;
}

void npInvalidateRect(NPP, NPRect *) {}
void npInvalidateRegion(NPP, NPRegion) {}
void npForceRedraw(NPP) {}

void npGetStringIdentifiers(const NPUTF8 **names, int32_t count, NPIdentifier *ids) {
  for (int32_t i = 0; i < count; ++i)
    ids[i] = stringIdentifier(names[i]);
}

NPUTF8 *npUTF8FromIdentifier(NPIdentifier id) {
  if (!identifierIsString(id))
    return nullptr;
  const std::string &s = *static_cast<std::string *>(id);
  auto *copy = static_cast<NPUTF8 *>(memAlloc(static_cast<uint32_t>(s.size() + 1)));
  std::memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

void npPushPopups(NPP, NPBool) {}
void npPopPopups(NPP) {}

void npAsyncCall(NPP npp, void (*func)(void *), void *data) {
  std::lock_guard<std::mutex> lock(g.asyncMutex);
  g.asyncCalls.push_back(AsyncCall{npp, func, data});
}

NPError npGetValueForURL(NPP, NPNURLVariable, const char *, char **, uint32_t *) {
  return NPERR_GENERIC_ERROR;
}
NPError npSetValueForURL(NPP, NPNURLVariable, const char *, const char *, uint32_t) {
  return NPERR_GENERIC_ERROR;
}
NPError npGetAuthenticationInfo(NPP, const char *, const char *, int32_t, const char *,
                                const char *, char **, uint32_t *, char **, uint32_t *) {
  return NPERR_GENERIC_ERROR;
}

uint32_t npScheduleTimer(NPP npp, uint32_t interval, NPBool repeat, void (*func)(NPP, uint32_t)) {
  if (!liveInstance(npp) || !func)
    return 0;
  uint32_t id = g.nextTimerId++;
  g.timers[id] = Timer{g.now + interval, ++g.seq, true, npp, interval, repeat != 0, func, 0};
  return id;
}

void npUnscheduleTimer(NPP npp, uint32_t id) {
  auto it = g.timers.find(id);
  if (it != g.timers.end() && it->second.plugin && it->second.npp == npp)
    g.timers.erase(it);
}

NPError npPopUpContextMenu(NPP, void *) { return NPERR_GENERIC_ERROR; }
NPBool npConvertPoint(NPP, double, double, NPCoordinateSpace, double *, double *,
                      NPCoordinateSpace) {
  return 0;
}
NPBool npHandleEvent(NPP, void *, NPBool) { return 0; }
NPBool npUnfocusInstance(NPP, NPFocusDirection) { return 0; }
void npURLRedirectResponse(NPP, void *, NPBool) {}
NPError npInitAsyncSurface(NPP, NPSize *, int, void *, void *) { return NPERR_GENERIC_ERROR; }
NPError npFinalizeAsyncSurface(NPP, void *) { return NPERR_GENERIC_ERROR; }
void npSetCurrentAsyncSurface(NPP, void *, NPRect *) {}

void fillBrowserFuncs(NPNetscapeFuncs &f) {
  std::memset(&f, 0, sizeof(f));
  f.size = sizeof(f);
  f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  f.geturl = npGetURL;
  f.posturl = npPostURL;
  f.requestread = npRequestRead;
  f.newstream = npNewStream;
  f.write = npWrite;
  f.destroystream = npDestroyStream;
  f.status = npStatus;
  f.uagent = npUserAgent;
  f.memalloc = memAlloc;
  f.memfree = memFree;
  f.memflush = npMemFlush;
  f.reloadplugins = npReloadPlugins;
  f.getJavaEnv = npGetJavaEnv;
  f.getJavaPeer = npGetJavaPeer;
  f.geturlnotify = npGetURLNotify;
  f.posturlnotify = npPostURLNotify;
  f.getvalue = npGetValue;
  f.setvalue = npSetValue;
  f.invalidaterect = npInvalidateRect;
  f.invalidateregion = npInvalidateRegion;
  f.forceredraw = npForceRedraw;
  f.getstringidentifier = stringIdentifier;
  f.getstringidentifiers = npGetStringIdentifiers;
  f.getintidentifier = intIdentifier;
  f.identifierisstring = identifierIsString;
  f.utf8fromidentifier = npUTF8FromIdentifier;
  f.intfromidentifier = intFromIdentifier;
  f.createobject = createObject;
  f.retainobject = retainObject;
  f.releaseobject = releaseObject;
  f.invoke = npInvoke;
  f.invokeDefault = npInvokeDefault;
  f.evaluate = npEvaluate;
  f.getproperty = npGetProperty;
  f.setproperty = npSetProperty;
  f.removeproperty = npRemoveProperty;
  f.hasproperty = npHasProperty;
  f.hasmethod = npHasMethod;
  f.releasevariantvalue = releaseVariantValue;
  f.setexception = setException;
  f.pushpopupsenabledstate = npPushPopups;
  f.poppopupsenabledstate = npPopPopups;
  f.enumerate = npEnumerate;
  f.pluginthreadasynccall = npAsyncCall;
  f.construct = npConstruct;
  f.getvalueforurl = npGetValueForURL;
  f.setvalueforurl = npSetValueForURL;
  f.getauthenticationinfo = npGetAuthenticationInfo;
  f.scheduletimer = npScheduleTimer;
  f.unscheduletimer = npUnscheduleTimer;
  f.popupcontextmenu = npPopUpContextMenu;
  f.convertpoint = npConvertPoint;
  f.handleevent = npHandleEvent;
  f.unfocusinstance = npUnfocusInstance;
  f.urlredirectresponse = npURLRedirectResponse;
  f.initasyncsurface = npInitAsyncSurface;
  f.finalizeasyncsurface = npFinalizeAsyncSurface;
  f.setcurrentasyncsurface = npSetCurrentAsyncSurface;
}

// ----------------------------------------------------------------------------- plug-in objects in
// the page
//
// The page reaches a plug-in object through a Proxy: names the object has (NPClass hasMethod /
// hasProperty) go to the plug-in, other names to the proxy's own target, as an element's expando
// properties do.

enum class Outcome { Value, Fallback, Throw };

PluginObj *entryOf(std::map<void *, uint64_t> &index, void *heapptr) {
  auto it = index.find(heapptr);
  return it == index.end() ? nullptr : &g.pluginObjs[it->second];
}

const char *const kInvalidObject = "The plug-in object is no longer valid (its instance is gone)";

// The name of a string key at idx, or false for symbols and other keys.
bool keyName(duk_context *ctx, duk_idx_t idx, std::string &name) {
  if (!duk_is_string(ctx, idx) || duk_is_symbol(ctx, idx))
    return false;
  duk_size_t n = 0;
  const char *s = duk_get_lstring(ctx, idx, &n);
  name = zybhost::duk_to_utf8(s, n);
  return true;
}

void takeException(const char *fallback) {
  g.message = g.hasException ? g.exception : fallback;
  g.hasException = false;
}

duk_ret_t methodCall(duk_context *ctx);

Outcome getTrap(duk_context *ctx) { // [target key receiver]
  PluginObj *e = entryOf(g.pluginByTarget, duk_get_heapptr(ctx, 0));
  std::string name;
  if (!e || !keyName(ctx, 1, name))
    return Outcome::Fallback;
  if (e->invalid || !e->obj) {
    duk_dup(ctx, 1);
    if (duk_has_prop(ctx, 0))
      return Outcome::Fallback;
    g.message = kInvalidObject;
    return Outcome::Throw;
  }
  NPObject *obj = e->obj;
  CurrentInstance current(e->npp);
  NPIdentifier id = pageKeyIdentifier(name);
  if (obj->_class->hasMethod && obj->_class->hasMethod(obj, id)) {
    duk_push_c_function(ctx, methodCall, DUK_VARARGS);
    duk_push_number(ctx, static_cast<double>(g.pluginByPtr[obj]));
    duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("entry"));
    duk_dup(ctx, 1);
    duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("name"));
    return Outcome::Value;
  }
  if (obj->_class->hasProperty && obj->_class->hasProperty(obj, id)) {
    NPVariant result;
    result.type = NPVariantType_Void;
    g.hasException = false;
    if (!obj->_class->getProperty || !obj->_class->getProperty(obj, id, &result)) {
      takeException("Error getting the property of the plug-in object");
      return Outcome::Throw;
    }
    pushNPVariant(result);
    releaseVariantValue(&result);
    return Outcome::Value;
  }
  return Outcome::Fallback;
}

duk_ret_t trapGet(duk_context *ctx) {
  Outcome o = getTrap(ctx);
  if (o == Outcome::Throw) {
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", g.message.c_str());
    return duk_throw(ctx);
  }
  if (o == Outcome::Fallback) {
    duk_dup(ctx, 1);
    duk_get_prop(ctx, 0);
  }
  return 1;
}

Outcome setTrap(duk_context *ctx) { // [target key value receiver]
  PluginObj *e = entryOf(g.pluginByTarget, duk_get_heapptr(ctx, 0));
  std::string name;
  if (!e || !keyName(ctx, 1, name))
    return Outcome::Fallback;
  if (e->invalid || !e->obj) {
    g.message = kInvalidObject;
    return Outcome::Throw;
  }
  NPObject *obj = e->obj;
  CurrentInstance current(e->npp);
  NPIdentifier id = pageKeyIdentifier(name);
  if (!obj->_class->hasProperty || !obj->_class->hasProperty(obj, id))
    return Outcome::Fallback;
  NPVariant value;
  toNPVariant(2, value);
  g.hasException = false;
  bool ok = obj->_class->setProperty && obj->_class->setProperty(obj, id, &value);
  releaseVariantValue(&value);
  if (!ok) {
    takeException("Error setting the property of the plug-in object");
    return Outcome::Throw;
  }
  return Outcome::Value;
}

duk_ret_t trapSet(duk_context *ctx) {
  Outcome o = setTrap(ctx);
  if (o == Outcome::Throw) {
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", g.message.c_str());
    return duk_throw(ctx);
  }
  if (o == Outcome::Fallback) {
    duk_dup(ctx, 1);
    duk_dup(ctx, 2);
    duk_put_prop(ctx, 0);
  }
  duk_push_true(ctx);
  return 1;
}

bool hasTrapAnswer(duk_context *ctx, bool &answer) { // [target key]
  PluginObj *e = entryOf(g.pluginByTarget, duk_get_heapptr(ctx, 0));
  std::string name;
  if (!e || e->invalid || !e->obj || !keyName(ctx, 1, name))
    return false;
  NPObject *obj = e->obj;
  NPIdentifier id = pageKeyIdentifier(name);
  answer = (obj->_class->hasMethod && obj->_class->hasMethod(obj, id)) ||
           (obj->_class->hasProperty && obj->_class->hasProperty(obj, id));
  return answer;
}

duk_ret_t trapHas(duk_context *ctx) {
  bool answer = false;
  if (hasTrapAnswer(ctx, answer)) {
    duk_push_true(ctx);
    return 1;
  }
  duk_dup(ctx, 1);
  duk_push_boolean(ctx, duk_has_prop(ctx, 0));
  return 1;
}

Outcome callMethod(duk_context *ctx) {
  duk_idx_t nargs = duk_get_top(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("entry"));
  uint64_t entry = static_cast<uint64_t>(duk_get_number(ctx, -1));
  duk_get_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("name"));
  std::string name;
  keyName(ctx, -1, name);
  duk_pop_3(ctx);
  auto it = g.pluginObjs.find(entry);
  if (it == g.pluginObjs.end() || it->second.invalid || !it->second.obj) {
    g.message = kInvalidObject;
    return Outcome::Throw;
  }
  NPObject *obj = it->second.obj;
  CurrentInstance current(it->second.npp);
  std::vector<NPVariant> args(static_cast<size_t>(nargs));
  for (duk_idx_t i = 0; i < nargs; ++i)
    toNPVariant(i, args[static_cast<size_t>(i)]);
  NPVariant result;
  result.type = NPVariantType_Void;
  g.hasException = false;
  retainObject(obj); // the call may end the instance
  bool ok = obj->_class->invoke && obj->_class->invoke(obj, pageKeyIdentifier(name), args.data(),
                                                       static_cast<uint32_t>(args.size()), &result);
  for (auto &a : args)
    releaseVariantValue(&a);
  if (ok) {
    pushNPVariant(result);
    releaseVariantValue(&result);
  } else {
    takeException("Error calling method on NPObject.");
  }
  releaseObject(obj);
  return ok ? Outcome::Value : Outcome::Throw;
}

duk_ret_t methodCall(duk_context *ctx) {
  if (callMethod(ctx) == Outcome::Throw) {
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", g.message.c_str());
    return duk_throw(ctx);
  }
  return 1;
}

// Pushes the proxy that stands for a plug-in object. With adoptReference the caller's reference
// becomes the page side's one.
void pushPluginObject(NPObject *obj, bool adoptReference) {
  duk_context *ctx = g.ctx;
  auto found = g.pluginByPtr.find(obj);
  if (found == g.pluginByPtr.end()) {
    report("the plug-in handed out an object that NPN_CreateObject did not make");
    if (adoptReference)
      releaseObject(obj);
    duk_push_null(ctx);
    return;
  }
  PluginObj &e = g.pluginObjs[found->second];
  if (e.proxyKey) {
    if (adoptReference)
      releaseObject(obj);
    stashPush(ctx, e.proxyKey);
    return;
  }
  if (!adoptReference)
    retainObject(obj);
  e.hostRef = true;
  duk_push_object(ctx);
  g.pluginByTarget[duk_get_heapptr(ctx, -1)] = found->second;
  stashPush(ctx, g.handlerKey);
  duk_push_proxy(ctx, 0);
  g.pluginByProxy[duk_get_heapptr(ctx, -1)] = found->second;
  duk_dup_top(ctx);
  e.proxyKey = stashPut(ctx);
}

// ----------------------------------------------------------------------------- instance

void pushScriptable(duk_context *ctx, Instance *inst) {
  if (inst && inst->scriptableId != 0) {
    PluginObj &e = g.pluginObjs[inst->scriptableId];
    stashPush(ctx, e.proxyKey);
    return;
  }
  if (!inst || !inst->alive) {
    duk_push_null(ctx);
    return;
  }
  NPObject *obj = nullptr;
  NPError err = g.pf.getvalue ? g.pf.getvalue(&inst->npp, NPPVpluginScriptableNPObject, &obj)
                              : NPERR_GENERIC_ERROR;
  if (err != NPERR_NO_ERROR || !obj) {
    report("the plug-in gave no scriptable object (NPP_GetValue " + std::to_string(err) + ")");
    duk_push_null(ctx);
    return;
  }
  pushPluginObject(obj, true);
  auto found = g.pluginByPtr.find(obj);
  if (found != g.pluginByPtr.end())
    inst->scriptableId = found->second;
}

// The teardown of QtWebKit: NPP_SetWindow with an empty window structure of type 0, then
// NPP_Destroy; then what a browser does afterwards: invalidate the instance's objects, drop the
// page's references to them and to page objects, drop its pending calls.
void destroyInstance(Instance &inst) {
  if (!inst.alive)
    return;
  NPP npp = &inst.npp;
  NPWindow none;
  std::memset(&none, 0, sizeof(none));
  NPError err = g.pf.setwindow(npp, &none);
  if (err != NPERR_NO_ERROR)
    report("NPP_SetWindow without a window failed with " + std::to_string(err));
  NPSavedData *saved = nullptr;
  err = g.pf.destroy(npp, &saved);
  inst.alive = false;
  if (err != NPERR_NO_ERROR)
    report("NPP_Destroy failed with " + std::to_string(err));
  std::vector<uint64_t> ids;
  for (auto &p : g.pluginObjs)
    if (p.second.npp == npp && !p.second.invalid)
      ids.push_back(p.first);
  for (uint64_t id : ids) {
    PluginObj &e = g.pluginObjs[id];
    e.invalid = true;
    if (e.obj && e.obj->_class->invalidate)
      e.obj->_class->invalidate(e.obj);
  }
  for (uint64_t id : ids) {
    PluginObj &e = g.pluginObjs[id];
    if (e.hostRef && e.obj) {
      e.hostRef = false;
      releaseObject(e.obj);
    }
  }
  for (JsObject *js : g.jsObjects)
    if (js->npp == npp)
      jsDrop(js);
  {
    std::lock_guard<std::mutex> lock(g.asyncMutex);
    std::deque<AsyncCall> kept;
    for (const auto &c : g.asyncCalls)
      if (c.npp != npp)
        kept.push_back(c);
    g.asyncCalls.swap(kept);
  }
  for (auto it = g.timers.begin(); it != g.timers.end();) {
    if (it->second.plugin && it->second.npp == npp) {
      report("the plug-in left timer " + std::to_string(it->first) + " scheduled past NPP_Destroy");
      it = g.timers.erase(it);
    } else {
      ++it;
    }
  }
}

// ----------------------------------------------------------------------------- run loop

void runLoop() {
  duk_context *ctx = g.ctx;
  for (;;) {
    AsyncCall call{nullptr, nullptr, nullptr};
    {
      std::lock_guard<std::mutex> lock(g.asyncMutex);
      if (!g.asyncCalls.empty()) {
        call = g.asyncCalls.front();
        g.asyncCalls.pop_front();
      }
    }
    if (call.func) {
      call.func(call.data);
      continue;
    }
    if (g.timers.empty())
      return;
    auto next = g.timers.begin();
    for (auto it = g.timers.begin(); it != g.timers.end(); ++it)
      if (it->second.due < next->second.due ||
          (it->second.due == next->second.due && it->second.seq < next->second.seq))
        next = it;
    if (next->second.due > g.deadline) {
      std::printf("zybhost: deadline of %llu ms reached with %zu timer(s) pending\n",
                  static_cast<unsigned long long>(g.deadline), g.timers.size());
      return;
    }
    const uint32_t id = next->first;
    Timer t = next->second;
    if (t.due > g.now)
      g.now = t.due;
    if (t.repeat) {
      next->second.due = g.now + (t.interval ? t.interval : 1);
      next->second.seq = ++g.seq;
    } else {
      g.timers.erase(next);
    }
    if (t.plugin) {
      t.func(t.npp, id);
    } else {
      stashPush(ctx, t.fnKey);
      duk_push_undefined(ctx);
      if (duk_pcall_method(ctx, 0) != DUK_EXEC_SUCCESS)
        reportJsError(-1, "in a timer");
      duk_pop(ctx);
      if (!t.repeat)
        stashDelete(ctx, t.fnKey);
    }
  }
}

// ----------------------------------------------------------------------------- page globals

std::string joinArgs(duk_context *ctx) {
  std::string line;
  duk_idx_t n = duk_get_top(ctx);
  for (duk_idx_t i = 0; i < n; ++i) {
    if (i)
      line += ' ';
    duk_size_t len = 0;
    const char *s = duk_safe_to_lstring(ctx, i, &len);
    line += zybhost::duk_to_utf8(s, len);
  }
  return line;
}

duk_ret_t jsPrint(duk_context *ctx) {
  std::string line = joinArgs(ctx);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

duk_ret_t jsFail(duk_context *ctx) {
  {
    std::string line = joinArgs(ctx);
    ++g.failures;
    std::printf("FAIL: %s\n", line.c_str());
    std::fflush(stdout);
    g.message = line;
  }
  duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", zybhost::utf8_to_duk(g.message).c_str());
  duk_push_true(ctx);
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("reported"));
  return duk_throw(ctx);
}

duk_ret_t addTimer(duk_context *ctx, bool repeat) {
  duk_require_callable(ctx, 0);
  double ms = duk_get_number_default(ctx, 1, 0);
  if (!(ms >= 0))
    ms = 0;
  duk_dup(ctx, 0);
  duk_uarridx_t key = stashPut(ctx);
  uint32_t id = g.nextTimerId++;
  g.timers[id] = Timer{g.now + static_cast<uint64_t>(ms), ++g.seq, false,   nullptr,
                       static_cast<uint32_t>(ms),         repeat,  nullptr, key};
  duk_push_uint(ctx, id);
  return 1;
}
duk_ret_t jsSetTimeout(duk_context *ctx) { return addTimer(ctx, false); }
duk_ret_t jsSetInterval(duk_context *ctx) { return addTimer(ctx, true); }
duk_ret_t jsClearTimer(duk_context *ctx) {
  auto it = g.timers.find(static_cast<uint32_t>(duk_get_uint_default(ctx, 0, 0)));
  if (it != g.timers.end() && !it->second.plugin) {
    stashDelete(ctx, it->second.fnKey);
    g.timers.erase(it);
  }
  return 0;
}

duk_ret_t jsGetElementById(duk_context *ctx) {
  const std::string id = duk_safe_to_string(ctx, 0);
  Instance *inst = id.empty() ? nullptr : instanceById(id);
  if (inst)
    pushScriptable(ctx, inst);
  else
    duk_push_null(ctx);
  return 1;
}

// The global named by an element's id (the id is the getter's hidden "id").
duk_ret_t jsElementGetter(duk_context *ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("id"));
  const std::string id = duk_safe_to_string(ctx, -1);
  duk_pop_2(ctx);
  pushScriptable(ctx, instanceById(id));
  return 1;
}

// The instance named by an optional id argument at `idx` (the first element when absent).
Instance &instanceArg(duk_context *ctx, duk_idx_t idx) {
  const std::string id = duk_is_string(ctx, idx) ? duk_get_string(ctx, idx) : "";
  Instance *inst = instanceById(id);
  if (!inst)
    (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "no element with the id \"%s\"", id.c_str());
  return *inst;
}

duk_ret_t jsNow(duk_context *ctx) {
  duk_push_number(ctx, static_cast<double>(g.now));
  return 1;
}

duk_ret_t jsDestroyPlugin(duk_context *ctx) {
  destroyInstance(instanceArg(ctx, 0));
  return 0;
}

duk_ret_t jsWindowless(duk_context *ctx) {
  duk_push_boolean(ctx, instanceArg(ctx, 0).windowless);
  return 1;
}

duk_ret_t jsInstanceAlive(duk_context *ctx) {
  duk_push_boolean(ctx, instanceArg(ctx, 0).alive);
  return 1;
}

duk_ret_t jsNeedsXEmbed(duk_context *ctx) {
  duk_push_boolean(ctx, instanceArg(ctx, 0).needsXEmbed);
  return 1;
}

bool createInstance(const std::string &id);

// host.embed(id): a new element of the plug-in's type in the page, as a page does that inserts
// one (or the next page after a reload). false when NPP_New fails.
duk_ret_t jsEmbed(duk_context *ctx) {
  const std::string id = duk_require_string(ctx, 0);
  duk_push_boolean(ctx, createInstance(id));
  return 1;
}

// The browser process's current directory, and a way for the page to move it (to see whether the
// plug-in moves it back).
duk_ret_t jsCwd(duk_context *ctx) {
  char buf[4096];
  duk_push_string(ctx, getcwd(buf, sizeof buf) ? buf : "");
  return 1;
}

duk_ret_t jsChdir(duk_context *ctx) {
  duk_push_boolean(ctx, chdir(duk_require_string(ctx, 0)) == 0);
  return 1;
}

// Pages shared with the real-browser harness end there through host.wait() and host.done();
// zybhost runs until nothing is left anyway.
duk_ret_t jsNothing(duk_context *) { return 0; }

// host.mouse("down" | "up" | "move", x, y[, button[, id]]) -> true when the plug-in consumed the
// event
duk_ret_t jsMouse(duk_context *ctx) {
  const char *kind = duk_require_string(ctx, 0);
  NPX11PointerEvent ev;
  std::memset(&ev, 0, sizeof(ev));
  if (std::strcmp(kind, "down") == 0)
    ev.type = NP_X11_BUTTON_PRESS;
  else if (std::strcmp(kind, "up") == 0)
    ev.type = NP_X11_BUTTON_RELEASE;
  else if (std::strcmp(kind, "move") == 0)
    ev.type = NP_X11_MOTION_NOTIFY;
  else
    return duk_error(ctx, DUK_ERR_TYPE_ERROR, "unknown mouse event kind");
  ev.x = duk_get_int_default(ctx, 1, 0);
  ev.y = duk_get_int_default(ctx, 2, 0);
  ev.button = static_cast<unsigned int>(duk_get_int_default(ctx, 3, 1));
  Instance &inst = instanceArg(ctx, 4);
  ev.window = reinterpret_cast<unsigned long>(inst.window.window);
  int16_t handled = inst.alive && g.pf.event ? g.pf.event(&inst.npp, &ev) : 0;
  duk_push_boolean(ctx, handled != 0);
  return 1;
}

duk_ret_t jsAtEnd(duk_context *ctx) {
  duk_require_callable(ctx, 0);
  duk_dup(ctx, 0);
  g.atEnd.push_back(stashPut(ctx));
  return 0;
}

// Page objects (NPObjects backed by page values) the plug-in still holds references to.
duk_ret_t jsHeldPageObjects(duk_context *ctx) {
  duk_push_uint(ctx, static_cast<duk_uint_t>(g.jsObjects.size()));
  return 1;
}

duk_ret_t jsGc(duk_context *ctx) {
  duk_gc(ctx, 0);
  return 0;
}

void putFunction(duk_context *ctx, duk_idx_t obj, const char *name, duk_c_function fn,
                 duk_idx_t nargs) {
  obj = duk_normalize_index(ctx, obj);
  duk_push_c_function(ctx, fn, nargs);
  duk_put_prop_string(ctx, obj, name);
}

void putString(duk_context *ctx, duk_idx_t obj, const char *name, const std::string &utf8) {
  obj = duk_normalize_index(ctx, obj);
  std::string s = zybhost::utf8_to_duk(utf8);
  duk_push_lstring(ctx, s.data(), s.size());
  duk_put_prop_string(ctx, obj, name);
}

// The scheme and authority that begin a URL ("https://host:port"); "" without them.
std::string urlOriginPart(const std::string &url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos)
    return std::string();
  return url.substr(0, std::min(url.find_first_of("/?#", scheme + 3), url.size()));
}

// location.href. As in a browser the page cannot make the plug-in see another origin: a write
// within the page's origin changes the address (as history.replaceState does), a write that
// would leave it throws (a browser would navigate away and tear the instance down; zybhost does
// not navigate).
duk_ret_t jsHrefGetter(duk_context *ctx) {
  const std::string s = zybhost::utf8_to_duk(g.href);
  duk_push_lstring(ctx, s.data(), s.size());
  return 1;
}

duk_ret_t jsHrefSetter(duk_context *ctx) {
  duk_size_t len = 0;
  const char *bytes = duk_safe_to_lstring(ctx, 0, &len);
  const std::string href = zybhost::duk_to_utf8(bytes, len);
  const std::string origin = urlOriginPart(g.href);
  if (origin.empty() || urlOriginPart(href) != origin)
    return duk_error(ctx, DUK_ERR_ERROR, "zybhost does not navigate away from %s", origin.c_str());
  g.href = href;
  return 0;
}

// window.location, unforgeable as in browsers: neither it nor its href can be replaced or
// redefined by the page.
void defineLocation(duk_context *ctx, duk_idx_t global) {
  global = duk_normalize_index(ctx, global);
  duk_push_string(ctx, "location");
  duk_push_object(ctx);
  duk_push_string(ctx, "href");
  duk_push_c_function(ctx, jsHrefGetter, 0);
  duk_push_c_function(ctx, jsHrefSetter, 1);
  duk_def_prop(ctx, -4,
               DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_HAVE_CONFIGURABLE |
                   DUK_DEFPROP_HAVE_ENUMERABLE | DUK_DEFPROP_ENUMERABLE);
  duk_def_prop(ctx, global,
               DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_HAVE_WRITABLE | DUK_DEFPROP_HAVE_CONFIGURABLE |
                   DUK_DEFPROP_HAVE_ENUMERABLE | DUK_DEFPROP_ENUMERABLE);
}

// The global named by an element's id, as browsers give one (a getter: the scripting object is
// asked of the plug-in on first use).
void defineElementGlobal(duk_context *ctx, duk_idx_t global, const std::string &id) {
  global = duk_normalize_index(ctx, global);
  duk_push_string(ctx, id.c_str());
  duk_push_c_function(ctx, jsElementGetter, 0);
  duk_push_string(ctx, id.c_str());
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("id"));
  duk_def_prop(ctx, global, DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_SET_CONFIGURABLE);
}

void installGlobals(duk_context *ctx) {
  duk_push_heap_stash(ctx);
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, "objs");
  duk_pop(ctx);

  // The handler shared by all plug-in object proxies.
  duk_push_object(ctx);
  putFunction(ctx, -1, "get", trapGet, 3);
  putFunction(ctx, -1, "set", trapSet, 4);
  putFunction(ctx, -1, "has", trapHas, 2);
  g.handlerKey = stashPut(ctx);

  duk_push_global_object(ctx);
  duk_idx_t global = duk_get_top_index(ctx);
  duk_dup(ctx, global);
  duk_put_prop_string(ctx, global, "window");

  defineLocation(ctx, global);

  duk_push_object(ctx);
  putString(ctx, -1, "userAgent", g.userAgent);
  duk_put_prop_string(ctx, global, "navigator");

  duk_push_object(ctx);
  putFunction(ctx, -1, "getElementById", jsGetElementById, 1);
  duk_put_prop_string(ctx, global, "document");

  for (const std::string &id : g.embedIds)
    defineElementGlobal(ctx, global, id);

  duk_push_object(ctx);
  putFunction(ctx, -1, "log", jsPrint, DUK_VARARGS);
  putFunction(ctx, -1, "error", jsPrint, DUK_VARARGS);
  duk_put_prop_string(ctx, global, "console");
  putFunction(ctx, global, "print", jsPrint, DUK_VARARGS);
  putFunction(ctx, global, "fail", jsFail, DUK_VARARGS);
  putFunction(ctx, global, "setTimeout", jsSetTimeout, DUK_VARARGS);
  putFunction(ctx, global, "setInterval", jsSetInterval, DUK_VARARGS);
  putFunction(ctx, global, "clearTimeout", jsClearTimer, 1);
  putFunction(ctx, global, "clearInterval", jsClearTimer, 1);

  // Test controls.
  duk_push_object(ctx);
  putFunction(ctx, -1, "now", jsNow, 0);
  putFunction(ctx, -1, "destroyPlugin", jsDestroyPlugin, DUK_VARARGS);
  putFunction(ctx, -1, "windowless", jsWindowless, DUK_VARARGS);
  putFunction(ctx, -1, "instanceAlive", jsInstanceAlive, DUK_VARARGS);
  putFunction(ctx, -1, "mouse", jsMouse, DUK_VARARGS);
  putFunction(ctx, -1, "atEnd", jsAtEnd, 1);
  putFunction(ctx, -1, "heldPageObjects", jsHeldPageObjects, 0);
  putFunction(ctx, -1, "gc", jsGc, 0);
  putFunction(ctx, -1, "needsXEmbed", jsNeedsXEmbed, DUK_VARARGS);
  putFunction(ctx, -1, "embed", jsEmbed, 1);
  putFunction(ctx, -1, "cwd", jsCwd, 0);
  putFunction(ctx, -1, "chdir", jsChdir, 1);
  putFunction(ctx, -1, "wait", jsNothing, 0);
  putFunction(ctx, -1, "done", jsNothing, 0);
  // Script errors of the plug-in reach the page with their own text here (QtWebKit gives one
  // generic text for all of them).
  duk_push_true(ctx);
  duk_put_prop_string(ctx, -2, "exactScriptErrors");
  // A property write that the page refuses fails the plug-in's call here (QtWebKit reports
  // success for a frozen object).
  duk_push_true(ctx);
  duk_put_prop_string(ctx, -2, "refusedWritesFail");
  // The page's element is the plug-in's scripting object itself (a real browser wraps it in the
  // DOM element, a page object of its own).
  duk_push_true(ctx);
  duk_put_prop_string(ctx, -2, "elementIsScriptObject");
  putString(ctx, -1, "pluginName", g.pluginName);
  putString(ctx, -1, "pluginDescription", g.pluginDescription);
  putString(ctx, -1, "mimeDescription", g.mimeDescription);
  putString(ctx, -1, "mimeType", g.mimeType);
  duk_put_prop_string(ctx, global, "host");

  duk_pop(ctx); // global
}

bool runScript(const std::string &source, const std::string &fileName) {
  duk_context *ctx = g.ctx;
  std::string code = zybhost::utf8_to_duk(source);
  duk_push_string(ctx, fileName.c_str());
  if (duk_pcompile_lstring_filename(ctx, 0, code.data(), code.size()) != 0) {
    reportJsError(-1, ("compiling " + fileName).c_str());
    duk_pop(ctx);
    return false;
  }
  bool ok = duk_pcall(ctx, 0) == DUK_EXEC_SUCCESS;
  if (!ok)
    reportJsError(-1, ("in " + fileName).c_str());
  duk_pop(ctx);
  return ok;
}

void fatalHandler(void *, const char *msg) {
  std::printf("zybhost: fatal script engine error: %s\n", msg ? msg : "");
  std::fflush(stdout);
  std::abort();
}

// ----------------------------------------------------------------------------- start-up

int usage() {
  std::fprintf(stderr,
               "usage: zybhost --plugin <path.so> [--embed ID ...] [--param name=value ...]\n"
               "               [--no-window] [--href URL] [--type MIME] [--deadline ms] page.js\n");
  return 2;
}

bool loadPlugin(const std::string &path) {
  g.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!g.lib) {
    std::printf("zybhost: cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  g.getEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(g.lib, "NP_GetEntryPoints"));
  g.initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(g.lib, "NP_Initialize"));
  g.shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(g.lib, "NP_Shutdown"));
  g.getMimeDescription =
      reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(g.lib, "NP_GetMIMEDescription"));
  g.getValue = reinterpret_cast<NP_GetValueFunc>(dlsym(g.lib, "NP_GetValue"));
  if (!g.getEntryPoints || !g.initialize || !g.shutdown || !g.getMimeDescription || !g.getValue) {
    std::printf("zybhost: %s lacks an NPAPI entry point\n", path.c_str());
    return false;
  }
  const char *mime = g.getMimeDescription();
  g.mimeDescription = mime ? mime : "";
  const char *text = nullptr;
  if (g.getValue(nullptr, NPPVpluginNameString, &text) == NPERR_NO_ERROR && text)
    g.pluginName = text;
  text = nullptr;
  if (g.getValue(nullptr, NPPVpluginDescriptionString, &text) == NPERR_NO_ERROR && text)
    g.pluginDescription = text;
  if (g.mimeType.empty())
    g.mimeType = g.mimeDescription.substr(0, g.mimeDescription.find(':'));
  if (g.mimeType.empty() || g.mimeDescription.find(g.mimeType + ":") == std::string::npos) {
    std::printf("zybhost: the plug-in does not handle the type \"%s\" (it offers \"%s\")\n",
                g.mimeType.c_str(), g.mimeDescription.c_str());
    return false;
  }

  fillBrowserFuncs(g.nf);
  std::memset(&g.pf, 0, sizeof(g.pf));
  g.pf.size = sizeof(g.pf);
  NPError err = g.initialize(&g.nf, &g.pf);
  if (err != NPERR_NO_ERROR) {
    std::printf("zybhost: NP_Initialize failed with %d\n", err);
    return false;
  }
  NPPluginFuncs again;
  std::memset(&again, 0, sizeof(again));
  again.size = sizeof(again);
  if (g.getEntryPoints(&again) != NPERR_NO_ERROR || again.newp != g.pf.newp ||
      again.getvalue != g.pf.getvalue) {
    std::printf("zybhost: NP_GetEntryPoints disagrees with NP_Initialize\n");
    return false;
  }
  if (!g.pf.newp || !g.pf.destroy || !g.pf.setwindow || !g.pf.getvalue) {
    std::printf("zybhost: the plug-in's function table is incomplete\n");
    return false;
  }
  return true;
}

// NPP_New for a new element `id`, then (unless --no-window or the plug-in asked for none) its
// window. A later element with the same id replaces the earlier one for the page.
bool createInstance(const std::string &id) {
  g.instances.push_back(std::unique_ptr<Instance>(new Instance()));
  Instance &inst = *g.instances.back();
  inst.id = id;
  if (g.ctx && std::find(g.embedIds.begin(), g.embedIds.end(), id) == g.embedIds.end()) {
    g.embedIds.push_back(id);
    duk_push_global_object(g.ctx);
    defineElementGlobal(g.ctx, -1, id);
    duk_pop(g.ctx);
  }
  std::vector<std::string> names = {"id", "type", "width", "height"};
  std::vector<std::string> values = {id, g.mimeType, "300", "150"};
  for (const auto &p : g.params) {
    names.push_back(p.first);
    values.push_back(p.second);
  }
  std::vector<char *> argn, argv;
  for (size_t i = 0; i < names.size(); ++i) {
    argn.push_back(const_cast<char *>(names[i].c_str()));
    argv.push_back(const_cast<char *>(values[i].c_str()));
  }
  std::vector<char> type(g.mimeType.begin(), g.mimeType.end());
  type.push_back('\0');
  inst.alive = true; // the plug-in may call back already in NPP_New
  NPError err;
  {
    CurrentInstance current(&inst.npp);
    err = g.pf.newp(type.data(), &inst.npp, NP_EMBED, static_cast<int16_t>(names.size()),
                    argn.data(), argv.data(), nullptr);
  }
  if (err != NPERR_NO_ERROR) {
    inst.alive = false;
    std::printf("zybhost: NPP_New failed with %d\n", err);
    return false;
  }
  NPBool xembed = 0;
  if (g.pf.getvalue(&inst.npp, NPPVpluginNeedsXEmbed, &xembed) == NPERR_NO_ERROR)
    inst.needsXEmbed = xembed != 0;
  if (g.noWindow)
    return true; // QtWebKit's Qt 5 port: never a window
  const size_t n = g.instances.size();
  inst.window.window = inst.windowless ? nullptr : reinterpret_cast<void *>(0x2a00000 + n);
  inst.window.x = 0;
  inst.window.y = static_cast<int32_t>(150 * (n - 1));
  inst.window.width = 300;
  inst.window.height = 150;
  inst.window.clipRect = NPRect{0, 0, 150, 300};
  inst.window.ws_info = &inst.wsInfo;
  inst.window.type = inst.windowless ? NPWindowTypeDrawable : NPWindowTypeWindow;
  err = g.pf.setwindow(&inst.npp, &inst.window);
  if (err != NPERR_NO_ERROR)
    report("NPP_SetWindow failed with " + std::to_string(err));
  return true;
}

} // namespace

int main(int argc, char **argv) {
  std::string pluginPath, pagePath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--plugin") {
      pluginPath = value();
    } else if (arg == "--param") {
      std::string p = value();
      size_t eq = p.find('=');
      g.params.emplace_back(p.substr(0, eq), eq == std::string::npos ? "" : p.substr(eq + 1));
    } else if (arg == "--embed") {
      g.embedIds.push_back(value());
    } else if (arg == "--no-window") {
      g.noWindow = true;
    } else if (arg == "--href") {
      g.href = value();
    } else if (arg == "--type") {
      g.mimeType = value();
    } else if (arg == "--deadline") {
      g.deadline = std::strtoull(value().c_str(), nullptr, 10);
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else {
      pagePath = arg;
    }
  }
  if (pluginPath.empty() || pagePath.empty())
    return usage();
  std::ifstream in(pagePath, std::ios::binary);
  if (!in) {
    std::printf("zybhost: cannot read %s\n", pagePath.c_str());
    return 2;
  }
  std::stringstream page;
  page << in.rdbuf();

  if (!loadPlugin(pluginPath))
    return 2;
  if (g.embedIds.empty())
    g.embedIds.push_back("plugin");
  g.ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, fatalHandler);
  installGlobals(g.ctx);
  if (!runScript(kPreludeJs, "assert.js"))
    return 2;

  bool created = true;
  const std::vector<std::string> ids = g.embedIds;
  for (const std::string &id : ids)
    created = createInstance(id) && created;
  if (created) {
    runScript(page.str(), pagePath);
    runLoop();
    for (duk_uarridx_t key : g.atEnd) {
      stashPush(g.ctx, key);
      duk_push_undefined(g.ctx);
      if (duk_pcall_method(g.ctx, 0) != DUK_EXEC_SUCCESS)
        reportJsError(-1, "in an atEnd function");
      duk_pop(g.ctx);
    }
    for (auto &inst : g.instances)
      destroyInstance(*inst);
    runLoop();
  } else {
    ++g.failures;
  }

  // The page side lets go of what it still holds.
  for (auto &p : g.pluginObjs)
    if (p.second.hostRef && p.second.obj) {
      p.second.hostRef = false;
      releaseObject(p.second.obj);
    }
  NPError err = g.shutdown();
  if (err != NPERR_NO_ERROR)
    report("NP_Shutdown failed with " + std::to_string(err));
  if (!g.pluginByPtr.empty())
    report(std::to_string(g.pluginByPtr.size()) + " plug-in object(s) never released");
  size_t held = 0;
  for (JsObject *js : g.jsObjects)
    if (js->referenceCount > 0)
      ++held;
  if (held)
    report("the plug-in still holds " + std::to_string(held) + " page object(s) at NP_Shutdown");

  duk_destroy_heap(g.ctx);
  g.ctx = nullptr;
#ifdef ZYB_SANITIZE
  // Sanitizer build: count leaks now, while the plug-in is still loaded. What its libraries keep
  // for the life of the process is still reachable then, and a report can name their functions;
  // after dlclose both are gone. A leak ends the browser with a failure here, and there is no
  // second check at exit.
  __lsan_do_leak_check();
#endif
  if (held == 0 && g.pluginByPtr.empty())
    dlclose(g.lib);
  if (g.failures) {
    std::printf("zybhost: %d failure(s)\n", g.failures);
    return 1;
  }
  std::printf("zybhost: page passed\n");
  return 0;
}
