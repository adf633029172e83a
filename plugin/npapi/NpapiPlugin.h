// One NPAPI instance: joins the browser's NPP to the project's plug-in object.
#pragma once

#include <memory>
#include <string>

#include "kit/PluginCore.h"
#include "npapi/NpapiBrowserHost.h"
#include "npapi/npapi_types.h"

namespace FB {
namespace Npapi {

class NpapiPlugin {
public:
  NpapiPlugin(NPP npp, const PluginCorePtr &plugin, const std::shared_ptr<NpapiBrowserHost> &host);
  ~NpapiPlugin();

  NPError SetWindow(NPWindow *window);
  int16_t HandleEvent(void *event);
  NPError GetValue(NPPVariable variable, void *value);
  // Ends the instance: pending "onload" and timers, shutdown hook, window, script object.
  void destroy();

private:
  NPP m_npp;
  PluginCorePtr m_plugin;
  std::shared_ptr<NpapiBrowserHost> m_host;
  std::unique_ptr<PluginWindow> m_window;
  NPObject *m_root = nullptr; // the browser's object for the root script object (one reference)
};

// The NPP_ table of the kit.
void fillPluginFuncs(NPPluginFuncs *funcs);

} // namespace Npapi
} // namespace FB
