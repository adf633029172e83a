// Token and key-pair methods of the scripting object. Each logs its parameters (PINs only as
// "hidden"), passes its arguments unchanged to one core function and reports the result; the
// core library makes every check but two that only the plug-in can make on the page's texts: a
// NUL inside a text (5) and a PIN that code page 1251 cannot hold exactly (162) never reach it.
#include <string>

#include "ZybPluginAPI.h"

using zybplugin::log_start;

int ZybPluginAPI::p11_init(const std::u16string &container_id, const std::u16string &label,
                           const std::u16string &user_pin, const std::u16string &so_pin) {
  if (!created()) return kNotCreated;
  log_start("p11_init");
  zyb_info(">>> Parameters");
  log_wide_text("Crypto ID:\t%s", container_id.c_str());
  log_wide_text("Label:\t%s", label.c_str());
  zyb_info("User PIN:\thidden");
  zyb_info("Admin PIN:\thidden");
  int rc = zybplugin::core_texts({&container_id, &label}, {&user_pin, &so_pin});
  if (rc == ZYB_OK) rc = zyb_p11_init(container_id.c_str(), label.c_str(), user_pin.c_str(), so_pin.c_str());
  return report("p11_init", rc);
}

int ZybPluginAPI::p11_pin_change(const std::u16string &container_id, int pin_type, const std::u16string &current_pin,
                                 const std::u16string &new_pin) {
  if (!created()) return kNotCreated;
  log_start("p11_pin_change");
  zyb_info(">>> Parameters");
  log_wide_text("Crypto ID:\t%s", container_id.c_str());
  zyb_info("Pin Type:\t%d", pin_type);
  zyb_info("Current PIN:\thidden");
  zyb_info("New PIN:\thidden");
  int rc = zybplugin::core_texts({&container_id}, {&current_pin, &new_pin});
  if (rc == ZYB_OK) rc = zyb_p11_pin_change(container_id.c_str(), pin_type, current_pin.c_str(), new_pin.c_str());
  return report("p11_pin_change", rc);
}

// The administrator PIN has no line of its own; the two PIN lines are the family's usual ones.
int ZybPluginAPI::p11_pin_unlock(const std::u16string &container_id, const std::u16string &so_pin) {
  if (!created()) return kNotCreated;
  log_start("p11_pin_unlock");
  zyb_info(">>> Parameters");
  log_wide_text("Crypto ID:\t%s", container_id.c_str());
  zyb_info("Current PIN:\thidden");
  zyb_info("New PIN:\thidden");
  int rc = zybplugin::core_texts({&container_id}, {&so_pin});
  if (rc == ZYB_OK) rc = zyb_p11_pin_unlock(container_id.c_str(), so_pin.c_str());
  return report("p11_pin_unlock", rc);
}

int ZybPluginAPI::key_gen(const std::u16string &container_id, const std::u16string &pin) {
  if (!created()) return kNotCreated;
  log_start("key_gen");
  zyb_info(">>> Parameters");
  log_wide_text("Container ID:\t%s", container_id.c_str());
  zyb_info("User PIN:\thidden");
  int rc = zybplugin::core_texts({&container_id}, {&pin});
  if (rc == ZYB_OK) rc = zyb_key_gen(container_id.c_str(), pin.c_str());
  return report("key_gen", rc);
}

int ZybPluginAPI::p11_key_rename(const std::u16string &container_id, const std::u16string &new_key_id,
                                 const std::u16string &pin) {
  if (!created()) return kNotCreated;
  log_start("p11_key_rename");
  zyb_info(">>> Parameters");
  log_wide_text("Container ID:\t%s", container_id.c_str());
  log_wide_text("New Container ID:\t%s", new_key_id.c_str());
  zyb_info("User PIN:\thidden");
  int rc = zybplugin::core_texts({&container_id, &new_key_id}, {&pin});
  if (rc == ZYB_OK) rc = zyb_p11_key_rename(container_id.c_str(), new_key_id.c_str(), pin.c_str());
  return report("p11_key_rename", rc);
}

int ZybPluginAPI::key_delete(const std::u16string &container_id, const std::u16string &pin) {
  if (!created()) return kNotCreated;
  log_start("key_delete");
  zyb_info(">>> Parameters");
  log_wide_text("Container ID:\t%s", container_id.c_str());
  zyb_info("User PIN:\thidden");
  int rc = zybplugin::core_texts({&container_id}, {&pin});
  if (rc == ZYB_OK) rc = zyb_key_delete(container_id.c_str(), pin.c_str());
  return report("key_delete", rc);
}
