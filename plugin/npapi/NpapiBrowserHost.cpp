/*
 * Bridges the plug-in kit and an NPAPI browser in both directions. NpapiBrowserHost serves one
 * instance: it reaches the page window, runs timers and deferred calls through the browser's
 * table, and converts values between NPVariant and the kit's variant. Browser objects come back as
 * NPObjectAPI, which holds one NPObject reference and a weak link to its host, and refuses calls
 * once that host is shut down. The kit's own script objects go out as NPJavascriptObject, whose
 * class callbacks turn browser calls into JSAPI calls and C++ exceptions into page exceptions. Two
 * process-wide tables, hosts by instance and pending async calls by id, let the static callbacks
 * find their host again.
 */
#include "npapi/NpapiBrowserHost.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "npapi/NpapiBrowser.h"

namespace FB {
namespace Npapi {

namespace {

// Hosts by instance, for the timer callback (which gets only the NPP and the timer id).
std::map<NPP, NpapiBrowserHost *> &hostsByInstance() {
  // Holds raw pointers and owns nothing; a host adds itself when constructed and removes itself in
  // shutdown, so a timer that fires after shutdown finds no entry and is ignored.
  static std::map<NPP, NpapiBrowserHost *> hosts;
  return hosts;
}

// Pending asynchronous calls by id; the id travels through the browser as the user data.
struct AsyncCall {
  // Weak, so a queued call neither keeps its host alive nor runs after the host is gone.
  std::weak_ptr<NpapiBrowserHost> host;
  std::function<void()> call;
};
// Guards the call map and the id counter together; ScheduleAsyncCall, asyncThunk and shutdown all
// read and change them.
std::mutex g_asyncMutex;
std::map<uintptr_t, AsyncCall> g_asyncCalls;
// Ids start at 1 and are handed out in increasing order, so a later call gets a different key from
// any call still queued.
uintptr_t g_nextAsyncId = 1;

// A variant holding a copy of `text` in browser memory.
void setStringVariant(const std::string &text, NPVariant &out) {
  // The copy needs size + 1 bytes in a 32-bit count, so the longest text allowed is UINT32_MAX - 1
  // bytes; at UINT32_MAX bytes, size + 1 would wrap to 0.
  if (text.size() > UINT32_MAX - 1)
    throw bad_variant_cast("narrow text", "browser string", "too long");
  // Browser memory, because the string travels with the NPVariant and is freed by whoever releases
  // that variant.
  char *copy = static_cast<char *>(memAlloc(static_cast<uint32_t>(text.size() + 1)));
  if (!copy)
    throw script_error("Out of browser memory");
  std::memcpy(copy, text.data(), text.size());
  // The terminator is extra and UTF8Length leaves it out: "abc" takes 4 bytes and gets a length of
  // 3.
  copy[text.size()] = '\0';
  out.type = NPVariantType_String;
  out.value.stringValue.UTF8Characters = copy;
  out.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
}

// Owns the NPVariants of one browser call and releases every slot when it leaves scope, also when
// a conversion or the call throws partway.
class ScopedVariants {
public:
  // Each slot starts as Void, so a slot that no call filled carries no value for the destructor to
  // free.
  explicit ScopedVariants(size_t n) : m_v(n) {
    for (auto &v : m_v)
      v.type = NPVariantType_Void;
  }
  ~ScopedVariants() {
    for (auto &v : m_v)
      releaseVariantValue(&v);
  }
  // Contiguous storage, passed straight to the browser as its argument array.
  NPVariant *data() { return m_v.data(); }
  NPVariant &operator[](size_t i) { return m_v[i]; }

private:
  std::vector<NPVariant> m_v;
};

} // namespace

// ---------------------------------------------------------------- NpapiBrowserHost

NpapiBrowserHost::NpapiBrowserHost(NPP npp) : m_npp(npp) { hostsByInstance()[npp] = this; }

// A host destroyed without an explicit shutdown still unschedules its timers and leaves the
// instance table.
NpapiBrowserHost::~NpapiBrowserHost() {
  if (!isShutDown())
    shutdown();
}

JSObjectPtr NpapiBrowserHost::getDOMWindow() {
  // The window object is looked up once and cached; after shutdown, m_window has been reset and an
  // empty pointer comes back.
  if (m_window || isShutDown())
    return m_window;
  const NPNetscapeFuncs *b = browserFuncs();
  NPObject *window = nullptr;
  // A missing table, a missing getvalue, an error code or a null object all yield an empty pointer
  // rather than an exception.
  if (!b || !b->getvalue || b->getvalue(m_npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR ||
      !window)
    return JSObjectPtr();
  // The page object keeps only a weak link to this host, so caching it in m_window makes no
  // reference cycle.
  auto self = std::static_pointer_cast<NpapiBrowserHost>(shared_from_this());
  m_window = std::make_shared<NPObjectAPI>(window, self);
  releaseObject(window); // NPN_GetValue gave a reference; the page object holds its own
  return m_window;
}

std::string NpapiBrowserHost::getUserAgent() {
  const NPNetscapeFuncs *b = browserFuncs();
  // Returns empty text rather than failing when the host is shut down or the browser offers no
  // user agent.
  if (isShutDown() || !b || !b->uagent)
    return std::string();
  const char *agent = b->uagent(m_npp);
  return agent ? agent : "";
}

BrowserHost::TimerId NpapiBrowserHost::scheduleTimer(uint32_t delayMs, bool repeat,
                                                     std::function<void()> callback) {
  const NPNetscapeFuncs *b = browserFuncs();
  // 0 stands for failure, the same value scheduletimer returns when the browser could not
  // schedule, so callers test one value.
  if (isShutDown() || !b || !b->scheduletimer || !callback)
    return 0;
  uint32_t id = b->scheduletimer(m_npp, delayMs, repeat ? 1 : 0, &NpapiBrowserHost::timerThunk);
  // Stored only once the browser has given an id; timerThunk later finds the callback under that
  // id.
  if (id != 0)
    m_timers[id] = Timer{std::move(callback), repeat};
  return id;
}

void NpapiBrowserHost::cancelTimer(TimerId id) {
  // Unknown ids, including one-shot timers that already fired and were erased by timerThunk,
  // return without calling the browser.
  auto it = m_timers.find(id);
  if (it == m_timers.end())
    return;
  // Erased first, so the entry is gone even when the browser table or m_npp is no longer there to
  // unschedule with.
  m_timers.erase(it);
  const NPNetscapeFuncs *b = browserFuncs();
  if (b && b->unscheduletimer && m_npp)
    b->unscheduletimer(m_npp, id);
}

void NpapiBrowserHost::timerThunk(NPP npp, uint32_t id) {
  // The browser passes only the instance and the timer id; the instance table leads back to the
  // host.
  auto found = hostsByInstance().find(npp);
  if (found == hostsByInstance().end())
    return;
  NpapiBrowserHost *host = found->second;
  auto it = host->m_timers.find(id);
  if (it == host->m_timers.end())
    return;
  // The callback may cancel timers, end the instance or drop the last other reference.
  std::shared_ptr<BrowserHost> keep = host->shared_from_this();
  // Copied before a one-shot entry is erased, since erasing destroys the stored function; a
  // repeating entry stays for its next tick.
  std::function<void()> callback = it->second.callback;
  if (!it->second.repeat)
    host->m_timers.erase(it);
  try {
    callback();
  } catch (...) {
    // A timer has nobody to report to.
  }
}

bool NpapiBrowserHost::ScheduleAsyncCall(std::function<void()> call) {
  const NPNetscapeFuncs *b = browserFuncs();
  // Returns false and drops the call when it cannot be queued, so the caller knows it will not
  // run.
  if (isShutDown() || !b || !b->pluginthreadasynccall || !call)
    return false;
  uintptr_t id;
  {
    std::lock_guard<std::mutex> lock(g_asyncMutex);
    id = g_nextAsyncId++;
    // The entry is stored before the browser learns the id, so asyncThunk cannot look up an id
    // that is still missing.
    g_asyncCalls[id] =
        AsyncCall{std::static_pointer_cast<NpapiBrowserHost>(shared_from_this()), std::move(call)};
  }
  // Only the number crosses the browser; asyncThunk turns it back into a map entry.
  b->pluginthreadasynccall(m_npp, &NpapiBrowserHost::asyncThunk, reinterpret_cast<void *>(id));
  return true;
}

void NpapiBrowserHost::asyncThunk(void *userData) {
  AsyncCall pending;
  {
    std::lock_guard<std::mutex> lock(g_asyncMutex);
    auto it = g_asyncCalls.find(reinterpret_cast<uintptr_t>(userData));
    if (it == g_asyncCalls.end())
      return;
    // Moved out and erased under the lock, then run after the lock is released, so the call may
    // itself schedule further async calls without locking g_asyncMutex twice.
    pending = std::move(it->second);
    g_asyncCalls.erase(it);
  }
  auto host = pending.host.lock();
  // A call whose host has expired or shut down is dropped; shutdown removes such entries, but the
  // browser may still deliver an id already queued.
  if (!host || host->isShutDown())
    return;
  // Like a timer, an async call has no caller to receive a failure, so exceptions end here.
  try {
    pending.call();
  } catch (...) {
  }
}

void NpapiBrowserHost::shutdown() {
  // Repeated calls do nothing, so the destructor and NpapiPlugin::destroy may both call it.
  if (isShutDown())
    return;
  const NPNetscapeFuncs *b = browserFuncs();
  std::map<uint32_t, Timer> timers;
  // Swapped out first, so m_timers is empty from here on and a timer firing meanwhile finds no
  // callback.
  timers.swap(m_timers);
  for (const auto &t : timers)
    if (b && b->unscheduletimer)
      b->unscheduletimer(m_npp, t.first);
  {
    std::lock_guard<std::mutex> lock(g_asyncMutex);
    // Drops this host's pending calls and any whose host has expired; inside the destructor this
    // host's own weak pointers have already expired, so its entries go by the second test.
    for (auto it = g_asyncCalls.begin(); it != g_asyncCalls.end();) {
      auto owner = it->second.host.lock();
      if (!owner || owner.get() == this)
        it = g_asyncCalls.erase(it);
      else
        ++it;
    }
  }
  // Releases the cached window object while the browser table can still be used.
  m_window.reset();
  BrowserHost::shutdown();
  // From here on timerThunk finds no host for this instance, and getNPP returns null after the
  // next line.
  hostsByInstance().erase(m_npp);
  m_npp = nullptr;
}

variant NpapiBrowserHost::toVariant(const NPVariant &in) {
  switch (in.type) {
  case NPVariantType_Void:
    return variant();
  case NPVariantType_Null:
    return variant(FBNull());
  case NPVariantType_Bool:
    return variant(in.value.boolValue);
  case NPVariantType_Int32:
    return variant(in.value.intValue);
  case NPVariantType_Double:
    return variant(in.value.doubleValue);
  case NPVariantType_String:
    // Copied by byte length, because NPString is not zero-terminated.
    return variant(
        std::string(in.value.stringValue.UTF8Characters ? in.value.stringValue.UTF8Characters : "",
                    in.value.stringValue.UTF8Length));
  case NPVariantType_Object: {
    NPObject *obj = in.value.objectValue;
    if (!obj)
      return variant(FBNull());
    // The plug-in's own object coming back yields its original JSAPI instead of a wrapper, so its
    // identity survives a round trip; an invalidated one becomes Null.
    if (NPJavascriptObject::isScriptObject(obj)) {
      auto *own = static_cast<NPJavascriptObject *>(obj);
      if (own->valid && own->api)
        return variant(own->api);
      return variant(FBNull());
    }
    auto self = std::static_pointer_cast<NpapiBrowserHost>(shared_from_this());
    // Any other browser object becomes a page object that takes its own reference.
    return variant(JSObjectPtr(std::make_shared<NPObjectAPI>(obj, self)));
  }
  }
  // Values of a type outside the enumeration become Void.
  return variant();
}

void NpapiBrowserHost::toNPVariant(const variant &in, NPVariant &out) {
  // Void is written first, so an early return or a throw leaves out holding nothing to release.
  out.type = NPVariantType_Void;
  switch (in.kind()) {
  case variant::Kind::Void:
    return;
  case variant::Kind::Null:
    out.type = NPVariantType_Null;
    return;
  case variant::Kind::Bool:
    out.type = NPVariantType_Bool;
    out.value.boolValue = in.cast<bool>();
    return;
  case variant::Kind::Int:
    out.type = NPVariantType_Int32;
    out.value.intValue = in.cast<int32_t>();
    return;
  case variant::Kind::Double:
    out.type = NPVariantType_Double;
    out.value.doubleValue = in.cast<double>();
    return;
  case variant::Kind::String:
    setStringVariant(in.cast<std::string>(), out);
    return;
  case variant::Kind::WString:
    setStringVariant(wstring_to_utf8(in.cast<std::u16string>()), out);
    return;
  case variant::Kind::Object: {
    const JSObjectPtr &obj = in.cast<JSObjectPtr>();
    if (!obj) {
      out.type = NPVariantType_Null;
      return;
    }
    // Only page objects of this NPAPI layer can go back to the browser; any other JSObject is
    // rejected.
    auto *np = dynamic_cast<NPObjectAPI *>(obj.get());
    if (!np)
      throw bad_variant_cast("page object", "browser object", "the object belongs to no browser");
    out.type = NPVariantType_Object;
    // The variant gets its own reference, which goes away when the variant is released.
    out.value.objectValue = retainObject(np->getNPObject());
    return;
  }
  case variant::Kind::API: {
    const JSAPIPtr &api = in.cast<JSAPIPtr>();
    // A null JSAPI becomes Null; getScriptableObject already returns a new reference, so nothing
    // is retained here.
    NPObject *obj = api ? getScriptableObject(api) : nullptr;
    if (!obj) {
      out.type = NPVariantType_Null;
      return;
    }
    out.type = NPVariantType_Object;
    out.value.objectValue = obj;
    return;
  }
  }
}

NPObject *NpapiBrowserHost::getScriptableObject(const JSAPIPtr &api) {
  // Keyed by the raw JSAPI pointer; a hit returns the same NPObject with one more reference, so a
  // script object keeps a single browser identity while it lives.
  auto found = m_scriptable.find(api.get());
  if (found != m_scriptable.end())
    return retainObject(found->second);
  const NPNetscapeFuncs *b = browserFuncs();
  if (isShutDown() || !b || !b->createobject)
    throw object_invalidated();
  // The browser allocates the object through npClass, which calls scriptAllocate.
  NPObject *obj = b->createobject(m_npp, &NPJavascriptObject::npClass);
  if (!obj)
    throw script_error("The browser could not make a script object");
  auto *own = static_cast<NPJavascriptObject *>(obj);
  own->api = api;
  own->host = std::static_pointer_cast<NpapiBrowserHost>(shared_from_this());
  // The map holds no reference of its own; the creation reference goes to the caller, and
  // scriptDeallocate or scriptInvalidate remove the entry through forgetScriptableObject.
  m_scriptable[api.get()] = obj;
  return obj;
}

void NpapiBrowserHost::forgetScriptableObject(const JSAPI *api, NPObject *obj) {
  auto found = m_scriptable.find(api);
  // Erases only when the entry still names this very NPObject, so a stale object for a JSAPI that
  // already has a newer one leaves the newer mapping in place.
  if (found != m_scriptable.end() && found->second == obj)
    m_scriptable.erase(found);
}

// ---------------------------------------------------------------- NPObjectAPI

NPObjectAPI::NPObjectAPI(NPObject *obj, const std::shared_ptr<NpapiBrowserHost> &host)
    : m_obj(retainObject(obj)), m_host(host) {}

// Balances the retain in the constructor.
NPObjectAPI::~NPObjectAPI() { releaseObject(m_obj); }

std::shared_ptr<NpapiBrowserHost> NPObjectAPI::lockHost() const {
  auto host = m_host.lock();
  // Also refuses once the browser table has been cleared.
  if (!host || host->isShutDown() || !browserFuncs())
    throw object_invalidated("The page object is no longer valid");
  return host;
}

variant NPObjectAPI::GetProperty(const std::string &name) {
  auto host = lockHost();
  const NPNetscapeFuncs *b = browserFuncs();
  ScopedVariants result(1);
  // A missing or failing getproperty throws; the result slot is released by ScopedVariants after
  // toVariant has copied or retained what it needs.
  if (!b->getproperty ||
      !b->getproperty(host->getNPP(), m_obj, getStringIdentifier(name), &result[0]))
    throw script_error("Could not read the property " + name);
  return host->toVariant(result[0]);
}

void NPObjectAPI::SetProperty(const std::string &name, const variant &value) {
  auto host = lockHost();
  const NPNetscapeFuncs *b = browserFuncs();
  ScopedVariants arg(1);
  // If the conversion throws, setproperty is never called and the slot is still released.
  host->toNPVariant(value, arg[0]);
  if (!b->setproperty || !b->setproperty(host->getNPP(), m_obj, getStringIdentifier(name), &arg[0]))
    throw script_error("Could not set the property " + name);
}

bool NPObjectAPI::HasProperty(const std::string &name) {
  auto host = lockHost();
  const NPNetscapeFuncs *b = browserFuncs();
  // A browser without hasproperty reports false.
  return b->hasproperty && b->hasproperty(host->getNPP(), m_obj, getStringIdentifier(name));
}

variant NPObjectAPI::Invoke(const std::string &name, const VariantList &args) {
  auto host = lockHost();
  const NPNetscapeFuncs *b = browserFuncs();
  ScopedVariants in(args.size());
  // A conversion that throws partway leaves earlier slots filled; ScopedVariants releases them.
  for (size_t i = 0; i < args.size(); ++i)
    host->toNPVariant(args[i], in[i]);
  ScopedVariants result(1);
  bool ok;
  // An empty name calls the object itself as a function through invokeDefault.
  if (name.empty())
    ok = b->invokeDefault && b->invokeDefault(host->getNPP(), m_obj, in.data(),
                                              static_cast<uint32_t>(args.size()), &result[0]);
  else
    ok = b->invoke && b->invoke(host->getNPP(), m_obj, getStringIdentifier(name), in.data(),
                                static_cast<uint32_t>(args.size()), &result[0]);
  if (!ok)
    throw script_error(name.empty() ? std::string("Calling the page function failed")
                                    : "Calling the page method " + name + " failed");
  return host->toVariant(result[0]);
}

// ---------------------------------------------------------------- NPJavascriptObject

namespace {

NPJavascriptObject *asScript(NPObject *obj) { return static_cast<NPJavascriptObject *>(obj); }

// The browser's createobject calls this; the new object has no api, no host and valid set to true.
NPObject *scriptAllocate(NPP, NPClass *) { return new NPJavascriptObject(); }

void scriptDeallocate(NPObject *obj) {
  NPJavascriptObject *self = asScript(obj);
  // The host's map entry goes before the memory does, so getScriptableObject cannot hand out a
  // freed object.
  if (auto host = self->host.lock())
    host->forgetScriptableObject(self->api.get(), obj);
  delete self;
}

void scriptInvalidate(NPObject *obj) {
  NPJavascriptObject *self = asScript(obj);
  // Cleared first, so member lookups through memberName fail from here on.
  self->valid = false;
  if (auto host = self->host.lock())
    host->forgetScriptableObject(self->api.get(), obj);
  // The JSAPI learns it lost its browser object, and the reset means this NPObject no longer keeps
  // it alive.
  if (self->api)
    self->api->invalidate();
  self->api.reset();
}

// The member name of a string identifier; false for integer identifiers and dead objects.
bool memberName(NPObject *obj, NPIdentifier id, std::string &name) {
  NPJavascriptObject *self = asScript(obj);
  if (!self->valid || !self->api)
    return false;
  bool isString = false;
  name = identifierName(id, &isString);
  return isString;
}

// Runs `body`, turning every exception into a script exception of the page.
template <class Body> bool guarded(NPObject *obj, Body &&body) {
  try {
    return body();
  } catch (const std::exception &e) {
    // The browser call then returns false and the page sees a script exception carrying the
    // message.
    setException(obj, e.what());
  } catch (...) {
    setException(obj, "Unknown error in the plug-in");
  }
  return false;
}

bool scriptHasMethod(NPObject *obj, NPIdentifier id) {
  std::string name;
  // Integer identifiers and dead objects report no method.
  return memberName(obj, id, name) && asScript(obj)->api->HasMethod(name);
}

// The name of a member called on the scripting object and the host that still serves it; a member
// of an object whose instance or browser has gone is refused as an invalidated object.
std::shared_ptr<NpapiBrowserHost> liveMember(NPObject *obj, NPIdentifier id, std::string &name) {
  if (!memberName(obj, id, name))
    throw object_invalidated();
  std::shared_ptr<NpapiBrowserHost> host = asScript(obj)->host.lock();
  if (!host || host->isShutDown())
    throw object_invalidated();
  return host;
}

bool scriptHasProperty(NPObject *obj, NPIdentifier id) {
  std::string name;
  return memberName(obj, id, name) && asScript(obj)->api->HasProperty(name);
}

bool scriptInvoke(NPObject *obj, NPIdentifier id, const NPVariant *args, uint32_t argCount,
                  NPVariant *result) {
  // Void first, so a failed call still leaves a result the browser may release without harm.
  result->type = NPVariantType_Void;
  return guarded(obj, [&]() {
    std::string name;
    std::shared_ptr<NpapiBrowserHost> host = liveMember(obj, id, name);
    NPJavascriptObject *self = asScript(obj);
    JSAPIPtr api = self->api; // the call may end the instance
    VariantList list;
    list.reserve(argCount);
    for (uint32_t i = 0; i < argCount; ++i)
      list.push_back(host->toVariant(args[i]));
    variant r = api->Invoke(name, list);
    host->toNPVariant(r, *result);
    return true;
  });
}

bool scriptInvokeDefault(NPObject *obj, const NPVariant *, uint32_t, NPVariant *result) {
  result->type = NPVariantType_Void;
  // The plug-in object cannot be called as a function, and this is reported as a page exception
  // rather than a bare false.
  setException(obj, "The plug-in object is not a function");
  return false;
}

bool scriptGetProperty(NPObject *obj, NPIdentifier id, NPVariant *result) {
  result->type = NPVariantType_Void;
  return guarded(obj, [&]() {
    std::string name;
    std::shared_ptr<NpapiBrowserHost> host = liveMember(obj, id, name);
    NPJavascriptObject *self = asScript(obj);
    JSAPIPtr api = self->api;
    host->toNPVariant(api->GetProperty(name), *result);
    return true;
  });
}

bool scriptSetProperty(NPObject *obj, NPIdentifier id, const NPVariant *value) {
  return guarded(obj, [&]() {
    std::string name;
    std::shared_ptr<NpapiBrowserHost> host = liveMember(obj, id, name);
    NPJavascriptObject *self = asScript(obj);
    JSAPIPtr api = self->api;
    api->SetProperty(name, host->toVariant(*value));
    return true;
  });
}

// Deleting a property is refused.
bool scriptRemoveProperty(NPObject *, NPIdentifier) { return false; }

bool scriptEnumerate(NPObject *obj, NPIdentifier **ids, uint32_t *count) {
  *ids = nullptr;
  *count = 0;
  NPJavascriptObject *self = asScript(obj);
  if (!self->valid || !self->api)
    return false;
  // Names come from the JSAPI; an empty list succeeds with no array and a count of 0.
  std::vector<std::string> names = self->api->getMemberNames();
  if (names.empty())
    return true;
  // Browser memory, because the array is handed to the browser with the count; if allocation fails
  // the call fails with ids still null.
  auto *out = static_cast<NPIdentifier *>(
      memAlloc(static_cast<uint32_t>(names.size() * sizeof(NPIdentifier))));
  if (!out)
    return false;
  for (size_t i = 0; i < names.size(); ++i)
    out[i] = getStringIdentifier(names[i]);
  *ids = out;
  *count = static_cast<uint32_t>(names.size());
  return true;
}

// Using the object as a constructor is refused.
bool scriptConstruct(NPObject *, const NPVariant *, uint32_t, NPVariant *) { return false; }

} // namespace

// A positional initializer: the callbacks must follow the member order of struct NPClass exactly.
NPClass NPJavascriptObject::npClass = {
    NP_CLASS_STRUCT_VERSION, scriptAllocate,    scriptDeallocate,     scriptInvalidate,
    scriptHasMethod,         scriptInvoke,      scriptInvokeDefault,  scriptHasProperty,
    scriptGetProperty,       scriptSetProperty, scriptRemoveProperty, scriptEnumerate,
    scriptConstruct};

} // namespace Npapi
} // namespace FB
