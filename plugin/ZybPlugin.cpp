#include "ZybPlugin.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "ZybPluginAPI.h"
#include "platform/module.h"

namespace {

const char kPluginName[] = "ZybPlugin";
const char kMimeType[] = "application/x-zybplugin";
const char kDescription[] = "Zybware for holders of electronic signature keys (version 2.0.6)";

std::string mimeList() { return std::string(kMimeType) + "::" + kDescription + ";"; }

// MIME type -> description, built from the MIME list on the first lookup.
std::map<std::string, std::string> &descriptionMap() {
  static std::map<std::string, std::string> map;
  return map;
}

void buildDescriptionMap(std::map<std::string, std::string> &map) {
  const std::string list = mimeList();
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(start, end - start);
    // type:extensions:description
    size_t first = entry.find(':');
    size_t second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
    if (second != std::string::npos) map[entry.substr(0, first)] = entry.substr(second + 1);
    start = end + 1;
  }
}

FB::FactoryBasePtr &factoryReference() {
  static FB::FactoryBasePtr factory;
  return factory;
}

void releaseFactory() { factoryReference().reset(); }

}  // namespace

// ---- PluginFactory ----

FB::PluginCorePtr PluginFactory::createPlugin(const std::string &) { return std::make_shared<ZybPlugin>(); }

void PluginFactory::globalPluginInitialize() { ZybPlugin::StaticInitialize(); }

void PluginFactory::globalPluginDeinitialize() { ZybPlugin::StaticDeinitialize(); }

void PluginFactory::getLoggingMethods(FB::Log::LogMethodList &outMethods) {
  outMethods.push_back(std::make_pair(FB::Log::LogMethod_File, std::string("logs/plugin.log")));
}

FB::FactoryBasePtr sharedPluginFactory() {
  FB::FactoryBasePtr &factory = factoryReference();
  if (!factory) {
    factory = std::make_shared<PluginFactory>();
    std::atexit(releaseFactory);
  }
  return factory;
}

// ---- ZybPlugin ----

ZybPlugin::~ZybPlugin() {
  releaseRootJSAPI();
  if (m_host) m_host->freeRetainedObjects();
}

FB::JSAPIPtr ZybPlugin::createJSAPI() {
  return std::make_shared<ZybPluginAPI>(FB::ptr_cast<ZybPlugin>(shared_from_this()), m_host);
}

void ZybPlugin::onPluginReady() {
  // The folder of this module, not of the browser; failures leave the directory as it was.
  const std::string folder = platform::module_dir_of(reinterpret_cast<const void *>(&sharedPluginFactory));
  if (!folder.empty() && chdir((folder + "/").c_str()) != 0) {
    // Nothing to do: the plug-in then works in the browser's directory.
  }
}

// ---- What the kit asks of the project ----

namespace FB {

std::string getPluginName() { return kPluginName; }

std::string getMIMEDescription() { return mimeList(); }

std::string getPluginDescription(const std::string &mimetype) {
  try {
    std::map<std::string, std::string> &map = descriptionMap();
    if (map.empty()) buildDescriptionMap(map);
    // The browser's plug-in description query asks for no type: it gets the plug-in's
    // description, which a Linux browser shows for the plug-in.
    if (mimetype.empty()) return kDescription;
    return map[mimetype];
  } catch (...) {
    return "Unknown Description";
  }
}

}  // namespace FB
