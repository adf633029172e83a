// Internal interface of token administration.
#pragma once

#include "zyb_internal.h"

#define ZYB_TOKEN_LABEL_MAX 1022  // bytes of a label in code page 1251
#define ZYB_P11_LABEL_LEN 32      // the label field of C_InitToken, padded with blanks

// The initialisation steps on the context's slot: the reader's card reset, C_InitToken with the SO
// PIN and the label, the SO login and C_InitPIN with the user PIN. Texts in code page 1251.
// 0; ZYB_ERR_PARAM; ZYB_ERR_MEMORY; ZYB_ERR_PIN_INCORRECT; the library's load result; a raw CK_RV.
int do_work_p11_init(const zyb_container_ctx *ctx, const char *label, const char *so_pin, const char *user_pin);
