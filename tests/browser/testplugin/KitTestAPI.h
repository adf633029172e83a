// The scripting object of the test plug-in: one method or property per kit feature.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/BrowserHost.h"
#include "kit/JSAPIAuto.h"
#include "kit/JSObject.h"

// Only declared here: the class holds the plug-in through a weak pointer, so the full type is
// needed only in the .cpp.
class KitTestPlugin;

class KitTestAPI : public FB::JSAPIAuto {
public:
  KitTestAPI(const std::shared_ptr<KitTestPlugin> &plugin, const FB::BrowserHostPtr &host);

  // properties
  std::string get_version() { return "1.2.3.4"; }
  void set_version(const std::string &) {} // assignments are ignored
  int get_counter() const { return m_counter; }
  void set_counter(int value) { m_counter = value; }
  bool get_createdAfterReady() const { return m_createdAfterReady; }
  int get_lastError() const { return m_lastError; }

  // methods
  int answer() { return 42; }
  int add(int a, int b) { return a + b; }
  std::u16string echoWide(const std::u16string &text) { return text; }
  std::string echoNarrow(const std::string &text) { return text; }
  int wideLength(const std::u16string &text) { return static_cast<int>(text.size()); }
  int narrowLength(const std::string &text) { return static_cast<int>(text.size()); }
  std::string wideCodes(const std::u16string &text);
  // Lets a page see which kind a script value arrives as after the kit converts it.
  std::string kindOf(const FB::variant &value) { return value.kind_name(); }
  int fill(FB::JSObjectPtr out, const std::u16string &text, int n);
  int readText(FB::JSObjectPtr in, const std::string &name);
  int readInt(FB::JSObjectPtr in, const std::string &name);
  FB::variant invoke(FB::JSObjectPtr target, const std::string &method, const FB::variant &arg);
  int keep(FB::JSObjectPtr obj);
  bool callSoon(FB::JSObjectPtr fn);
  int raise(const std::string &message);
  std::string pageLocation() { return m_host->getPageLocation(); }
  std::string userAgent() { return m_host->getUserAgent(); }
  std::string modulePath();
  std::string platform();
  FB::variant param(const std::string &name);
  std::string events();

private:
  std::shared_ptr<KitTestPlugin> getPlugin();

  // Weak, so holding this object does not keep the plug-in alive.
  std::weak_ptr<KitTestPlugin> m_plugin;
  // Strong reference to the host, used by pageLocation, userAgent and callSoon.
  FB::BrowserHostPtr m_host;
  int m_counter = 0;
  // 0 after a successful readText or readInt, 5 after a failed one, and 0 until either is called.
  int m_lastError = 0;
  // Has no default initializer because the constructor always sets it.
  bool m_createdAfterReady;
  // Objects stored by keep. Nothing clears the vector, so they stay referenced until this object
  // is destroyed.
  std::vector<FB::JSObjectPtr> m_kept;
};
