/*
 * Implements the test plug-in's script object. The constructor registers each property and method
 * under its script name, so the kit converts page arguments into the C++ parameter types and
 * converts results back. Methods reach the plug-in through a weak pointer that getPlugin locks on
 * each use, and reach the browser through the host kept from construction. Page objects passed in
 * are used only during the call, except those stored by keep and the one captured by callSoon.
 * readText and readInt record their outcome in m_lastError, which pages read as lastError.
 */
#include "KitTestAPI.h"

#include <cstdio>

#include "KitTestPlugin.h"

// m_createdAfterReady records whether the plug-in was already ready when this object was made;
// nothing changes it afterwards. plugin is dereferenced here, so it must not be null.
KitTestAPI::KitTestAPI(const std::shared_ptr<KitTestPlugin> &plugin, const FB::BrowserHostPtr &host)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"), m_plugin(plugin), m_host(host),
      m_createdAfterReady(plugin->isPluginReady()) {
  registerProperty("version",
                   FB::make_property(this, &KitTestAPI::get_version, &KitTestAPI::set_version));
  registerProperty("counter",
                   FB::make_property(this, &KitTestAPI::get_counter, &KitTestAPI::set_counter));
  // createdAfterReady and lastError get only getters, so pages can read them but not assign them.
  registerProperty("createdAfterReady",
                   FB::make_property(this, &KitTestAPI::get_createdAfterReady));
  registerProperty("lastError", FB::make_property(this, &KitTestAPI::get_lastError));

  registerMethod("answer", FB::make_method(this, &KitTestAPI::answer));
  registerMethod("add", FB::make_method(this, &KitTestAPI::add));
  registerMethod("echoWide", FB::make_method(this, &KitTestAPI::echoWide));
  registerMethod("echoNarrow", FB::make_method(this, &KitTestAPI::echoNarrow));
  registerMethod("wideLength", FB::make_method(this, &KitTestAPI::wideLength));
  registerMethod("narrowLength", FB::make_method(this, &KitTestAPI::narrowLength));
  registerMethod("wideCodes", FB::make_method(this, &KitTestAPI::wideCodes));
  registerMethod("kindOf", FB::make_method(this, &KitTestAPI::kindOf));
  registerMethod("fill", FB::make_method(this, &KitTestAPI::fill));
  registerMethod("readText", FB::make_method(this, &KitTestAPI::readText));
  registerMethod("readInt", FB::make_method(this, &KitTestAPI::readInt));
  registerMethod("invoke", FB::make_method(this, &KitTestAPI::invoke));
  registerMethod("keep", FB::make_method(this, &KitTestAPI::keep));
  registerMethod("callSoon", FB::make_method(this, &KitTestAPI::callSoon));
  registerMethod("raise", FB::make_method(this, &KitTestAPI::raise));
  registerMethod("pageLocation", FB::make_method(this, &KitTestAPI::pageLocation));
  registerMethod("userAgent", FB::make_method(this, &KitTestAPI::userAgent));
  registerMethod("modulePath", FB::make_method(this, &KitTestAPI::modulePath));
  registerMethod("platform", FB::make_method(this, &KitTestAPI::platform));
  registerMethod("param", FB::make_method(this, &KitTestAPI::param));
  registerMethod("events", FB::make_method(this, &KitTestAPI::events));
}

// Locks the weak pointer on every call, so a method that needs the plug-in fails with a script
// error once the plug-in is gone.
std::shared_ptr<KitTestPlugin> KitTestAPI::getPlugin() {
  std::shared_ptr<KitTestPlugin> plugin = m_plugin.lock();
  if (!plugin)
    throw FB::script_error("The plugin is invalid");
  return plugin;
}

// Turns each UTF-16 unit into four upper-case hex digits, separated by spaces, so a surrogate pair
// shows as two codes; for example, "Ab" gives "0041 0062". The 8-byte buffer holds the at most
// four digits of a 16-bit value plus the NUL.
std::string KitTestAPI::wideCodes(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    char code[8];
    std::snprintf(code, sizeof(code), "%04X", static_cast<unsigned>(c));
    if (!out.empty())
      out += ' ';
    out += code;
  }
  return out;
}

// Writes one property of each kind onto the page's object.
int KitTestAPI::fill(FB::JSObjectPtr out, const std::u16string &text, int n) {
  // A page null or undefined arrives as nullptr and returns -2 instead of throwing.
  if (!out)
    return -2;
  out->SetProperty("text", text);
  // text_length counts UTF-16 units while narrow_length counts UTF-8 bytes, so the two differ for
  // non-ASCII text.
  out->SetProperty("text_length", text.size());
  std::string narrow = FB::wstring_to_utf8(text);
  out->SetProperty("narrow", narrow);
  out->SetProperty("narrow_length", static_cast<uint64_t>(narrow.size()));
  // n is widened before squaring so that a large n does not overflow int; for example, n = 50000
  // gives 2500000000.
  out->SetProperty("square", static_cast<int64_t>(n) * n);
  // 2^40 lies outside int32, which exercises the large-integer path.
  out->SetProperty("big", uint64_t(1) << 40);
  out->SetProperty("flag", true);
  out->SetProperty("nothing", FB::FBNull());
  out->SetProperty("self", out);
  return 0;
}

// A conversion failure of a page property is caught here and answered with -1 (last error 5).
int KitTestAPI::readText(FB::JSObjectPtr in, const std::string &name) {
  // Both the null check and a failed conversion land in the catch. m_lastError is reset to 0 only
  // after the conversion has succeeded.
  try {
    if (!in)
      throw FB::script_error("no object");
    std::u16string text = in->GetProperty(name).convert_cast<std::u16string>();
    m_lastError = 0;
    return static_cast<int>(text.size());
  } catch (const std::exception &) {
    m_lastError = 5;
    return -1;
  }
}

// Follows the same pattern for an int property. -1 can be both a real value and the failure
// result, so callers tell them apart by lastError (0 or 5).
int KitTestAPI::readInt(FB::JSObjectPtr in, const std::string &name) {
  try {
    if (!in)
      throw FB::script_error("no object");
    int value = in->GetProperty(name).convert_cast<int>();
    m_lastError = 0;
    return value;
  } catch (const std::exception &) {
    m_lastError = 5;
    return -1;
  }
}

// Calls the named method of the page object with the single argument and returns its result
// unchanged; a null target throws a script error.
FB::variant KitTestAPI::invoke(FB::JSObjectPtr target, const std::string &method,
                               const FB::variant &arg) {
  if (!target)
    throw FB::script_error("invoke needs an object");
  return target->Invoke(method, FB::VariantList{arg});
}

// Keeps a strong reference to each object in m_kept for the rest of this object's life. The result
// is the count kept so far, duplicates included.
int KitTestAPI::keep(FB::JSObjectPtr obj) {
  m_kept.push_back(obj);
  return static_cast<int>(m_kept.size());
}

// Calls the page function through the browser's asynchronous call, after the current script.
bool KitTestAPI::callSoon(FB::JSObjectPtr fn) {
  if (!fn)
    return false;
  // The lambda captures fn by value, so the page function stays referenced until the scheduled
  // call runs, after this method has returned. The scheduler's own result is returned as is.
  return m_host->ScheduleAsyncCall([fn]() { fn->Invoke(std::string(), FB::VariantList{}); });
}

// Always throws script_error with the given message; the int return type only gives it a method
// signature.
int KitTestAPI::raise(const std::string &message) { throw FB::script_error(message); }

std::string KitTestAPI::modulePath() { return getPlugin()->getFSPath(); }

// Joins the static OS and browser names as "OS/Browser".
std::string KitTestAPI::platform() { return FB::PluginCore::OS + "/" + FB::PluginCore::Browser; }

FB::variant KitTestAPI::param(const std::string &name) { return getPlugin()->getParam(name); }

// Joins the plug-in's recorded events with commas and no trailing comma, e.g. "attached,ready".
std::string KitTestAPI::events() {
  std::string out;
  for (const std::string &e : getPlugin()->events()) {
    if (!out.empty())
      out += ',';
    out += e;
  }
  return out;
}
