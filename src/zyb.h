/*
 * zyb: the core crypto library's C interface.
 *
 * Every function returns one of the ZYB_ result codes below unless stated otherwise. Memory that
 * the library hands out (buffers, texts, arrays) is released with zyb_free, never with another
 * allocator. Narrow texts are code page 1251 unless a function says otherwise; wide texts are
 * UTF-16 in native byte order (zyb_wchar_t) and their lengths count UTF-16 units.
 *
 * The library keeps process-wide state and takes no locks: one caller at a time.
 */
#ifndef ZYB_H
#define ZYB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
typedef char16_t zyb_wchar_t;
#else
#include <uchar.h>
typedef char16_t zyb_wchar_t; /* uint_least16_t: one UTF-16 unit */
#endif

#if defined(_WIN32)
#define ZYB_API __declspec(dllexport)
#else
#define ZYB_API __attribute__((visibility("default")))
#endif

#if defined(__GNUC__)
#define ZYB_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZYB_PRINTF_FORMAT(fmt, args)
#endif

/* Result codes. */
#define ZYB_ERR_GENERAL (-1)
#define ZYB_OK 0
#define ZYB_ERR_FAILED 1
#define ZYB_ERR_CONFIG 2
#define ZYB_ERR_CONFIG_LIMIT 3
#define ZYB_ERR_CONFIG_UNKNOWN 4
#define ZYB_ERR_PARAM 5
#define ZYB_ERR_MEMORY 6
#define ZYB_ERR_CRYPTO_NOT_FOUND 7
#define ZYB_ERR_STORE 8
#define ZYB_ERR_CERT_NOT_FOUND 9
#define ZYB_ERR_CONTAINER_NOT_FOUND 10
#define ZYB_ERR_FORMAT 11
#define ZYB_ERR_KEY_NOT_FOUND 12
#define ZYB_ERR_INPUT_TYPE 13
#define ZYB_ERR_SIGN_TYPE 14
#define ZYB_ERR_HASH_CONTEXT 15
#define ZYB_ERR_PIN_TYPE 16
#define ZYB_ERR_UNSUPPORTED 17
#define ZYB_ERR_SLOT_UNINITIALIZED 18
#define ZYB_ERR_VERIFY 19
#define ZYB_ERR_BASE64 20
#define ZYB_ERR_SCARD 21
#define ZYB_ERR_ENGINE 22
#define ZYB_ERR_PKCS11_LIB 23
#define ZYB_ERR_NO_TOKENS 25
#define ZYB_ERR_PIN_INCORRECT 160 /* CKR_PIN_INCORRECT */
#define ZYB_ERR_UNICODE 161       /* CKR_PIN_INVALID */
#define ZYB_ERR_ENCODING 162      /* CKR_PIN_LEN_RANGE */

/* Flags of zyb_create. */
#define ZYB_FLAG_P11_LOGOUT 0x01 /* log a token out after each operation on it */
#define ZYB_FLAG_CERT_LABEL 0x02 /* certificates written into a container get the label "Certificate" */

/* Log levels. */
#define ZYB_LOG_DEBUG 0
#define ZYB_LOG_INFO 1
#define ZYB_LOG_ERROR 2

/* Code pages of the conversion functions. */
#ifndef CP_1251
#define CP_1251 1251
#endif
#ifndef CP_UTF8
#define CP_UTF8 65001
#endif
#ifndef CP_UTF16BE
#define CP_UTF16BE 65090 /* the narrow side is UTF-16 big-endian, ended by a 16-bit zero */
#endif

/* ASN.1 string formats (universal tags) of a certificate-request subject value. */
#define ZYB_OCTET_STRING 4
#define ZYB_UTF8STRING 12
#define ZYB_NUMERICSTRING 18
#define ZYB_PRINTABLESTRING 19
#define ZYB_IA5STRING 22
#define ZYB_BMPSTRING 30

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up and configuration. */

/* Points the log at log_dir (NULL or empty keeps the current one, initially "logs"), reads the
 * configuration file config_path (or the built-in default when it cannot be read) and replaces
 * the crypto records. ZYB_OK or ZYB_ERR_CONFIG (then no records remain). */
ZYB_API int zyb_create(const char *config_path, const char *log_dir, uint8_t flags);

/* Releases memory handed out by the library: frees *buffer and sets it to NULL. NULL or a
 * pointer to NULL does nothing. */
ZYB_API void zyb_free(void **buffer);

/* Log: one line "timestamp LABEL message" in the library's log file (standard error when it
 * cannot be opened). 0 when the line passed the level filter, 1 when the level drops it. */
ZYB_API int zyb_debug(const char *format, ...) ZYB_PRINTF_FORMAT(1, 2);
ZYB_API int zyb_info(const char *format, ...) ZYB_PRINTF_FORMAT(1, 2);
ZYB_API int zyb_error(const char *format, ...) ZYB_PRINTF_FORMAT(1, 2);

/* Base64 without line breaks. data_len and text_len must be above 0 and below 2^31.
 * zyb_encode64: *out_text gets a NUL-terminated text, *out_len its length.
 * zyb_decode64: characters outside the Base64 alphabet are dropped first; *out_data gets a
 * zero-filled buffer at least as long as the decoded bytes, *out_len their number. */
ZYB_API int zyb_encode64(const unsigned char *data, size_t data_len, char **out_text, size_t *out_len);
ZYB_API int zyb_decode64(const char *text, size_t text_len, unsigned char **out_data, size_t *out_len);

/* Code pages: narrow text in code_page <-> NUL-terminated wide text. Unrepresentable characters
 * become "?". ZYB_OK, ZYB_ERR_MEMORY or ZYB_ERR_ENCODING (NULL text, unknown code page, or an
 * empty text with CP_UTF16BE). */
ZYB_API int zyb_convert_to_unicode(const char *text, uint32_t code_page, zyb_wchar_t **out);
ZYB_API int zyb_convert_from_unicode(const zyb_wchar_t *text, uint32_t code_page, char **out);
ZYB_API int zyb_cp1251_to_unicode(const char *text, zyb_wchar_t **out);
ZYB_API int zyb_utf8_to_unicode(const char *text, zyb_wchar_t **out);
ZYB_API int zyb_unicode_to_cp1251(const zyb_wchar_t *text, char **out);
ZYB_API int zyb_unicode_to_utf8(const zyb_wchar_t *text, char **out);

#ifdef __cplusplus
}
#endif

#endif /* ZYB_H */
