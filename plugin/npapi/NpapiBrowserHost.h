// The kit's browser host over NPAPI, the page objects it hands out (NPObjectAPI) and the NPObject
// class through which the browser reaches the plug-in's script objects (NPJavascriptObject).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kit/BrowserHost.h"
#include "kit/JSAPI.h"
#include "kit/JSObject.h"
#include "npapi/npapi_types.h"

namespace FB {
namespace Npapi {

class NpapiBrowserHost : public BrowserHost {
public:
  explicit NpapiBrowserHost(NPP npp);
  ~NpapiBrowserHost() override;

  // The instance, null once the host is shut down.
  NPP getNPP() const { return m_npp; }

  JSObjectPtr getDOMWindow() override;
  std::string getUserAgent() override;
  TimerId scheduleTimer(uint32_t delayMs, bool repeat, std::function<void()> callback) override;
  void cancelTimer(TimerId id) override;
  bool ScheduleAsyncCall(std::function<void()> call) override;
  void shutdown() override;

  // NPVariant -> variant. Strings stay UTF-8 bytes (checked when converted to text), browser
  // objects become page objects, the plug-in's own objects their script object.
  variant toVariant(const NPVariant &in);
  // variant -> NPVariant (owned by the receiver: release with NPN_ReleaseVariantValue).
  // FB::bad_variant_cast when the value cannot be expressed (malformed wide text, a page object
  // of another host).
  void toNPVariant(const variant &in, NPVariant &out);
  // The NPObject that stands for `api` (one per script object while it lives); a new reference.
  NPObject *getScriptableObject(const JSAPIPtr &api);
  void forgetScriptableObject(const JSAPI *api, NPObject *obj);

private:
  static void timerThunk(NPP npp, uint32_t id);
  static void asyncThunk(void *userData);

  struct Timer {
    std::function<void()> callback;
    bool repeat;
  };

  NPP m_npp;
  std::map<uint32_t, Timer> m_timers;
  JSObjectPtr m_window;
  std::map<const JSAPI *, NPObject *> m_scriptable;
};

// A page object: holds one reference to the browser's NPObject.
class NPObjectAPI : public JSObject {
public:
  NPObjectAPI(NPObject *obj, const std::shared_ptr<NpapiBrowserHost> &host);
  ~NPObjectAPI() override;

  variant GetProperty(const std::string &name) override;
  void SetProperty(const std::string &name, const variant &value) override;
  bool HasProperty(const std::string &name) override;
  variant Invoke(const std::string &name, const VariantList &args) override;

  NPObject *getNPObject() const { return m_obj; }

private:
  std::shared_ptr<NpapiBrowserHost> lockHost() const;

  NPObject *m_obj;
  std::weak_ptr<NpapiBrowserHost> m_host;
};

// The NPObject that the browser holds for one of the plug-in's script objects.
struct NPJavascriptObject : NPObject {
  JSAPIPtr api;
  std::weak_ptr<NpapiBrowserHost> host;
  bool valid = true;

  static NPClass npClass;
  static bool isScriptObject(const NPObject *obj) { return obj && obj->_class == &npClass; }
};

} // namespace Npapi
} // namespace FB
