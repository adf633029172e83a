// Token and key-pair methods of the scripting object. Each logs its parameters (PINs only as
// "hidden"), passes its arguments unchanged to one core function and reports the result; the
// core library makes every check.
#include <string>

#include "ZybPluginAPI.h"
#include "ZybPluginUtil.h"

using zybplugin::log_start;

int ZybPluginAPI::key_gen(const std::u16string &container_id, const std::u16string &pin) {
  if (!created()) return kNotCreated;
  log_start("key_gen");
  zyb_info(">>> Parameters");
  log_wide_text("Container ID:\t%s", container_id.c_str());
  zyb_info("User PIN:\thidden");
  return report("key_gen", zyb_key_gen(container_id.c_str(), pin.c_str()));
}

int ZybPluginAPI::p11_key_rename(const std::u16string &container_id, const std::u16string &new_key_id,
                                 const std::u16string &pin) {
  if (!created()) return kNotCreated;
  log_start("p11_key_rename");
  zyb_info(">>> Parameters");
  log_wide_text("Container ID:\t%s", container_id.c_str());
  log_wide_text("New Container ID:\t%s", new_key_id.c_str());
  zyb_info("User PIN:\thidden");
  return report("p11_key_rename", zyb_p11_key_rename(container_id.c_str(), new_key_id.c_str(), pin.c_str()));
}

int ZybPluginAPI::key_delete(const std::u16string &container_id, const std::u16string &pin) {
  if (!created()) return kNotCreated;
  log_start("key_delete");
  zyb_info(">>> Parameters");
  log_wide_text("Container ID:\t%s", container_id.c_str());
  zyb_info("User PIN:\thidden");
  return report("key_delete", zyb_key_delete(container_id.c_str(), pin.c_str()));
}
