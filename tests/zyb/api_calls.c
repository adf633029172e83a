/* Calls through the public header compiled as C, as a C caller of libzyb.so does. */
#include <string.h>

#include "zyb.h"

/* zyb_create with a missing configuration file (built-in records), logging into log_dir. */
int c_create_default(const char *log_dir) { return zyb_create("no-such-file.cfg", log_dir, ZYB_FLAG_P11_LOGOUT); }

/* Base64 round trip of "ABCD"; 0 when the text and the bytes come back as expected. */
int c_base64_round_trip(void) {
  const unsigned char data[] = {'A', 'B', 'C', 'D'};
  char *text = NULL;
  unsigned char *back = NULL;
  size_t len = 0, back_len = 0;
  int rc = zyb_encode64(data, sizeof(data), &text, &len);
  if (rc != ZYB_OK) return rc;
  if (len != 8 || strcmp(text, "QUJDRA==") != 0) return -2;
  rc = zyb_decode64(text, len, &back, &back_len);
  zyb_free((void **)&text);
  if (rc != ZYB_OK) return rc;
  rc = (back_len == 4 && memcmp(back, data, 4) == 0 && text == NULL) ? 0 : -3;
  zyb_free((void **)&back);
  return rc;
}

/* U+0410 U+0042 to code page 1251 and to big-endian UTF-16; 0 when both are right. */
int c_convert(void) {
  const zyb_wchar_t wide[] = {0x0410, 0x0042, 0};
  char *narrow = NULL;
  int rc = zyb_unicode_to_cp1251(wide, &narrow);
  if (rc != ZYB_OK) return rc;
  rc = strcmp(narrow,
              "\xC0"
              "B") == 0
           ? 0
           : -2;
  zyb_free((void **)&narrow);
  if (rc != 0) return rc;
  rc = zyb_convert_from_unicode(wide, CP_UTF16BE, &narrow);
  if (rc != ZYB_OK) return rc;
  rc = memcmp(narrow, "\x04\x10\x00\x42\x00\x00", 6) == 0 ? 0 : -3;
  zyb_free((void **)&narrow);
  return rc;
}

int c_log_info(const char *text) { return zyb_info("%s", text); }
int c_log_debug(const char *text) { return zyb_debug("%s", text); }
