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

/* ---- PKCS#11 token sessions and hashing ---- */

/* Logs the token slot of container_id out (starting its engine without a login when it was not
 * started yet). ZYB_OK, ZYB_ERR_PARAM or a parse or start error; a refused logout stays ZYB_OK. */
ZYB_API int zyb_p11_logout(const zyb_wchar_t *container_id);

/* GOST R 34.11-94 digest through the engine of the container's crypto slot. data_len may be 0
 * but must be below 2^31; data must not be NULL. With encode_to_base64 == 1 the result is
 * NUL-terminated Base64 text (44 characters, *out_len without the NUL), else 32 raw bytes;
 * release it with zyb_free. The streaming form keeps one digest per crypto slot: a new init
 * discards an unfinished one, zyb_hash also consumes it; update or final without a started
 * digest give ZYB_ERR_HASH_CONTEXT. */
ZYB_API int zyb_hash(const zyb_wchar_t *container_id, const unsigned char *data, size_t data_len, int encode_to_base64,
                     unsigned char **out, size_t *out_len);
ZYB_API int zyb_hash_init(const zyb_wchar_t *container_id, int encode_to_base64);
ZYB_API int zyb_hash_update(const zyb_wchar_t *container_id, const unsigned char *data, size_t data_len);
ZYB_API int zyb_hash_final(const zyb_wchar_t *container_id, unsigned char **out, size_t *out_len);

/* ---- Certificates, signing, verification and discovery ---- */

/* Certificate handle: an OpenSSL X509 (struct x509_st), released with zyb_free_x509. */
struct x509_st;

/* Formats of zyb_load_x509_from_file and zyb_load_x509_from_data. */
#define ZYB_X509_FORMAT_AUTO 0 /* DER, then PEM, then Base64 */
#define ZYB_X509_FORMAT_DER 1
#define ZYB_X509_FORMAT_BASE64 2 /* Base64 of the DER; characters outside the alphabet skipped */
#define ZYB_X509_FORMAT_PEM 3    /* the first certificate of the text */

/* Info types of zyb_info_x509. 1 and 10 are narrow texts ending in a zero byte, 2 the DER bytes,
 * 3-9 wide texts. */
#define ZYB_X509_INFO_CERT_BASE64 1
#define ZYB_X509_INFO_CERT_DER 2
#define ZYB_X509_INFO_CERT_VERSION 3
#define ZYB_X509_INFO_CERT_SERIALNUMBER 4
#define ZYB_X509_INFO_CERT_SUBJECT 5
#define ZYB_X509_INFO_CERT_ISSUER 6
#define ZYB_X509_INFO_CERT_VALIDFROM 7
#define ZYB_X509_INFO_CERT_VALIDTO 8
#define ZYB_X509_INFO_CERT_EXTENSIONS 9
#define ZYB_X509_INFO_CERT_PEM 10

/* Input kinds of zyb_sign and zyb_verify. */
#define ZYB_DATA_RAW 1
#define ZYB_DATA_BASE64 2
#define ZYB_DATA_HASH 3        /* a digest (simple signatures only) */
#define ZYB_DATA_HASH_BASE64 4 /* Base64 of a digest (simple signatures only) */
#define ZYB_DATA_FILE 5        /* a NUL-terminated file name in code page 1251 */

/* Signature types. */
#define ZYB_SIGN_SIMPLE 1
#define ZYB_SIGN_SIMPLE_REVERSED 2
#define ZYB_SIGN_CMS_ATTACHED 3
#define ZYB_SIGN_CMS_DETACHED 4

/* Hash parameter of a token slot's digest (zyb_sign); every value but 1 means CryptoPro. */
#define ZYB_HASH_TYPE_CRYPTOPRO 0
#define ZYB_HASH_TYPE_NO_OID 1

/* One extra signed attribute of a CMS signature. */
typedef struct zyb_sign_attr {
  char oid[128];              /* long name or dotted OID, NUL-terminated */
  int8_t type;                /* ASN.1 type of the value; BOOLEAN, NULL and OBJECT are refused */
  const unsigned char *value; /* as CMS_signed_add1_attr_by_OBJ takes it */
  int32_t value_len;
} zyb_sign_attr;

/* One crypto scope (token slot or CSP); every text is a library allocation (zyb_free). */
typedef struct zyb_crypto_info {
  zyb_wchar_t *name;
  zyb_wchar_t *alias;
  zyb_wchar_t *type;
  zyb_wchar_t *path;
  zyb_wchar_t *num;
  zyb_wchar_t *description;   /* token slots only */
  zyb_wchar_t *serial_number; /* token slots only */
} zyb_crypto_info;

/* One private key; the certificate texts are NULL when no certificate has the key's id. info is
 * a separate allocation that stays valid after the key array is freed. */
typedef struct zyb_key_info {
  zyb_crypto_info *info;
  zyb_wchar_t *id;
  zyb_wchar_t *subject;
  zyb_wchar_t *issuer;
  zyb_wchar_t *valid_from;
  zyb_wchar_t *valid_to;
  zyb_wchar_t *serial_number;
} zyb_key_info;

/* One certificate. */
typedef struct zyb_cert_info {
  zyb_wchar_t *id;
  zyb_wchar_t *subject;
  zyb_wchar_t *issuer;
  zyb_wchar_t *valid_from;
  zyb_wchar_t *valid_to;
  zyb_wchar_t *serial_number;
} zyb_cert_info;

/* Certificates. */
ZYB_API int zyb_load_x509_from_file(const char *file_name, int format, struct x509_st **cert);
ZYB_API int zyb_load_x509_from_data(const unsigned char *data, size_t data_len, int format, struct x509_st **cert);
ZYB_API int zyb_load_x509_from_container(const zyb_wchar_t *container_id, struct x509_st **cert);
ZYB_API int zyb_set_x509(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, struct x509_st *cert);
ZYB_API int zyb_info_x509(struct x509_st *cert, int info_type, unsigned char **out, int *out_len);
ZYB_API int zyb_free_x509(struct x509_st **cert);

/* Signing and verification. */
ZYB_API int zyb_sign(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, const unsigned char *data,
                     size_t data_len, int data_type, int hash_type, const zyb_sign_attr *attrs, int attr_count,
                     int encode_to_base64, int signature_type, unsigned char **out, size_t *out_len);
ZYB_API int zyb_verify(const zyb_wchar_t *container_id, const unsigned char *signature, size_t signature_len,
                       int signature_type, const unsigned char *data, size_t data_len, int data_type,
                       struct x509_st *cert);

/* Discovery. Arrays and texts are library allocations (zyb_free). */
ZYB_API int zyb_get_list_info(zyb_crypto_info **info, uint32_t *count);
/* A negative slot ("alias/-1") lists the keys of every slot with the one PIN: a slot whose token
 * refuses it is passed over, a token locked or one wrong try away from locking is not tried, and
 * the result is ZYB_OK when one slot was listed, else the first failure. */
ZYB_API int zyb_get_list_keys(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, zyb_key_info **keys,
                              uint32_t *count);
ZYB_API int zyb_get_list_certs(const zyb_wchar_t *container_id, zyb_cert_info **certs, uint32_t *count);

/* ---- Key pairs and certificate requests ---- */

/* Output formats of zyb_req_gen. */
#define ZYB_REQ_FORMAT_DER 0    /* DER bytes */
#define ZYB_REQ_FORMAT_PEM 1    /* PEM text with its final line feed, no terminating zero */
#define ZYB_REQ_FORMAT_BASE64 2 /* Base64 of the DER, no line breaks, NUL-terminated (not counted) */

/* One subject attribute of a certificate request. */
typedef struct zyb_subject_entry {
  char oid[128];          /* OpenSSL long name or dotted OID, NUL-terminated within the field */
  int8_t oid_type;        /* ZYB_UTF8STRING ... ZYB_OCTET_STRING; others become ZYB_BMPSTRING */
  zyb_wchar_t value[512]; /* NUL-terminated within the field */
} zyb_subject_entry;

/* Key pairs behind a container id (a token key id, or a CSP key container name). zyb_key_gen
 * makes a GOST R 34.10-2001 pair whose label and key id are the container's key id (not empty on
 * a token); the store refuses a key id that a key or certificate already has. zyb_p11_key_rename gives every object
 * of a token key id the new (bare) key id, which must be free, not empty, at most 255 bytes in
 * code page 1251 and without "/"; ZYB_ERR_UNSUPPORTED for a CSP container. zyb_key_delete removes the pair
 * and, on a token, its certificate. ZYB_ERR_CONTAINER_NOT_FOUND when nothing has the key id.
 * Renaming and deleting on a token that needs a login need it (the PIN now, or a login still
 * held): ZYB_ERR_PIN_INCORRECT otherwise, with nothing changed. */
ZYB_API int zyb_key_gen(const zyb_wchar_t *container_id, const zyb_wchar_t *pin);
ZYB_API int zyb_p11_key_rename(const zyb_wchar_t *container_id, const zyb_wchar_t *new_key_id, const zyb_wchar_t *pin);
ZYB_API int zyb_key_delete(const zyb_wchar_t *container_id, const zyb_wchar_t *pin);

/* PKCS#10 request for the key pair of container_id, signed with it: the subject entries in order
 * (an entry's oid_type may be rewritten to ZYB_BMPSTRING), key usage, and when given (not NULL,
 * not empty) extended key usages (OpenSSL's extension syntax), certificate policies
 * (comma-separated OIDs, below 2048 bytes) and the signing tool 1.2.643.100.111 (UTF-8, below
 * 2038 bytes). *out is released with zyb_free. ZYB_ERR_PARAM for NULL arguments and texts or
 * entries over their limits, ZYB_ERR_FORMAT for another format. */
ZYB_API int zyb_req_gen(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, zyb_subject_entry *entries, int count,
                        const char *ext_key_usages, const char *cert_policies_oids, const char *sign_instrument,
                        uint8_t format, unsigned char **out, size_t *out_len);

/* ---- Encryption and decryption ---- */

/* Data for the holder of a certificate: GOST 28147-89 CFB under a fresh session key, which GOST
 * R 34.10-2001 key transport wraps for the recipient. The ciphertext is as long as the data;
 * enc_key is the 8-byte IV followed by the key-transport blob (175 bytes in all), a library
 * allocation (zyb_free). container_id names the sender's key (encryption) or the recipient's
 * (decryption). Every pointer is required; data lengths must be below 2^31. One encryption or
 * decryption per crypto slot at a time: an init replaces what the slot held, the final ends it;
 * update or final without a started one give ZYB_ERR_FAILED. */
ZYB_API int zyb_encrypt_init(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, struct x509_st *recipient_cert);
ZYB_API int zyb_encrypt_update(const zyb_wchar_t *container_id, const unsigned char *in, size_t in_len,
                               unsigned char *out, size_t *out_len);
ZYB_API int zyb_encrypt_final(const zyb_wchar_t *container_id, unsigned char *out, size_t *out_len,
                              unsigned char **enc_key, size_t *enc_key_len);
ZYB_API int zyb_encrypt(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, struct x509_st *recipient_cert,
                        const unsigned char *data, size_t data_len, unsigned char *out, size_t *out_len,
                        unsigned char **enc_key, size_t *enc_key_len);
ZYB_API int zyb_decrypt_init(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, struct x509_st *cert,
                             const unsigned char *enc_key, uint32_t enc_key_len);
ZYB_API int zyb_decrypt_update(const zyb_wchar_t *container_id, const unsigned char *in, size_t in_len,
                               unsigned char *out, size_t *out_len);
ZYB_API int zyb_decrypt_final(const zyb_wchar_t *container_id, unsigned char *out, size_t *out_len);
/* enc_key_len above UINT32_MAX is refused with ZYB_ERR_PARAM. */
ZYB_API int zyb_decrypt(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, struct x509_st *cert,
                        const unsigned char *enc_data, size_t enc_data_len, const unsigned char *enc_key,
                        size_t enc_key_len, unsigned char *out, size_t *dec_data_len);

/* ---- Token administration, smart cards, identifiers and display-device messages ---- */

/* PIN types of zyb_p11_pin_change. */
#define ZYB_PIN_TYPE_USER 0  /* CKU_USER */
#define ZYB_PIN_TYPE_ADMIN 1 /* CKU_SO */

/* Token administration on the slot that container_id names ("<alias>/<slot>", a key id part is
 * ignored; "capi" containers give ZYB_ERR_UNSUPPORTED). Labels and PINs go to the token in code
 * page 1251. Besides the ZYB_ codes, the CK_RV of a refusing PKCS#11 call is passed through as
 * the result (e.g. CKR_PIN_INCORRECT 160, CKR_PIN_LEN_RANGE 162, CKR_PIN_LOCKED 164).
 * zyb_p11_init: initialises the token (label of at most 1022 bytes, of which the token keeps the
 * first 32; SO PIN; new user PIN). The token's objects are gone afterwards.
 * zyb_p11_pin_change: changes the user (ZYB_PIN_TYPE_USER) or the SO PIN (ZYB_PIN_TYPE_ADMIN).
 * zyb_p11_pin_unlock: checks the SO PIN by logging in as SO and out again; no PIN changes. */
ZYB_API int zyb_p11_init(const zyb_wchar_t *container_id, const zyb_wchar_t *label, const zyb_wchar_t *user_pin,
                         const zyb_wchar_t *so_pin);
ZYB_API int zyb_p11_pin_change(const zyb_wchar_t *container_id, int pin_type, const zyb_wchar_t *current_pin,
                               const zyb_wchar_t *new_pin);
ZYB_API int zyb_p11_pin_unlock(const zyb_wchar_t *container_id, const zyb_wchar_t *so_pin);

/* Forms of an APDU and of a response in zyb_scard_transmit: 1 hexadecimal text, any other value
 * raw bytes. */
#define ZYB_SCARD_FORMAT_BINARY 0
#define ZYB_SCARD_FORMAT_HEX 1
/* Size of the response buffer that zyb_scard_transmit fills. */
#define ZYB_SCARD_RESP_SIZE 1024

/* Smart cards through PC/SC. One connection per process: zyb_scard_connect replaces any earlier
 * one (ZYB_OK or ZYB_ERR_FAILED; *active_protocol receives SCARD_PROTOCOL_T0 1 or T1 2), and
 * zyb_scard_disconnect closes it (always ZYB_OK).
 * zyb_scard_transmit sends apdu_len (> 0) bytes or hexadecimal characters (blanks skipped; "-"
 * sends the next character as it stands; the text ends at a line end or any other character) and
 * writes the response into resp (ZYB_SCARD_RESP_SIZE bytes) as bytes or as upper-case hexadecimal
 * text without a terminator, its length into *resp_len. ZYB_ERR_SCARD when PC/SC refuses or a
 * hexadecimal response would not fit (a card answer of more than 512 bytes); resp is then
 * untouched. zyb_reset_card resets the card in a reader on a connection of its own. */
ZYB_API int zyb_scard_connect(const char *reader_name, uint32_t *active_protocol);
ZYB_API int zyb_scard_transmit(const unsigned char *apdu, int apdu_len, char apdu_format, char resp_format,
                               unsigned char *resp, uint32_t *resp_len);
ZYB_API int zyb_scard_disconnect(void);
ZYB_API int zyb_reset_card(const char *reader_name);

/* A random identifier: prefix, then 32 characters of 0-9 and A-Z in groups of 8-4-4-4-12 joined by
 * "-". *out_guid is a library allocation. */
ZYB_API int zyb_get_guid(const zyb_wchar_t *prefix, zyb_wchar_t **out_guid);

/* Block tags of the display-device messages (tag byte, two-byte big-endian length, value). */
#define ZYB_MSG_TAG_ID 0x01
#define ZYB_MSG_TAG_MODE 0x02
#define ZYB_MSG_TAG_AUTO 0x11
#define ZYB_MSG_TAG_TEXT 0xF0 /* OR the line number 1-14 */
#define ZYB_MSG_TAG_DATA 0xFF

/* Display-device messages; *out_msg is a library allocation of *out_len bytes. Values longer than
 * 65535 bytes are cut to 65535. data may be NULL only with data_len 0.
 * zyb_safetouch_free_message: the non-empty lines among the first 14 of strings (count > 0
 * entries, NULL entries count as empty) in code page 1251, then the data block (also when empty).
 * zyb_safetouch_autosign_message: the automatic-signing header, then the data when there is any. */
ZYB_API int zyb_safetouch_free_message(const zyb_wchar_t *const *strings, uint8_t count, const unsigned char *data,
                                       uint32_t data_len, unsigned char **out_msg, uint32_t *out_len);
ZYB_API int zyb_safetouch_autosign_message(const unsigned char *data, uint32_t data_len, unsigned char **out_msg,
                                           uint32_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* ZYB_H */
