/*
 * Runs the per-instance life cycle: SetWindow and ClearWindow send AttachedEvent and DetachedEvent
 * through HandleEvent around each window change, setReady runs once and may schedule a deferred
 * call of the page's onload function with the root script object, and the destructor cancels that
 * pending call. getRootJSAPI makes the root object on first use and keeps it until
 * releaseRootJSAPI.
 */
#include "kit/PluginCore.h"

#include "kit/JSAPI.h"
#include "kit/JSObject.h"

namespace FB {

std::string PluginCore::OS;
std::string PluginCore::Browser;

PluginCore::PluginCore() = default;

PluginCore::~PluginCore() { cancelOnload(); }

bool PluginCore::HandleEvent(PluginEvent *, PluginEventSource *) { return false; }

bool PluginCore::isWindowless() {
  auto it = m_params.find("windowless");
  return it != m_params.end() && (it->second == "true" || it->second == "1");
}

JSAPIPtr PluginCore::getRootJSAPI() {
  if (!m_api)
    m_api = createJSAPI();
  return m_api;
}

void PluginCore::releaseRootJSAPI() { m_api.reset(); }

variant PluginCore::getParam(const std::string &name) const {
  auto it = m_params.find(name);
  return it == m_params.end() ? variant() : variant(it->second);
}

void PluginCore::SetWindow(PluginWindow *window) {
  if (m_window == window)
    return;
  // The old window gets its DetachedEvent before the new one is attached.
  if (m_window)
    ClearWindow();
  m_window = window;
  if (m_window) {
    AttachedEvent attached;
    HandleEvent(&attached, m_window);
  }
}

void PluginCore::ClearWindow() {
  if (!m_window)
    return;
  DetachedEvent detached;
  HandleEvent(&detached, m_window);
  m_window = nullptr;
}

void PluginCore::setReady() {
  if (m_ready)
    return;
  auto onload = m_params.find("onload");
  if (onload != m_params.end() && !onload->second.empty() && m_host) {
    getRootJSAPI();
    // Requires the instance to be owned by a shared_ptr here; captured weakly, so a call firing
    // after the instance is gone does nothing.
    std::weak_ptr<PluginCore> weak = shared_from_this();
    const std::string functionName = onload->second;
    auto call = [weak, functionName]() {
      if (PluginCorePtr self = weak.lock()) {
        // Cleared first, so a later cancelOnload does not cancel a timer that already fired.
        self->m_onloadTimer = 0;
        self->callOnload(functionName);
      }
    };
    m_onloadTimer = m_host->scheduleTimer(OnloadDelayMs, false, call);
    if (m_onloadTimer == 0) // a browser without timers: call as soon as it can
      m_host->ScheduleAsyncCall(call);
  }
  m_ready = true;
  onPluginReady();
}

void PluginCore::cancelOnload() {
  if (m_onloadTimer != 0 && m_host)
    m_host->cancelTimer(m_onloadTimer);
  m_onloadTimer = 0;
}

void PluginCore::callOnload(const std::string &functionName) {
  if (!m_host)
    return;
  JSObjectPtr window = m_host->getDOMWindow();
  if (!window)
    return;
  // An absent function gives an empty pointer and is skipped.
  JSObjectPtr handler = window->GetProperty(functionName).convert_cast<JSObjectPtr>();
  if (handler)
    handler->Invoke(std::string(), VariantList{variant(getRootJSAPI())});
}

} // namespace FB
