// FB::FactoryBase: the process-wide factory that makes one plug-in object per embedded element,
// and the functions every plug-in built on the kit defines for it:
//
//   FB::FactoryBasePtr sharedPluginFactory();          // the factory (made on first call)
//   std::string FB::getPluginName();                   // NPAPI name
//   std::string FB::getMIMEDescription();              // "type:extensions:description;..."
//   std::string FB::getPluginDescription(const std::string &mimetype);
//
// The kit itself writes no log; getLoggingMethods and getLogLevel exist so that a factory can
// state its wishes, which this kit does not act on.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kit/APITypes.h"

namespace FB {

namespace Log {
enum LogMethod { LogMethod_Console = 1, LogMethod_File = 2 };
enum LogLevel { LogLevel_Trace = 1, LogLevel_Debug, LogLevel_Info, LogLevel_Warn, LogLevel_Error };
using LogMethodList = std::vector<std::pair<LogMethod, std::string>>;
} // namespace Log

class FactoryBase : public std::enable_shared_from_this<FactoryBase> {
public:
  virtual ~FactoryBase() = default;

  // A new plug-in object for an element of this MIME type.
  virtual PluginCorePtr createPlugin(const std::string &mimetype) = 0;
  // Process-wide start and end of the plug-in (library initialisation and shutdown).
  virtual void globalPluginInitialize() {}
  virtual void globalPluginDeinitialize() {}
  virtual void getLoggingMethods(Log::LogMethodList &) {}
  virtual Log::LogLevel getLogLevel() { return Log::LogLevel_Info; }
};

// Defined by the plug-in.
std::string getPluginName();
std::string getMIMEDescription();
std::string getPluginDescription(const std::string &mimetype);

} // namespace FB

// Defined by the plug-in: the process-wide factory.
FB::FactoryBasePtr sharedPluginFactory();
