/* Five identifiers of a fresh process, one a line, into a file: the way a browser process starts
 * the library (zyb_create, then zyb_get_guid).
 *
 *   zyb_guid_tool <log dir> <output file> */
#include <stdio.h>

#include "zyb.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  zyb_create("no-such-file.cfg", argv[1], 0);
  FILE *out = fopen(argv[2], "w");
  if (out == NULL) return 1;
  int rc = 0;
  for (int i = 0; i < 5 && rc == 0; ++i) {
    zyb_wchar_t *guid = NULL;
    char *text = NULL;
    rc = zyb_get_guid(u"", &guid);
    if (rc == ZYB_OK) rc = zyb_unicode_to_utf8(guid, &text);
    if (rc == ZYB_OK) fprintf(out, "%s\n", text);
    zyb_free((void **)&text);
    zyb_free((void **)&guid);
  }
  return fclose(out) == 0 && rc == ZYB_OK ? 0 : 1;
}
