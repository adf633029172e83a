/*
 * Implements the non-virtual parts of the browser host: reading the page URL through the window
 * object, calling a page function once through the host's timer, and keeping script objects alive
 * in a set until they are released or the host shuts down.
 */
#include "kit/BrowserHost.h"

#include "kit/JSObject.h"

namespace FB {

std::string BrowserHost::getPageLocation() {
  // Any exception while reading window.location.href, such as a failed conversion, gives "", the
  // same as a missing window or location.
  try {
    JSObjectPtr window = getDOMWindow();
    if (!window)
      return std::string();
    JSObjectPtr location = window->GetProperty("location").convert_cast<JSObjectPtr>();
    if (!location)
      return std::string();
    return location->GetProperty("href").convert_cast<std::string>();
  } catch (const std::exception &) {
    return std::string();
  }
}

BrowserHost::TimerId BrowserHost::delayedInvoke(uint32_t delayMs, const JSObjectPtr &func,
                                                const VariantList &args) {
  if (!func)
    return 0;
  // The lambda holds copies of func and args, so both stay alive until the one-shot timer fires; a
  // null func returns 0, like a host without timers.
  return scheduleTimer(delayMs, false, [func, args]() { func->Invoke(std::string(), args); });
}

void BrowserHost::retainJSAPIPtr(const JSAPIPtr &api) {
  if (api)
    m_retained.insert(api);
}

void BrowserHost::releaseJSAPIPtr(const JSAPIPtr &api) { m_retained.erase(api); }

void BrowserHost::freeRetainedObjects() {
  std::set<JSAPIPtr> released;
  // Swapping first empties m_retained before the objects go away with `released`, so a destructor
  // that calls releaseJSAPIPtr never touches the set being cleared.
  released.swap(m_retained);
}

void BrowserHost::shutdown() {
  m_shutDown = true;
  freeRetainedObjects();
}

} // namespace FB
