/* A client of the log library written in C, as the engine is: the header must compile as C. */
#include <stddef.h>

#include "logger.h"

int scrivet_c_client(const char *dir) {
  ELOG_CTX *log = ELOG_initialize("c-client", ELOG_LEVEL_ERROR, ELOG_LOGOUT_FILE, dir);
  if (log == NULL) return -100;
  int rc = ELOG_batch(log, 1);
  if (rc == 0) rc = ELOG_write(log, __FILE__, __func__, __LINE__, ELOG_TYPE_ERROR, "from C %d", 7);
  if (rc == 0) rc = ELOG_batch(log, 0);
  ELOG_finilize(log);
  return rc;
}
