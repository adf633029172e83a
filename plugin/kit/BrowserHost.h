// FB::BrowserHost: what the kit and the plug-in ask of the browser for one plug-in instance: the
// page's window and location, the user agent, timers and asynchronous calls on the plug-in
// thread, and the script objects that must stay alive while the page may still use them.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "kit/APITypes.h"
#include "kit/variant.h"

namespace FB {

class BrowserHost : public std::enable_shared_from_this<BrowserHost> {
public:
  using TimerId = uint32_t; // 0 is never a timer

  virtual ~BrowserHost() = default;

  // The page's window object; empty when the browser gives none.
  virtual JSObjectPtr getDOMWindow() = 0;
  // window.location.href of the page, "" when it cannot be read.
  std::string getPageLocation();
  virtual std::string getUserAgent() = 0;

  // Runs `callback` on the plug-in thread after `delayMs` milliseconds (again and again when
  // `repeat`), until cancelTimer or shutdown. 0 when the browser offers no timers. Exceptions
  // thrown by the callback are swallowed.
  virtual TimerId scheduleTimer(uint32_t delayMs, bool repeat, std::function<void()> callback) = 0;
  virtual void cancelTimer(TimerId id) = 0;
  // Runs `call` on the plug-in thread soon (may be asked from any thread). Dropped when the
  // instance goes away first. false when the browser cannot do it.
  virtual bool ScheduleAsyncCall(std::function<void()> call) = 0;
  // Calls the page function `func` with `args` after `delayMs` milliseconds.
  TimerId delayedInvoke(uint32_t delayMs, const JSObjectPtr &func, const VariantList &args);

  // Script objects the host keeps alive on the plug-in's behalf (until release or
  // freeRetainedObjects).
  void retainJSAPIPtr(const JSAPIPtr &api);
  void releaseJSAPIPtr(const JSAPIPtr &api);
  void freeRetainedObjects();

  // Called by the kit when the instance goes away: cancels every timer and pending call and
  // releases the page objects the host holds. Afterwards page objects of this host throw
  // FB::object_invalidated.
  virtual void shutdown();
  bool isShutDown() const { return m_shutDown; }

private:
  bool m_shutDown = false;
  std::set<JSAPIPtr> m_retained;
};

} // namespace FB
